// The etcd layer of the loader: the documents stored under a key prefix.
#pragma once

#include "kit/config/config.h"
#include "kit/config/source.h"
#include "kit/etcd/config.h"

#include <string>
#include <vector>

namespace kit::config {

// Connects with the Etcd settings, reads every key that begins with prefix (in key order) as a
// document, and closes the connection. Fails with Error "get etcd config err, <cause>" when the
// connection or the read fails or the prefix is empty; a failure to close is written to standard
// error as "connect close err, <cause>" and ignored.
// The etcd client's settings from the record's Etcd section.
kit::etcd::Config EtcdClientConfig(const Etcd& settings);

std::vector<Document> ReadEtcdLayer(const Etcd& settings, const std::string& prefix);

}  // namespace kit::config

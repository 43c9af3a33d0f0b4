/*
 * Rejects an empty prefix first and otherwise always throws Error without connecting; the settings
 * go unused.
 */
#include "kit/config/etcd_layer.h"

namespace kit::config {

std::vector<Document> ReadEtcdLayer(const Etcd& settings, const std::string& prefix) {
  (void)settings;
  if (prefix.empty()) throw Error("get etcd config err, invalid path: the key prefix is empty");
  throw Error("get etcd config err, the etcd client is not part of this build yet");
}

}  // namespace kit::config

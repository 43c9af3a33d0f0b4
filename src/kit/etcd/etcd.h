// The etcd client as the service builds it from the `Etcd` settings.
#pragma once

#include <functional>
#include <memory>

#include "kit/contextx/context.h"
#include "kit/etcd/client.h"
#include "kit/etcd/config.h"
#include "kit/etcd/lease_keeper.h"
#include "kit/etcd/watch.h"

namespace kit::etcd {

// Connects and waits for the first connection (see Client::Connect): with DialTimeout above 0
// for at most that many seconds, else until connected or until ctx ends.
std::shared_ptr<Client> NewConn(const contextx::Context& ctx, const Config& config);

struct NewResult {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;  // closes the client
};

// NewConn and a clean-up that closes the client.
NewResult New(const contextx::Context& ctx, const Config& config);

}  // namespace kit::etcd

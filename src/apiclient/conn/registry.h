// Discovery of platform service instances in the etcd service registry.
//
// Each running instance is stored under "<prefix>/<name>/<id>" (prefix "/microservices") as JSON:
// {"id", "name", "version", "metadata", "endpoints": ["grpc://host:port", "http://host:port"]}.
// A ServiceWatcher keeps the list of one service's instances current: it reads the prefix, then
// watches it from the revision after that read, so no change falls in between.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/filter/filter.h"
#include "kit/contextx/context.h"
#include "kit/etcd/client.h"
#include "kit/etcd/service_instance.h"

namespace apiclient::conn {

using ServiceInstance = kit::etcd::ServiceInstance;

// The node of each instance that has an endpoint of the scheme ("grpc" or "http"), in order.
std::vector<filter::Node> NodesOf(const std::vector<ServiceInstance>& instances, const std::string& scheme);

// Called with the whole current list of instances, first from Watch itself, then from the watch's
// own thread after each change.
using InstancesCallback = std::function<void(const std::vector<ServiceInstance>&)>;

class ServiceWatcher {
 public:
  ~ServiceWatcher();
  ServiceWatcher(const ServiceWatcher&) = delete;
  ServiceWatcher& operator=(const ServiceWatcher&) = delete;
  // Ends the watch; no callback starts after it returns. Idempotent.
  void Stop();

  struct State;

 private:
  friend class Registry;
  explicit ServiceWatcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The etcd service registry, used here for discovery only.
class Registry {
 public:
  explicit Registry(std::shared_ptr<kit::etcd::Client> client, std::string prefix = "/microservices");

  // The instances of the service whose name is `name` (records of other names under the same key
  // are left out; records that are not instances are skipped with a warning).
  std::vector<ServiceInstance> GetService(const kit::contextx::Context& ctx, const std::string& name) const;

  // Reads the instances, hands them to on_change and follows their changes. ctx bounds only the
  // start. Throws the etcd client's error when the registry cannot be read or watched.
  std::unique_ptr<ServiceWatcher> Watch(const kit::contextx::Context& ctx, const std::string& name,
                                        InstancesCallback on_change) const;

  const std::shared_ptr<kit::etcd::Client>& Client() const { return client_; }

 private:
  std::string KeyPrefix(const std::string& name) const;
  std::shared_ptr<kit::etcd::Client> client_;
  std::string prefix_;
};

}  // namespace apiclient::conn

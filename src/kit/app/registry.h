// Service registration in etcd.
//
// Each instance is stored under "/microservices/<name>/<id>" as JSON {"id", "name", "version",
// "metadata", "endpoints"}, bound to a lease of 15 seconds that the registry keeps renewing; the
// platform's other services find this one by reading these entries. When the lease is lost (etcd
// unreachable for longer than its time to live, the cluster rebuilt) a new one is granted and
// every entry written again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/config/config.h"
#include "kit/contextx/context.h"
#include "kit/etcd/client.h"
#include "kit/etcd/service_instance.h"

namespace kit::etcd {
class LeaseKeeper;
}

namespace kit::app {

using ServiceInstance = kit::etcd::ServiceInstance;

struct RegistryOptions {
  std::string Namespace = "/microservices";
  std::int64_t TTL = 15;  // seconds
  // Consecutive failed attempts to get a lost lease back before renewal gives up; INT64_MAX:
  // never.
  std::int64_t MaxRetry = 5;
};

// The etcd registry: every instance it registers shares one lease.
class Registry {
 public:
  Registry(std::shared_ptr<etcd::Client> client, RegistryOptions options = {});
  ~Registry();  // Close() bounded by a few seconds; errors are logged
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Writes the instance's entry bound to the lease (granted on the first registration) and keeps
  // it. Throws the etcd client's error.
  void Register(const contextx::Context& ctx, const ServiceInstance& instance);
  // Deletes the instance's entry and stops keeping it.
  void Deregister(const contextx::Context& ctx, const ServiceInstance& instance);
  // Ends renewal and revokes the lease, so every entry still bound to it goes at once. Idempotent.
  void Close(const contextx::Context& ctx);

  // "<namespace>/<name>/<id>".
  std::string Key(const ServiceInstance& instance) const;
  // The current lease (0 before the first registration).
  std::int64_t LeaseID() const;

 private:
  std::shared_ptr<etcd::Client> client_;
  RegistryOptions opts_;
  mutable std::mutex mu_;
  std::unique_ptr<etcd::LeaseKeeper> keeper_;
  bool closed_ = false;
};

// The registrar the application registers through: the instance itself, then one more instance
// per configured extra endpoint whose Host is not empty, carrying that endpoint's own metadata,
// a fresh id and the http and grpc URLs of its host at the instance's HTTP and gRPC ports.
class Registrar {
 public:
  Registrar(std::shared_ptr<Registry> registry, std::vector<config::Endpoint> endpoints);

  // Deregisters the instance and every extra instance registered for it, then ends the
  // registry's renewal. Every entry is tried; the first failure is thrown afterwards.
  void Deregister(const contextx::Context& ctx, const ServiceInstance& instance);
  // Throws the first failure: a registration error, or an endpoint URL that cannot be parsed.
  // Instances registered before a failure stay registered (Deregister removes them).
  void Register(const contextx::Context& ctx, const ServiceInstance& instance);

  // The extra instances registered so far.
  std::vector<ServiceInstance> Extras() const;

  const std::shared_ptr<Registry>& GetRegistry() const { return registry_; }

 private:
  std::shared_ptr<Registry> registry_;
  std::vector<config::Endpoint> endpoints_;
  mutable std::mutex mu_;
  std::vector<ServiceInstance> extras_;
};

// The parts of an endpoint URL the registrar reads. Throws std::invalid_argument naming the URL
// when it is not "scheme://authority[/path]" with a valid scheme and authority.
struct EndpointURL {
  std::string Scheme;  // lower case
  std::string Host;    // without brackets
  std::string Port;    // "" when none
};
EndpointURL ParseEndpointURL(const std::string& url);

}  // namespace kit::app

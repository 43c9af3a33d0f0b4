/*
 * Keeps the instance list of one service from the etcd registry. Each JSON value under the
 * service's key prefix is decoded into a ServiceInstance and stored in State's map, keyed by etcd
 * key. GetService does one read and returns the list. Watch does the same read, hands the list to
 * the callback, then watches from the next revision and applies each change set through Apply.
 * ServiceWatcher owns State through a shared pointer, while the watch callback holds it only
 * weakly, so dropping the watcher lets State go. NodesOf turns instances into filter nodes of one
 * scheme.
 */
#include "apiclient/conn/registry.h"

#include <chrono>

#include "kit/etcd/watch.h"
#include "kit/json/codec.h"
#include "kit/logger/logger.h"

namespace apiclient::conn {
namespace {

// Instances by key; a value that is not an instance is skipped (its text is not logged: the
// registry is shared with other services).
bool Decode(const kit::etcd::KeyValue& kv, ServiceInstance& out) {
  // Unmarshal reports a bad value by throwing; the key and reason are logged and false tells the
  // caller to drop the record.
  try {
    kit::json::Unmarshal(kv.value, out);
    return true;
  } catch (const std::exception& e) {
    kit::logger::Warnf("registry: skipping %s: not a service instance: %s", kv.key, e.what());
    return false;
  }
}

}  // namespace

std::vector<filter::Node> NodesOf(const std::vector<ServiceInstance>& instances, const std::string& scheme) {
  std::vector<filter::Node> nodes;
  const std::string lead = scheme + "://";
  for (const auto& in : instances) {
    for (const auto& ep : in.Endpoints) {
      if (ep.compare(0, lead.size(), lead) != 0) continue;
      std::string address = ep.substr(lead.size());
      // Any path after host:port is cut off.
      if (auto slash = address.find('/'); slash != std::string::npos) address.resize(slash);
      if (address.empty()) continue;
      // The instance's metadata goes with the node, for the node filter to match on.
      nodes.push_back({scheme, std::move(address), in.Metadata});
      break;
    }
  }
  return nodes;
}

struct ServiceWatcher::State {
  std::string name;
  std::string key_prefix;
  std::shared_ptr<kit::etcd::Client> client;
  InstancesCallback on_change;
  std::mutex mu;  // guards instances
  std::map<std::string, ServiceInstance> instances;  // by etcd key
  std::unique_ptr<kit::etcd::Watcher> watcher;

  // Records under the prefix whose name field differs from the watched name are left out. The list
  // is a copy made under mu, so callers may keep it.
  std::vector<ServiceInstance> List() {
    std::vector<ServiceInstance> out;
    std::lock_guard lock(mu);
    for (const auto& [key, in] : instances)
      if (in.Name == name) out.push_back(in);
    return out;
  }

  // Replaces the set with a fresh read; returns its revision.
  int64_t Reload(const kit::contextx::Context& ctx) {
    auto r = client->GetPrefix(ctx, key_prefix);
    std::map<std::string, ServiceInstance> fresh;
    for (const auto& kv : r.kvs) {
      ServiceInstance in;
      if (Decode(kv, in)) fresh.emplace(kv.key, std::move(in));
    }
    std::lock_guard lock(mu);
    instances = std::move(fresh);
    return r.revision;
  }

  void Apply(const kit::etcd::WatchResponse& resp) {
    // On compaction the set is read again before this response's events are applied on top. If
    // that read fails, the old set is kept and the error is logged.
    if (resp.compacted) {
      // Changes were lost: read the whole set again.
      try {
        auto [ctx, cancel] = kit::contextx::WithTimeout(kit::contextx::Context::Background(), std::chrono::seconds(10));
        Reload(ctx);
        cancel();
      } catch (const std::exception& e) {
        kit::logger::Errorf("registry: reading %s again failed: %s", key_prefix, e.what());
      }
    }
    {
      std::lock_guard lock(mu);
      // A reset response carries the whole set, so the old entries go first.
      if (resp.reset) instances.clear();  // the events are the whole set now
      for (const auto& ev : resp.events) {
        if (ev.type == kit::etcd::Event::Type::Delete) {
          instances.erase(ev.kv.key);
          continue;
        }
        ServiceInstance in;
        // A put whose value no longer decodes removes the key, so a record overwritten with
        // non-instance text stops counting.
        if (Decode(ev.kv, in)) {
          instances[ev.kv.key] = std::move(in);
        } else {
          instances.erase(ev.kv.key);
        }
      }
    }
    // A response with no events, no compaction and no reset changes nothing, so the callback is
    // not called.
    if (resp.events.empty() && !resp.compacted && !resp.reset) return;
    // Runs after the locked block ends: List takes mu itself, and the callback may take locks of
    // its own.
    on_change(List());
  }
};

ServiceWatcher::ServiceWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

ServiceWatcher::~ServiceWatcher() { Stop(); }

void ServiceWatcher::Stop() {
  if (state_ && state_->watcher) state_->watcher->Stop();
}

// Trailing slashes are stripped, so "/microservices/" and "/microservices" both give the key
// prefix "/microservices/core/" for "core".
Registry::Registry(std::shared_ptr<kit::etcd::Client> client, std::string prefix)
    : client_(std::move(client)), prefix_(std::move(prefix)) {
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

// The trailing slash keeps a name like "corex" out of the watch for "core".
std::string Registry::KeyPrefix(const std::string& name) const { return prefix_ + "/" + name + "/"; }

// A one-off read with a throwaway State; no watch and no callback.
std::vector<ServiceInstance> Registry::GetService(const kit::contextx::Context& ctx, const std::string& name) const {
  auto state = std::make_shared<ServiceWatcher::State>();
  state->name = name;
  state->key_prefix = KeyPrefix(name);
  state->client = client_;
  state->Reload(ctx);
  return state->List();
}

std::unique_ptr<ServiceWatcher> Registry::Watch(const kit::contextx::Context& ctx, const std::string& name,
                                                InstancesCallback on_change) const {
  auto state = std::make_shared<ServiceWatcher::State>();
  state->name = name;
  state->key_prefix = KeyPrefix(name);
  state->client = client_;
  state->on_change = std::move(on_change);
  int64_t revision = state->Reload(ctx);
  state->on_change(state->List());
  kit::etcd::WatchOptions opts;
  opts.prefix = true;
  // Starting one past the read's revision means no change is missed between the read and the
  // watch, and none is applied twice.
  opts.start_revision = revision + 1;
  // The callback holds the state weakly: the watcher inside it must not keep it alive.
  std::weak_ptr<ServiceWatcher::State> weak = state;
  // Once State is gone, later responses find the weak pointer expired and are ignored.
  state->watcher = client_->Watch(ctx, state->key_prefix, opts, [weak](const kit::etcd::WatchResponse& resp) {
    if (auto s = weak.lock()) s->Apply(resp);
  });
  // The constructor is private, with Registry as friend, so the watcher is built with new here
  // rather than through make_unique.
  return std::unique_ptr<ServiceWatcher>(new ServiceWatcher(std::move(state)));
}

}  // namespace apiclient::conn

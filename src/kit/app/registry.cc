/*
 * Parses endpoint URLs and stores service instances in etcd. Registry writes each instance as JSON
 * under Key() through a lease keeper that is created on the first Register and reused by every
 * later one. Close moves the keeper out under the lock and stops it outside; after Close, Register
 * throws. Registrar wraps a Registry: it registers the instance, reads the HTTP and gRPC ports
 * from the instance's endpoint URLs and registers one extra instance per configured host. It
 * records those extras in extras_, so that Deregister can delete them and then close the registry.
 */
#include "kit/app/registry.h"

#include <cctype>
#include <stdexcept>

#include "kit/errors/stack.h"
#include "kit/etcd/lease_keeper.h"
#include "kit/json/codec.h"
#include "kit/logger/logger.h"
#include "kit/util/ids/ids.h"

namespace kit::app {
namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char avoids undefined behaviour for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

[[noreturn]] void BadURL(const std::string& url, const std::string& why) {
  throw std::invalid_argument("parse \"" + url + "\": " + why);
}

// True for an empty view, so "host:" is accepted with an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host:port", the host in square brackets when it holds a colon.
std::string Authority(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

EndpointURL ParseEndpointURL(const std::string& url) {
  // Bytes below 0x20 and DEL are rejected anywhere in the URL, including tab and newline.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) BadURL(url, "net/url: invalid control character in URL");
  }
  EndpointURL out;
  std::string_view rest = url;
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", ended by ":".
  std::size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      ++i;
      continue;
    }
    break;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) BadURL(url, "missing protocol scheme");
    out.Scheme = Lower(std::string(rest.substr(0, i)));
    rest.remove_prefix(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    BadURL(url, "missing protocol scheme");
  }
  // For example "mailto:x" yields only the scheme, with Host and Port empty.
  if (rest.substr(0, 2) != "//") return out;  // no authority: nothing to read
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#'; user info up to the last '@' is then dropped.
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view port;
  if (!auth.empty() && auth[0] == '[') {
    const std::size_t close = auth.find(']');
    if (close == std::string_view::npos) BadURL(url, "missing ']' in host");
    out.Host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !AllDigits(after.substr(1))) {
        BadURL(url, "invalid port \"" + std::string(after) + "\" after host");
      }
      port = after.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    std::string_view p = auth.substr(colon);
    if (!AllDigits(p.substr(1))) BadURL(url, "invalid port \"" + std::string(p) + "\" after host");
    out.Host = std::string(auth.substr(0, colon));
    port = p.substr(1);
  } else {
    out.Host = std::string(auth);
  }
  out.Port = std::string(port);
  return out;
}

// ---- Registry ----------------------------------------------------------------------------------

Registry::Registry(std::shared_ptr<etcd::Client> client, RegistryOptions options)
    : client_(std::move(client)), opts_(std::move(options)) {}

Registry::~Registry() {
  try {
    // Close is bounded by five seconds, and its error is logged, never thrown from the destructor.
    auto [ctx, cancel] = contextx::WithTimeout(contextx::Context::Background(), std::chrono::seconds(5));
    Close(ctx);
    cancel();
  } catch (...) {
    logger::Errorf("注销服务失败: %s", errors::Text(std::current_exception()));
  }
}

std::string Registry::Key(const ServiceInstance& instance) const {
  return opts_.Namespace + "/" + instance.Name + "/" + instance.ID;
}

void Registry::Register(const contextx::Context& ctx, const ServiceInstance& instance) {
  // Encoded before locking, so mu_ is not held while marshalling.
  const std::string value = json::Marshal(instance);
  std::lock_guard lk(mu_);
  if (closed_) throw std::logic_error("registry: register after close");
  // The lease keeper is created once, with the first caller's ctx; later registrations share its
  // lease.
  if (!keeper_) keeper_ = client_->KeepAlive(ctx, {.ttl = opts_.TTL, .max_retry = opts_.MaxRetry});
  keeper_->Put(ctx, Key(instance), value);
}

void Registry::Deregister(const contextx::Context& ctx, const ServiceInstance& instance) {
  std::lock_guard lk(mu_);
  // Without a keeper (never registered, or already closed) this does nothing.
  if (keeper_) keeper_->Delete(ctx, Key(instance));
}

void Registry::Close(const contextx::Context& ctx) {
  std::unique_ptr<etcd::LeaseKeeper> keeper;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // The keeper is moved out under the lock and stopped outside it, so the etcd call does not
    // hold mu_. A second Close finds null and returns.
    keeper = std::move(keeper_);
  }
  if (keeper) keeper->Stop(ctx);
}

std::int64_t Registry::LeaseID() const {
  std::lock_guard lk(mu_);
  // 0 before the first Register and after Close.
  return keeper_ ? keeper_->LeaseID() : 0;
}

// ---- Registrar ---------------------------------------------------------------------------------

Registrar::Registrar(std::shared_ptr<Registry> registry, std::vector<config::Endpoint> endpoints)
    : registry_(std::move(registry)), endpoints_(std::move(endpoints)) {}

void Registrar::Register(const contextx::Context& ctx, const ServiceInstance& instance) {
  // The main instance goes first; if it throws, no extra is attempted.
  registry_->Register(ctx, instance);

  std::string http_port, grpc_port;
  for (const auto& e : instance.Endpoints) {
    EndpointURL u = ParseEndpointURL(e);
    // The last endpoint of each scheme wins, and "https" fills the HTTP port.
    if (u.Scheme == "http" || u.Scheme == "https") {
      http_port = u.Port;
    } else if (u.Scheme == "grpc") {
      grpc_port = u.Port;
    }
  }

  for (const auto& ep : endpoints_) {
    if (ep.Host.empty()) continue;
    ServiceInstance extra;
    extra.ID = ids::NewUUIDv4();
    extra.Name = instance.Name;
    extra.Version = instance.Version;
    extra.Metadata = ep.Metadata;
    if (!http_port.empty()) extra.Endpoints.push_back("http://" + Authority(ep.Host, http_port));
    if (!grpc_port.empty()) extra.Endpoints.push_back("grpc://" + Authority(ep.Host, grpc_port));
    registry_->Register(ctx, extra);
    // An extra is recorded only after its registration succeeds.
    std::lock_guard lk(mu_);
    extras_.push_back(std::move(extra));
  }
}

void Registrar::Deregister(const contextx::Context& ctx, const ServiceInstance& instance) {
  std::exception_ptr first;
  // Runs each step and keeps only the first exception, so later steps still run.
  auto attempt = [&](auto&& fn) {
    try {
      fn();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  attempt([&] { registry_->Deregister(ctx, instance); });
  std::vector<ServiceInstance> extras;
  {
    std::lock_guard lk(mu_);
    // Swapping empties extras_, so a second Deregister does not retry them.
    extras.swap(extras_);
  }
  for (const auto& e : extras) attempt([&] { registry_->Deregister(ctx, e); });
  // Whatever could not be deleted goes with the lease.
  attempt([&] { registry_->Close(ctx); });
  if (first) std::rethrow_exception(first);
}

std::vector<ServiceInstance> Registrar::Extras() const {
  std::lock_guard lk(mu_);
  return extras_;
}

}  // namespace kit::app

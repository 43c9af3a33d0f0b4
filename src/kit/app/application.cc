/*
 * Works out the endpoints an application advertises and drives its life cycle. Run starts each
 * transport in order and registers the instance, then blocks on cv_ until a signal, the end of the
 * context or Stop sets stop_requested_, and then calls Stop. Stop is serialized by stop_mu_: it
 * deregisters, then stops every started transport on its own async task and rethrows the first
 * failure. Run also holds stop_mu_ across start-up, so a Stop from another thread sees the full
 * started_ list. stopped_ makes Stop idempotent and makes a Run that follows a Stop return at
 * once.
 */
#include "kit/app/application.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <csignal>
#include <future>
#include <optional>
#include <stdexcept>

#include "kit/app/signals.h"
#include "kit/errors/stack.h"
#include "kit/logger/logger.h"
#include "kit/util/ids/ids.h"

namespace kit::app {
namespace {

bool Unspecified(const std::string& host) {
  if (host.empty()) return true;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return a4.s_addr == htonl(INADDR_ANY);
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&a6);
  return false;
}

// Go's IsGlobalUnicast: not unspecified, loopback, link-local, multicast or broadcast.
bool GlobalUnicast(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    if (a == 0 || a == 0xffffffffu) return false;
    if ((a >> 24) == 127) return false;             // 127/8
    if ((a >> 16) == 0xa9fe) return false;          // 169.254/16
    if ((a >> 28) == 0xe) return false;             // 224/4
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_LINKLOCAL(&a) &&
           !IN6_IS_ADDR_MULTICAST(&a);
  }
  return false;
}

// Any family other than AF_INET is formatted as IPv6; callers pass only addresses GlobalUnicast
// accepted. If inet_ntop fails, buf stays zeroed and the result is "".
std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

std::string AdvertisedHost(const std::string& listen_host) {
  if (!Unspecified(listen_host)) return listen_host;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  struct Best {
    unsigned index = 0;
    std::string v4, v6;
  };
  std::optional<Best> best;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    if (!GlobalUnicast(it->ifa_addr)) continue;
    const unsigned index = if_nametoindex(it->ifa_name);
    // Interfaces with a higher index than the current best are skipped. A strictly lower index
    // replaces the best and drops both earlier picks, so only the lowest index's first IPv4 and
    // first IPv6 addresses survive.
    if (best && index > best->index) continue;
    if (!best || index < best->index) best = Best{index, {}, {}};
    std::string& slot = it->ifa_addr->sa_family == AF_INET ? best->v4 : best->v6;
    if (slot.empty()) slot = AddressText(it->ifa_addr);
  }
  freeifaddrs(list);
  if (!best) return {};
  return best->v4.empty() ? best->v6 : best->v4;
}

std::string EndpointOf(std::string_view scheme, const std::string& listen_host, int port) {
  std::string host = AdvertisedHost(listen_host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

App::App(AppOptions options) : opts_(std::move(options)) {
  // The ID is fixed at construction, so ID() and Instance() are stable before Run.
  if (opts_.ID.empty()) opts_.ID = ids::NewUUIDv1();
}

App::~App() {
  try {
    Stop();
  } catch (...) {
  }
}

ServiceInstance App::Instance() const {
  ServiceInstance inst;
  inst.ID = opts_.ID;
  inst.Name = opts_.Name;
  inst.Version = opts_.Version;
  inst.Metadata = opts_.Metadata;
  for (const auto& s : opts_.Servers) inst.Endpoints.push_back(EndpointOf(s->Scheme(), s->Host(), s->Port()));
  return inst;
}

void App::RequestStop() {
  std::lock_guard lk(mu_);
  stop_requested_ = true;
  cv_.notify_all();
}

void App::Run() {
  std::optional<SignalSubscription> signals;
  if (opts_.HandleSignals) {
    // The subscription lives only for this call, so the earlier signal actions come back when Run
    // returns.
    signals.emplace(std::vector<int>{SIGINT, SIGTERM, SIGQUIT}, [this](int) { RequestStop(); });
  }
  contextx::Registration on_done = opts_.Ctx.OnDone([this] { RequestStop(); });

  {
    // A Stop() from another thread waits until the servers have started, so that it stops
    // them all.
    std::unique_lock lk(stop_mu_);
    if (running_) throw std::logic_error("app: run twice");
    running_ = true;
    // A Stop before Run has already set stopped_, so nothing is started.
    if (stopped_) return;
    try {
      for (const auto& s : opts_.Servers) {
        s->Start();
        // Only transports whose Start returned are recorded, so Stop never stops one that failed
        // to start.
        started_.push_back(s);
      }
      // Built after every Start, so Port() reports the bound ports.
      instance_ = Instance();
      if (opts_.Registrar) {
        auto [ctx, cancel] = contextx::WithTimeout(opts_.Ctx, opts_.RegistrarTimeout);
        registered_ = true;  // a failed registration may have written some entries
        opts_.Registrar->Register(ctx, instance_);
        cancel();
      }
    } catch (...) {
      std::exception_ptr err = std::current_exception();
      // Stop locks stop_mu_, and std::mutex is not recursive, so keeping the lock here would
      // deadlock.
      lk.unlock();
      try {
        Stop();
      } catch (...) {
        logger::Errorf("停止服务失败: %s", errors::Text(std::current_exception()));
      }
      // The start-up error is the one thrown; a stop failure is only logged.
      std::rethrow_exception(err);
    }
  }

  {
    std::unique_lock lk(mu_);
    // The predicate means a stop requested earlier, such as a signal during start-up, is not
    // missed.
    cv_.wait(lk, [&] { return stop_requested_; });
  }
  try {
    Stop();
  } catch (...) {
    // A stop that was asked for never fails the run; the failure is only logged.
    logger::Errorf("停止服务失败: %s", errors::Text(std::current_exception()));
  }
}

void App::Stop() {
  std::lock_guard lk(stop_mu_);
  // Wakes a Run waiting on cv_ even when this Stop comes from another thread.
  RequestStop();
  if (stopped_) return;
  stopped_ = true;

  std::exception_ptr first;
  // Deregistration comes before the servers stop and takes precedence as the first error.
  if (registered_ && opts_.Registrar) {
    try {
      auto [ctx, cancel] = contextx::WithTimeout(contextx::Context::Background(), opts_.RegistrarTimeout);
      opts_.Registrar->Deregister(ctx, instance_);
      cancel();
    } catch (...) {
      first = std::current_exception();
    }
  }
  std::vector<std::future<void>> stops;
  for (const auto& s : started_) {
    // Each transport stops on its own thread, so the total wait is about one StopTimeout rather
    // than one per server. The lambda's shared_ptr copy keeps the transport alive.
    stops.push_back(std::async(std::launch::async, [s, grace = opts_.StopTimeout] { s->Stop(grace); }));
  }
  for (auto& f : stops) {
    try {
      // get() rethrows the task's exception. Every future is joined before anything is rethrown.
      f.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace kit::app

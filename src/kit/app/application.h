// The application: the life cycle of a service's server transports and its registration.
//
//   App app({.Name = "driver", .Servers = {http, grpc}, .Registrar = registrar});
//   app.Run();   // starts every server, registers, waits for INT/TERM/QUIT or Stop(), stops
//   app.Stop();  // from any thread: deregisters, then stops the servers gracefully
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/app/registry.h"
#include "kit/contextx/context.h"

namespace kit::app {

// A server transport as the application drives it.
class Transport {
 public:
  virtual ~Transport() = default;
  // "http" or "grpc": the scheme of its endpoint URL.
  virtual std::string_view Scheme() const = 0;
  // Binds and starts serving without blocking. Throws when it cannot.
  virtual void Start() = 0;
  // Stops gracefully within grace and waits for the transport's threads. Idempotent.
  virtual void Stop(std::chrono::steady_clock::duration grace) = 0;
  // The host as configured ("" for every interface) and the port bound (after Start).
  virtual std::string Host() const = 0;
  virtual int Port() const = 0;
};

// The host an endpoint advertises: the listen host, or when that is empty or unspecified
// ("0.0.0.0", "::") a global unicast address of one of the machine's interfaces (the first IPv4
// one of the lowest-numbered interface that is up, else its first IPv6 one); "" when there is
// none.
std::string AdvertisedHost(const std::string& listen_host);

// "<scheme>://<host>:<port>", the host in square brackets when it holds a colon.
std::string EndpointOf(std::string_view scheme, const std::string& listen_host, int port);

struct AppOptions {
  std::string ID;  // a time-based UUID when empty
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::shared_ptr<Transport>> Servers;  // started in this order
  std::shared_ptr<::kit::app::Registrar> Registrar;  // none: nothing is registered
  contextx::Context Ctx;                            // its end stops the application
  std::chrono::steady_clock::duration RegistrarTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration StopTimeout = std::chrono::seconds(10);
  bool HandleSignals = true;  // INT, TERM and QUIT stop the application
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();  // Stop(), errors dropped
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts every server, then registers the instance within RegistrarTimeout, then waits until a
  // stop signal, the end of Ctx or Stop(), then stops. A server that cannot start or a failed
  // registration stops whatever started and throws that error. Once only.
  void Run();

  // Deregisters (within RegistrarTimeout), then stops every server (side by side, each within
  // StopTimeout). Safe from any thread and more than once: a second call waits for the first
  // and returns. A Stop before Run makes Run return at once. Throws the first failure after
  // trying everything.
  void Stop();

  // The instance as registered: id, name, version, metadata and one endpoint per server.
  ServiceInstance Instance() const;
  const std::string& ID() const { return opts_.ID; }

 private:
  void RequestStop();

  AppOptions opts_;
  std::mutex stop_mu_;  // held by a stop in progress and by Run while it starts
  bool stopped_ = false;
  bool running_ = false;
  bool registered_ = false;
  std::vector<std::shared_ptr<Transport>> started_;
  ServiceInstance instance_;

  mutable std::mutex mu_;  // stop_requested_
  std::condition_variable cv_;
  bool stop_requested_ = false;
};

}  // namespace kit::app

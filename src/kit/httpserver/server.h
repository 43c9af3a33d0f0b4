// The HTTP server transport: plain HTTP/1.1 on Boost.Beast with keep-alive. A few I/O threads
// read and write; each request's handler runs on a worker pool (kit::sync::Executor) that grows
// on demand up to a cap, so a handler may block without stalling I/O.
//
//   Server srv(opts, [&engine](Context& c) { engine.ServeHTTP(c); });
//   srv.Start();   // binds and listens; throws ListenError when the address cannot be bound
//   ...
//   srv.Stop();    // graceful: no new connections, running requests finish, then all closes
//
// Every request gets a Context derived from the server's own: cancelled when the server stops
// for good, and with the request deadline when RequestTimeout is above zero.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "kit/httpserver/context.h"

namespace kit::httpserver {

struct ServerOptions {
  std::string Host;                                // "" or "::" or "0.0.0.0": all interfaces
  std::uint16_t Port = 0;                          // 0: a port chosen by the system
  std::chrono::seconds RequestTimeout{0};          // each request's deadline; 0: none
  std::size_t BodyLimit = 64u * 1024 * 1024;       // larger request bodies are refused (413)
  // A request head (request line and fields) or its fields with the trailer's beyond
  // HeaderLimit, or one header or trailer field (name and value together) beyond
  // HeaderFieldLimit, is refused (431) and the connection closed. A field is refused before it is
  // stored; what the connection buffers stays within HeaderLimit plus a few reads. A field's name
  // and its value are at most 65 533 bytes each whatever the setting: Beast's header holds no more.
  std::size_t HeaderLimit = 1u * 1024 * 1024;
  std::size_t HeaderFieldLimit = 8u * 1024;
  std::chrono::seconds ReadTimeout{60};            // a request head and body must arrive within
  std::chrono::seconds IdleTimeout{120};           // a kept-alive connection may idle this long
  std::chrono::seconds ShutdownTimeout{10};        // Stop() waits this long for running requests
  std::size_t IOThreads = 0;                       // 0: a quarter of the cores, at least 2
  std::size_t MaxWorkers = 1024;                   // cap of the handler pool
  std::string Name = "http";                       // in log lines and the pool's name
};

// The address "host:port", the host in square brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, std::int64_t port);

// The address could not be bound or listened on; the text names the address and the cause
// ("listen tcp 127.0.0.1:8080: bind: Address already in use").
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Server {
 public:
  Server(ServerOptions options, HandlerFunc handler);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts serving on the I/O threads. Throws ListenError. Once only.
  void Start();
  // Stops accepting, lets running requests finish (up to ShutdownTimeout, after which their
  // contexts are cancelled), closes every connection and joins the threads. Idempotent; safe
  // from any thread but the server's own.
  void Stop();

  // The configured address ("[::]:8080").
  std::string Address() const;
  // The host the server listens on as configured, and the port actually bound (after Start).
  const std::string& Host() const;
  std::uint16_t Port() const;
  bool Running() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kit::httpserver

// The router engine: routes by method and path pattern, route groups with prefixes, a
// middleware chain, and the no-route answer.
//
// Patterns: static segments, ":name" (one non-empty segment) and "*name" (the rest of the path,
// with its leading "/"; last segment only). A static segment wins over a parameter, a parameter
// over a catch-all, and the router backtracks when the preferred branch leads nowhere. A route
// that cannot be registered (a duplicate, two parameter names at one position, a malformed
// pattern) throws std::invalid_argument, so a bad route table fails start-up.
//
// Middlewares added with Use() apply to the routes registered after them (a route copies its
// group's chain when it is registered) and to the no-route answer. A request whose path exists
// only under another method gets the no-route answer too (there is no 405). A path that misses
// only by a trailing slash is redirected (301 for GET, 307 otherwise).
//
// The engine is built once at start-up and only read while serving.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/httpserver/context.h"

namespace kit::httpserver {

class Engine;

// Extra flags of a route.
struct RouteOptions {
  bool Public = false;  // the token check lets requests without a token through
};

class RouterGroup {
 public:
  // Appends middlewares to this group's chain.
  RouterGroup& Use(HandlerFunc handler);
  template <class... H>
  RouterGroup& Use(HandlerFunc first, H&&... more) {
    Use(std::move(first));
    (Use(HandlerFunc(std::forward<H>(more))), ...);
    return *this;
  }

  // A group below this one: prefix joined with relative, chain extended with handlers.
  RouterGroup Group(std::string_view relative, HandlersChain handlers = {}) const;

  // Registers a route. Throws std::invalid_argument when it cannot be registered.
  void Handle(std::string_view method, std::string_view relative, HandlersChain handlers,
              RouteOptions options = {});

  template <class... H>
  void GET(std::string_view rel, H&&... h) { Handle("GET", rel, Chain(std::forward<H>(h)...)); }
  template <class... H>
  void POST(std::string_view rel, H&&... h) { Handle("POST", rel, Chain(std::forward<H>(h)...)); }
  template <class... H>
  void PUT(std::string_view rel, H&&... h) { Handle("PUT", rel, Chain(std::forward<H>(h)...)); }
  template <class... H>
  void PATCH(std::string_view rel, H&&... h) { Handle("PATCH", rel, Chain(std::forward<H>(h)...)); }
  template <class... H>
  void DELETE(std::string_view rel, H&&... h) { Handle("DELETE", rel, Chain(std::forward<H>(h)...)); }
  template <class... H>
  void HEAD(std::string_view rel, H&&... h) { Handle("HEAD", rel, Chain(std::forward<H>(h)...)); }
  template <class... H>
  void OPTIONS(std::string_view rel, H&&... h) { Handle("OPTIONS", rel, Chain(std::forward<H>(h)...)); }
  // The route under every common method.
  template <class... H>
  void Any(std::string_view rel, H&&... h) {
    HandlersChain c = Chain(std::forward<H>(h)...);
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
      Handle(m, rel, c);
    }
  }

  const std::string& BasePath() const { return base_; }
  const HandlersChain& Handlers() const { return handlers_; }

 protected:
  RouterGroup(Engine* engine, std::string base, HandlersChain handlers)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}

  template <class... H>
  static HandlersChain Chain(H&&... h) {
    return HandlersChain{HandlerFunc(std::forward<H>(h))...};
  }

  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
};

// Joins a group prefix and a relative path as route groups do ("/driver" + "/x" -> "/driver/x";
// a trailing "/" of relative is kept).
std::string JoinPaths(std::string_view absolute, std::string_view relative);

// Answers the error a handler threw; see Engine::SetErrorHandler.
using ErrorHandler = std::function<void(Context&, std::exception_ptr)>;

class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // "debug" (route registrations are logged at debug level), "release" or "test"; "" means
  // "debug". Throws std::invalid_argument naming the text and the three modes otherwise.
  void SetMode(std::string_view mode);
  const std::string& Mode() const { return mode_; }

  // The handlers of the no-route answer; the engine's middlewares run in front of them.
  void NoRoute(HandlersChain handlers);

  // Called when a handler throws an error that is not a panic (see IsPanic in panic.h): the
  // handler answers it (the reply writer) and the chain stops, as if the handler had answered
  // it itself. Panics go on up to the recovery middleware. Without a handler, every error goes
  // up; the engine answers what reaches it with a bare 500.
  void SetErrorHandler(ErrorHandler handler) { error_handler_ = std::move(handler); }
  const ErrorHandler& GetErrorHandler() const { return error_handler_; }

  // Trailing-slash redirection (on by default).
  void SetRedirectTrailingSlash(bool on) { redirect_trailing_slash_ = on; }

  // Routes the request and runs its chain. Never throws.
  void ServeHTTP(Context& c) const;

  // Every registered route, in registration order.
  std::vector<RouteInfo> Routes() const;

 private:
  friend class RouterGroup;
  struct Route;
  struct Node;
  struct Match;

  void AddRoute(std::string_view method, const std::string& path, HandlersChain chain,
                RouteOptions options);
  void RebuildNoRoute();
  bool Lookup(std::string_view method, const std::string& path, Match& out) const;

  std::string mode_ = "debug";
  std::vector<std::unique_ptr<Route>> routes_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  HandlersChain no_route_;
  HandlersChain all_no_route_;
  ErrorHandler error_handler_;
  bool redirect_trailing_slash_ = true;
};

}  // namespace kit::httpserver

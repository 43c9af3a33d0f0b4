// The per-request object of the HTTP kit: the request as received, the route's parameters, the
// request's Context, a key-value store, the position in the handler chain and the reply being
// built. Handlers and middlewares take it by reference; it lives for one request and belongs to
// the worker thread that runs the request's chain.
//
// The reply is kept in memory until the chain returns, so a middleware that runs after Next()
// (compression, for example) still sees and may change the whole reply.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "kit/contextx/context.h"

namespace kit::httpserver {

class Context;
class Engine;

using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// One parameter of the matched route: ":id" or "*any" and its value.
struct RouteParam {
  std::string Key;
  std::string Value;
};

// What the router found for a request: the route's pattern and its flags.
struct RouteInfo {
  std::string Method;
  std::string Path;            // the pattern, "/driver/:id"
  bool Public = false;         // the token check lets it through without a token
};

// Decodes %XX escapes (and "+" as a blank when plus_is_space); none for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// The values of a query text ("a=1&b=x%20y"), in order, decoded as URL query values are.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

class Context {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // Builds the request object; false from Valid() when the target's path cannot be decoded.
  Context(Request req, contextx::Context ctx, std::string remote_addr = {});
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Valid() const { return valid_; }

  // ---- the request ----
  const Request& Req() const { return req_; }
  Request& MutableReq() { return req_; }
  std::string_view Method() const { return method_; }
  // The path, percent-decoded, without the query.
  const std::string& Path() const { return path_; }
  // The path as received, still percent-encoded, without the query.
  const std::string& RawPath() const { return raw_path_; }
  // The query text after "?", as received.
  std::string_view RawQuery() const { return raw_query_; }
  // The first value of a query key (decoded), "" when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  // A request header's value, "" when absent (names compare without regard to case).
  std::string GetHeader(std::string_view name) const;
  // Replaces a request header (handlers later in the chain read the new value).
  void SetRequestHeader(std::string_view name, std::string_view value);
  const std::string& Body() const { return req_.body(); }
  const std::string& RemoteAddr() const { return remote_addr_; }

  // ---- the matched route ----
  std::string Param(std::string_view key) const;
  const std::vector<RouteParam>& Params() const { return params_; }
  // The matched route's pattern, "" when no route matched.
  const std::string& FullPath() const { return route_.Path; }
  const RouteInfo& Route() const { return route_; }

  // ---- the request's Context (deadline, cancellation, values) ----
  const contextx::Context& Ctx() const { return ctx_; }
  void SetCtx(contextx::Context ctx) { ctx_ = std::move(ctx); }

  // ---- the request's key-value store ----
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- the handler chain ----
  // Runs the handlers after the current one, in order, until one aborts.
  void Next();
  // Handlers after the current one do not run (middlewares already running continue after their
  // own Next()).
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }
  void AbortWithStatus(int status);

  // ---- the reply ----
  void Status(int status);
  int StatusCode() const { return static_cast<int>(res_.result_int()); }
  // Sets a reply header; an empty value removes it. A value holding CR, LF or NUL is refused
  // (std::invalid_argument), so no text can add lines to the reply.
  void Header(std::string_view name, std::string_view value);
  std::string ResponseHeader(std::string_view name) const;
  // Writes a whole reply: status, content type, body (replacing any earlier body).
  void Data(int status, std::string_view content_type, std::string body);
  void String(int status, std::string body) {
    Data(status, "text/plain; charset=utf-8", std::move(body));
  }
  // Sends a redirect to location with the status (301, 302, 307 ...).
  void Redirect(int status, std::string_view location);
  // True once a status or body was written.
  bool Written() const { return written_; }
  Response& Res() { return res_; }
  const Response& Res() const { return res_; }

 private:
  friend class Engine;
  static constexpr std::size_t kAborted = SIZE_MAX / 2;

  void Reset(const Engine* engine, const HandlersChain* chain, RouteInfo route,
             std::vector<RouteParam> params);

  Request req_;
  Response res_;
  contextx::Context ctx_;
  std::string remote_addr_;
  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_cache_;
  bool valid_ = true;
  bool written_ = false;

  const Engine* engine_ = nullptr;
  const HandlersChain* chain_ = nullptr;
  std::size_t index_ = 0;
  RouteInfo route_;
  std::vector<RouteParam> params_;
  std::vector<std::pair<std::string, std::any>> keys_;
};

}  // namespace kit::httpserver

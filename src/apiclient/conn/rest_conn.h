// The HTTP client of the platform API client to one platform service, found by its registry name
// through etcd discovery (libcurl underneath).
//
//   auto rest = conn::CreateRestConn("core", cfg, registry, {cred->HttpToken()});
//   nlohmann::json v = rest->Invoke(ctx, "GET", "/api/v1/users?page=1", nullptr);
//
// Each request goes to a node chosen at that moment among the nodes that pass the node filter, in
// turn; with no node registered or none passing the filter it fails at once. Timeout (0 means 60
// seconds) bounds each whole request, and so does the caller's context. Requests pass the
// middleware chain (panic recovery, then the given middlewares) before they are sent. An answer
// outside 200-299 becomes a ResponseError (ParseBody of its body, or a message-only error when
// the body cannot be read).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/conn/options.h"
#include "apiclient/conn/registry.h"
#include "apiclient/filter/filter.h"
#include "kit/contextx/context.h"
#include "kit/errors/errors.h"

namespace apiclient::conn {

// Header names compare without regard to case.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Header = std::map<std::string, std::string, HeaderLess>;

struct HttpRequest {
  std::string Method = "GET";
  std::string Path;  // path and query: "/api/v1/x?a=1"
  Header Headers;
  std::string Body;
};

struct HttpReply {
  long StatusCode = 0;
  Header Headers;
  std::string Body;
};

// The client transport of the request being made, in the context handed down the chain.
struct ClientTransport {
  std::string Service;
  HttpRequest* Request = nullptr;  // the request the middlewares may change
};
const ClientTransport* ClientTransportFrom(const kit::contextx::Context& ctx);
kit::contextx::Context WithClientTransport(const kit::contextx::Context& parent, ClientTransport tr);

using HttpHandler = std::function<HttpReply(const kit::contextx::Context&, HttpRequest&)>;
using HttpMiddleware = std::function<HttpHandler(HttpHandler)>;

// A request that could not be made or whose answer could not be read (no status to decode).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RestClient : public std::enable_shared_from_this<RestClient> {
 public:
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Sends req through the middleware chain. Throws ResponseError for answers outside 200-299 and
  // for no available node, TransportError when the request fails, and what a middleware throws.
  HttpReply Do(const kit::contextx::Context& ctx, HttpRequest req) const;

  // A JSON request: args (when given) as the body with Content-Type application/json; the answer's
  // body parsed as an untyped value (null for an empty body).
  nlohmann::json Invoke(const kit::contextx::Context& ctx, const std::string& method, const std::string& path,
                        const nlohmann::json* args) const;

  std::vector<filter::Node> Nodes() const;
  const std::string& ServiceName() const noexcept { return service_; }

  // Stops following the registry; later requests fail. Idempotent.
  void Close();

 private:
  friend std::shared_ptr<RestClient> CreateRestConn(const std::string&, const Config&, const std::shared_ptr<Registry>&,
                                                    const std::vector<HttpMiddleware>&);
  RestClient(std::string service, const Config& cfg);
  HttpReply Send(const kit::contextx::Context& ctx, HttpRequest& req) const;
  filter::Node Choose(const kit::contextx::Context& ctx) const;

  std::string service_;
  long timeout_ms_;
  filter::NodeFilter filter_;
  HttpHandler chain_;

  mutable std::mutex mu_;
  std::vector<filter::Node> nodes_;
  bool closed_ = false;
  mutable uint64_t next_ = 0;
  std::unique_ptr<ServiceWatcher> watcher_;
};

// Opens the HTTP client to the service named serviceName: logs the settings (AK and SK masked) and
// sets up the registry watch (within 10 seconds). Throws the registry's error when it cannot.
std::shared_ptr<RestClient> CreateRestConn(const std::string& serviceName, const Config& cfg,
                                           const std::shared_ptr<Registry>& r,
                                           const std::vector<HttpMiddleware>& middlewares);

// The error decoder run on every answer: none for 200-299, else the ResponseError of the body.
// read_error is the failure while reading the body, if any.
std::optional<kit::errors::ResponseError> DecodeError(long status, const std::string& body,
                                                      const std::optional<std::string>& read_error);

}  // namespace apiclient::conn

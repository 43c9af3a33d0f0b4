/*
 * Sends HTTP requests with libcurl to nodes of one service found in the registry. CreateRestConn
 * builds the client, wraps Send in the middleware chain with Recovery outermost, and starts a
 * registry watch whose callback replaces nodes_ under mu_. Do puts the ClientTransport into the
 * context and runs the chain. Send gets a node from Choose (filter, then round robin) and runs one
 * transfer bounded by the smaller of the configured timeout and the context's remaining time. A
 * status outside 200-299 becomes a ResponseError through DecodeError. Close marks the client
 * closed, empties nodes_ and stops the watcher outside the lock.
 */
#include "apiclient/conn/rest_conn.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <strings.h>

#include "apiclient/errors/errors.h"
#include "kit/contextx/values.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"
#include "kit/logger/logger.h"

namespace apiclient::conn {
namespace {

using kit::contextx::Context;

// Only the address of this constant is used, as the context key; its value does not matter.
const int kClientTransportKey = 0;

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init runs once per process, on the first CreateRestConn.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and its header list and frees both when Send returns or throws. h is null
// when init fails, which Send checks.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// Handed to all three callbacks as their user pointer; it lives on Send's stack for the whole
// transfer.
struct Transfer {
  const Context* ctx;
  HttpReply* reply;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning any count other than size*n makes curl abort the transfer with a write error.
  t->reply->Body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  // A status line starts a new answer, so only the headers of the final answer remain, for example
  // after a 100 Continue.
  if (line.rfind("HTTP/", 0) == 0) {
    t->reply->Headers.clear();  // a new answer (after a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    auto trim = [](std::string& s) {
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
      size_t i = 0;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      s.erase(0, i);
    };
    trim(name);
    trim(value);
    // The map compares names without case, so a repeated header keeps its last value.
    t->reply->Headers[name] = value;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, so a cancelled or expired
  // context stops curl mid-transfer.
  return t->ctx->Done() ? 1 : 0;
}

// The response-reading failures: the answer's head arrived but its body did not.
bool IsReadError(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Unexpected failures in the chain (anything but the client's own error kinds) become an internal
// error instead of escaping as an unknown exception type.
HttpHandler Recovery(HttpHandler next, std::string service) {
  // The client's own error kinds pass through unchanged; everything else is logged and becomes a
  // 500 ResponseError.
  return [next = std::move(next), service = std::move(service)](const Context& ctx, HttpRequest& req) -> HttpReply {
    try {
      return next(ctx, req);
    } catch (const kit::errors::ResponseError&) {
      throw;
    } catch (const TransportError&) {
      throw;
    } catch (const kit::contextx::ContextError&) {
      throw;
    } catch (const std::exception& e) {
      kit::logger::Errorf("http client of %s: request failed unexpectedly: %s", service, e.what());
    } catch (...) {
      kit::logger::Errorf("http client of %s: request failed unexpectedly", service);
    }
    throw kit::errors::NewResponse(500, 500, nullptr, "unknown request error");
  };
}

}  // namespace

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  // With strcasecmp, "content-type" and "Content-Type" are the same key.
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

const ClientTransport* ClientTransportFrom(const Context& ctx) {
  return kit::contextx::ValueAs<ClientTransport>(ctx, &kClientTransportKey);
}

Context WithClientTransport(const Context& parent, ClientTransport tr) {
  return kit::contextx::WithValue(parent, &kClientTransportKey, std::move(tr));
}

std::optional<kit::errors::ResponseError> DecodeError(long status, const std::string& body,
                                                      const std::optional<std::string>& read_error) {
  if (status >= 200 && status <= 299) return std::nullopt;
  // A failed body read with a non-2xx status gives a message-only error; the partial body is not
  // parsed.
  if (read_error) return errors::NewMsg("未知原因,解析响应错误,%v", *read_error);
  return errors::ParseBody(static_cast<int>(status), body);
}

// The effective timeout is in seconds; 60 gives 60000 ms. The filter is built from the service's
// own map or the default one.
RestClient::RestClient(std::string service, const Config& cfg)
    : service_(std::move(service)),
      timeout_ms_(static_cast<long>(cfg.EffectiveTimeout() * 1000)),
      filter_(filter::Metadata(FilterMap(cfg, service_))) {}

RestClient::~RestClient() { Close(); }

// The watcher is moved out under the lock and stopped after the lock is released, so a watch
// callback waiting on mu_ can finish.
void RestClient::Close() {
  std::unique_ptr<ServiceWatcher> watcher;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    nodes_.clear();
    watcher = std::move(watcher_);
  }
  if (watcher) watcher->Stop();
}

std::vector<filter::Node> RestClient::Nodes() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

// The node list is copied under the lock so the filter runs without holding mu_. next_ is shared
// by all requests and taken modulo the filtered count: with next_ 5 and 3 nodes, index 2 is
// chosen.
filter::Node RestClient::Choose(const Context& ctx) const {
  std::vector<filter::Node> nodes;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw TransportError("http client of " + service_ + " is closed");
    nodes = nodes_;
  }
  if (nodes.empty()) throw kit::errors::NewResponse(503, 503, nullptr, "no available node");
  nodes = filter_(ctx, std::move(nodes));
  if (nodes.empty()) throw kit::errors::NewResponse(503, 503, nullptr, "no available node");
  std::lock_guard lock(mu_);
  return nodes[next_++ % nodes.size()];
}

HttpReply RestClient::Send(const Context& ctx, HttpRequest& req) const {
  filter::Node node = Choose(ctx);
  std::string url = "http://" + node.Address + (req.Path.empty() || req.Path[0] != '/' ? "/" : "") + req.Path;
  ctx.ThrowIfDone();

  Easy easy;
  if (!easy.h) throw TransportError("http: cannot make a request handle");
  HttpReply reply;
  Transfer t{&ctx, &reply};
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  // With NOBODY set, curl does not wait for a body that a HEAD answer never has.
  if (req.Method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // A POST, PUT or PATCH sends its body even when empty, so the request goes out with length 0.
  // curl reads req.Body in place during perform, and req outlives that.
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  // No "Expect: 100-continue" round trip; the caller's headers as given.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  for (const auto& [k, v] : req.Headers) {
    // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove the
    // header.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress reporting must be on for the xferinfo callback, and with it the context check, to
  // run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Keeps curl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  long timeout = timeout_ms_;
  // The smaller bound wins: 60000 ms configured with 250 ms left gives 250. Under 1 ms left rounds
  // to 0, which curl reads as no timeout, so it is raised to 1.
  if (auto left = ctx.Remaining()) {
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
    timeout = std::min(timeout, std::max(ms, 1L));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);

  CURLcode rc = curl_easy_perform(h);
  // StatusCode stays 0 when no answer head arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.StatusCode);
  std::optional<std::string> read_error;
  if (rc != CURLE_OK) {
    // An abort by the progress callback with a done context reports the context's error text
    // instead of curl's.
    std::string why = rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()
                          ? std::string(kit::contextx::ErrText(ctx.Err()))
                          : std::string(curl_easy_strerror(rc));
    // Only a non-2xx status with a failed body read goes on to the decoder. For example, a 500
    // head followed by a dropped connection (CURLE_PARTIAL_FILE) gives a message-only
    // ResponseError. A failure with no status, a failure that is not a read failure, or one after
    // a 2xx status is a TransportError.
    if (reply.StatusCode == 0 || !IsReadError(rc) || (reply.StatusCode >= 200 && reply.StatusCode <= 299))
      throw TransportError(req.Method + " \"" + url + "\": " + why);
    read_error = why;
  }
  if (auto err = DecodeError(reply.StatusCode, reply.Body, read_error)) throw *err;
  return reply;
}

HttpReply RestClient::Do(const Context& ctx, HttpRequest req) const {
  // ClientTransport points at req, Do's own copy, so middlewares see and change the very request
  // that Send later sends. The pointer is valid only while the chain runs.
  Context c = WithClientTransport(ctx, ClientTransport{service_, &req});
  return chain_(c, req);
}

nlohmann::json RestClient::Invoke(const Context& ctx, const std::string& method, const std::string& path,
                                  const nlohmann::json* args) const {
  HttpRequest req;
  req.Method = method;
  req.Path = path;
  req.Headers["Accept"] = "application/json";
  if (args) {
    req.Body = kit::json::Marshal(*args);
    req.Headers["Content-Type"] = "application/json";
  }
  HttpReply reply = Do(ctx, std::move(req));
  // An empty body yields JSON null rather than a parse error.
  if (reply.Body.empty()) return nullptr;
  return kit::json::Parse(reply.Body);
}

std::shared_ptr<RestClient> CreateRestConn(const std::string& serviceName, const Config& cfg,
                                           const std::shared_ptr<Registry>& r,
                                           const std::vector<HttpMiddleware>& middlewares) {
  GlobalInit();
  Config effective = EffectiveConfig(cfg);
  kit::logger::Infof("http create conn,serviceName: %s config: %s", serviceName, Masked(effective));
  // The registry is checked only after the settings are logged.
  if (!r) throw std::invalid_argument("http: no service registry");
  std::shared_ptr<RestClient> client(new RestClient(serviceName, effective));
  // The chain and the watch callback hold the client weakly, since the client owns both; otherwise
  // it could never be freed.
  std::weak_ptr<RestClient> self = client;
  // The chain: recovery first, then the given middlewares, then the transport.
  HttpHandler h = [self](const Context& ctx, HttpRequest& req) -> HttpReply {
    auto c = self.lock();
    if (!c) throw TransportError("http client is closed");
    return c->Send(ctx, req);
  };
  // Walking backwards makes the first middleware the outermost: [A, B] gives A(B(send)). Null
  // entries are skipped.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it)
    if (*it) h = (*it)(std::move(h));
  client->chain_ = Recovery(std::move(h), serviceName);

  // The 10-second context bounds only the watch start. The guard calls cancel on every way out,
  // including when Watch throws.
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context::Background(), std::chrono::seconds(10));
  struct Cancel {
    kit::contextx::CancelFunc f;
    ~Cancel() { f(); }
  } on_exit{cancel};
  // Watch calls this once before returning, so nodes_ is filled before watcher_ is set. Later
  // calls come from the watch thread.
  auto watcher = r->Watch(ctx, serviceName, [self](const std::vector<ServiceInstance>& instances) {
    if (auto c = self.lock()) {
      auto nodes = NodesOf(instances, "http");
      std::lock_guard lock(c->mu_);
      // After Close, updates are dropped so nodes_ stays empty.
      if (!c->closed_) c->nodes_ = std::move(nodes);
    }
  });
  std::lock_guard lock(client->mu_);
  client->watcher_ = std::move(watcher);
  return client;
}

}  // namespace apiclient::conn

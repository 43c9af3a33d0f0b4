// The gRPC connection of the platform API client to one platform service, found by its registry
// name through etcd discovery.
//
//   auto conn = conn::CreateConn("core", cfg, registry, {conn::WithPerRPCCredentials(cred)});
//   conn::ServiceClient<::core::AppService> app(conn);
//   api::Response resp = app.Call(ctx, &::core::AppService::Stub::Get, req);   // throws RpcError
//
// A Conn follows the service's instances in the registry and keeps one channel per instance
// ("node"), checked with the standard health service. Each call picks one of the nodes that pass
// the node filter and are healthy, in turn. Its waiting rules:
//   - no instance registered: the call waits for one until its deadline (DEADLINE_EXCEEDED);
//   - instances registered but none passes the filter: the call fails at once (UNAVAILABLE,
//     "no available node");
//   - nodes pass the filter but none is healthy yet: the call waits while one is still
//     connecting, and fails at once (UNAVAILABLE) when every one of them has failed.
// Every unary call gets a deadline of Timeout seconds (0 means 60), or the caller's context's
// deadline when that is earlier; streams are bounded only by the caller's context. The caller's
// outgoing metadata (contextx::OutgoingMetadata) goes out with the call, and a context that ends
// cancels the call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "apiclient/conn/options.h"
#include "apiclient/conn/registry.h"
#include "apiclient/filter/filter.h"
#include "kit/contextx/context.h"
#include "kit/contextx/values.h"
#include "kit/logger/logger.h"

namespace apiclient::conn {

// "Unavailable", "DeadlineExceeded", ... as gRPC's Go runtime names the codes.
std::string_view CodeName(grpc::StatusCode code);
// "rpc error: code = Unavailable desc = no available node".
std::string StatusText(const grpc::Status& status);

// A failed gRPC call; what() is StatusText(status).
class RpcError : public std::runtime_error {
 public:
  explicit RpcError(grpc::Status status) : std::runtime_error(StatusText(status)), status_(std::move(status)) {}
  RpcError(grpc::StatusCode code, const std::string& message) : RpcError(grpc::Status(code, message)) {}
  const grpc::Status& status() const noexcept { return status_; }
  grpc::StatusCode code() const noexcept { return status_.error_code(); }

 private:
  grpc::Status status_;
};

// The request information of the call being placed, as per-call credentials see it.
struct RequestInfo {
  std::string Method;  // full method name: "/core.AppService/GetToken"
};
kit::contextx::Context WithRequestInfo(const kit::contextx::Context& parent, RequestInfo info);
// Null when ctx carries none.
const RequestInfo* RequestInfoFrom(const kit::contextx::Context& ctx);

// The failure of a call whose caller's context ended: CANCELLED "context canceled", or
// DEADLINE_EXCEEDED "context deadline exceeded".
RpcError ContextFailure(const kit::contextx::Context& ctx);

// Metadata added to every call of a connection. GetRequestMetadata runs on the task placing the
// call, with a context that carries the call's RequestInfo and the call's outgoing metadata and
// that ends with the caller's context, so that what it waits for (a token fetch) is bounded by
// the call; an exception from it fails the call before it is sent (UNAUTHENTICATED, with the
// error's text).
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  virtual kit::contextx::Metadata GetRequestMetadata(const kit::contextx::Context& ctx,
                                                     const std::vector<std::string>& uri) = 0;
  // Connections here are plain text: a credential that requires transport security is refused.
  virtual bool RequireTransportSecurity() const = 0;
  // Told when the server refused, as UNAUTHENTICATED, a call that carried md from this credential.
  virtual void Refused(const kit::contextx::Metadata& md) { (void)md; }
};

struct DialOptions {
  std::vector<std::shared_ptr<PerRPCCredentials>> credentials;
};
using DialOption = std::function<void(DialOptions&)>;
DialOption WithPerRPCCredentials(std::shared_ptr<PerRPCCredentials> cred);

// One instance of the service: its node and its channel, with the stubs made on that channel.
class NodeChannel {
 public:
  NodeChannel(filter::Node node, std::shared_ptr<grpc::Channel> channel)
      : node_(std::move(node)), channel_(std::move(channel)) {}
  const filter::Node& node() const noexcept { return node_; }
  const std::shared_ptr<grpc::Channel>& channel() const noexcept { return channel_; }

  // The stub of service Svc on this node's channel, made once.
  template <class Svc>
  std::shared_ptr<typename Svc::Stub> Stub() {
    std::lock_guard lock(mu_);
    auto& slot = stubs_[std::type_index(typeid(Svc))];
    if (!slot) slot = std::shared_ptr<typename Svc::Stub>(Svc::NewStub(channel_));
    return std::static_pointer_cast<typename Svc::Stub>(slot);
  }

 private:
  filter::Node node_;
  std::shared_ptr<grpc::Channel> channel_;
  std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> stubs_;
};

// The caller's context of every call in flight on a connection, for the work done inside a call
// on its caller's behalf (the per-call credentials), which gRPC hands only the call's
// ClientContext.
class CallerContexts {
 public:
  // Keeps a call's caller context while it lives; movable.
  class Hold {
   public:
    Hold() = default;
    Hold(std::shared_ptr<CallerContexts> owner, const grpc::ClientContext* call)
        : owner_(std::move(owner)), call_(call) {}
    Hold(Hold&& o) noexcept : owner_(std::move(o.owner_)), call_(o.call_) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        Release();
        owner_ = std::move(o.owner_);
        call_ = o.call_;
      }
      return *this;
    }
    ~Hold() { Release(); }

   private:
    void Release() {
      if (owner_) owner_->Erase(call_);
      owner_.reset();
    }
    std::shared_ptr<CallerContexts> owner_;
    const grpc::ClientContext* call_ = nullptr;
  };

  // The caller's context of call; Background for a call not placed through the connection.
  kit::contextx::Context Of(const grpc::ClientContext* call) const;

 private:
  friend class Conn;
  void Add(const grpc::ClientContext* call, kit::contextx::Context ctx);
  void Erase(const grpc::ClientContext* call);

  mutable std::mutex mu_;
  std::map<const grpc::ClientContext*, kit::contextx::Context> calls_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& ServiceName() const noexcept { return service_; }
  // The per-call time-out of unary calls.
  std::chrono::seconds Timeout() const noexcept { return timeout_; }

  // A client context for one call under ctx: the outgoing metadata, and the deadline (for a
  // unary call the earlier of ctx's and now + Timeout).
  std::unique_ptr<grpc::ClientContext> NewClientContext(const kit::contextx::Context& ctx, bool unary) const;
  // Makes ctx the caller context of call until the hold goes; it must go before call does.
  CallerContexts::Hold HoldCaller(const grpc::ClientContext* call, const kit::contextx::Context& ctx) const;

  // A node for one call by the waiting rules above, waiting at most until deadline (and ctx).
  // Throws RpcError.
  std::shared_ptr<NodeChannel> Pick(const kit::contextx::Context& ctx, std::chrono::system_clock::time_point deadline);

  // The nodes known now, in registry order.
  std::vector<filter::Node> Nodes() const;

  // Stops following the registry and drops every channel; later calls fail with CANCELLED.
  // Idempotent.
  void Close();
  bool Closed() const;

 private:
  friend std::shared_ptr<Conn> CreateConn(const std::string&, const Config&, const std::shared_ptr<Registry>&,
                                          const std::vector<DialOption>&);
  Conn(std::string service, const Config& cfg, DialOptions opts);
  void Update(const std::vector<ServiceInstance>& instances);
  std::shared_ptr<grpc::Channel> NewChannel(const std::string& address) const;

  std::string service_;
  std::chrono::seconds timeout_;
  filter::NodeFilter filter_;
  DialOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<std::shared_ptr<NodeChannel>> nodes_;
  uint64_t version_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> next_{0};
  std::unique_ptr<ServiceWatcher> watcher_;
  std::shared_ptr<CallerContexts> callers_ = std::make_shared<CallerContexts>();
};

// While it lives, a connection made on this thread (CreateConn) is bounded by ctx as well: work
// that makes a connection on its way, through a client that connects when first used (a token
// fetch), keeps its own bound and its stop. Scopes nest.
class DialBound {
 public:
  explicit DialBound(kit::contextx::Context ctx);
  ~DialBound();
  DialBound(const DialBound&) = delete;
  DialBound& operator=(const DialBound&) = delete;
  // The innermost bound of this thread; Background() when there is none.
  static kit::contextx::Context Current();

 private:
  kit::contextx::Context ctx_;
  const DialBound* outer_;
};

// Opens the connection to the service named serviceName: logs the settings (AK and SK masked),
// sets up the registry watch (within 10 seconds, and within the thread's DialBound) and returns without waiting for a server. The
// options are applied last. Throws the registry's error when the watch cannot be set up, and
// std::invalid_argument for a credential that requires transport security.
std::shared_ptr<Conn> CreateConn(const std::string& serviceName, const Config& cfg,
                                 const std::shared_ptr<Registry>& r, const std::vector<DialOption>& opts);

namespace detail {
void LogRecovered(const std::string& service, const char* what);
inline std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace detail

// The typed client of one gRPC service Svc of the schema, over the service's connection; what the
// sub-clients hand out. Safe for concurrent use.
template <class Svc>
class ServiceClient {
 public:
  using Stub = typename Svc::Stub;
  template <class Req, class Resp>
  using Method = grpc::Status (Stub::*)(grpc::ClientContext*, const Req&, Resp*);

  explicit ServiceClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  const std::shared_ptr<Conn>& conn() const noexcept { return conn_; }

  // One unary call; the status it ended with (never throws). An unexpected failure on the way is
  // answered as INTERNAL.
  template <class Req, class Resp>
  grpc::Status Invoke(const kit::contextx::Context& ctx, Method<Req, Resp> method, const Req& req, Resp* resp) const {
    try {
      auto cc = conn_->NewClientContext(ctx, true);
      auto caller = conn_->HoldCaller(cc.get(), ctx);
      auto node = conn_->Pick(ctx, cc->deadline());
      auto stub = node->template Stub<Svc>();
      auto cancel = ctx.OnDone([c = cc.get()] { c->TryCancel(); });
      return ((*stub).*method)(cc.get(), req, resp);
    } catch (const RpcError& e) {
      return e.status();
    } catch (const std::exception& e) {
      detail::LogRecovered(conn_->ServiceName(), e.what());
    } catch (...) {
      detail::LogRecovered(conn_->ServiceName(), "unknown exception");
    }
    return grpc::Status(grpc::StatusCode::INTERNAL, "unknown request error");
  }

  // As Invoke, returning the answer; a failed call throws RpcError.
  template <class Req, class Resp>
  Resp Call(const kit::contextx::Context& ctx, Method<Req, Resp> method, const Req& req) const {
    Resp resp;
    grpc::Status st = Invoke(ctx, method, req, &resp);
    if (!st.ok()) throw RpcError(std::move(st));
    return resp;
  }

  // A stream call in the making: open it on `stub` with `context` (e.g.
  // s.stub->Download(s.context.get(), req)). Keep the whole record while the stream runs; the
  // caller's context ending cancels it.
  struct Stream {
    std::unique_ptr<grpc::ClientContext> context;
    std::shared_ptr<Stub> stub;
    kit::contextx::Registration cancel;
    CallerContexts::Hold caller;  // last: released before the context goes
  };
  // Picks a node for a stream (bounded by ctx only). Throws RpcError.
  Stream OpenStream(const kit::contextx::Context& ctx) const {
    Stream s;
    s.context = conn_->NewClientContext(ctx, false);
    auto node = conn_->Pick(ctx, s.context->deadline());
    s.stub = node->template Stub<Svc>();
    s.cancel = ctx.OnDone([c = s.context.get()] { c->TryCancel(); });
    s.caller = conn_->HoldCaller(s.context.get(), ctx);
    return s;
  }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace apiclient::conn

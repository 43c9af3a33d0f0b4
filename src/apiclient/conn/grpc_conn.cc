/*
 * Implements the connection to one service: each registry instance becomes a NodeChannel whose
 * channel uses round-robin with health checks and, when credentials were given, a per-call
 * interceptor that adds their metadata. CreateConn builds the Conn and starts the registry watch,
 * whose callback feeds Update; Update swaps nodes_ under mu_, bumps version_ and wakes Pick. Pick
 * waits on changed_ for nodes, filters them, then rotates among READY channels. A call must
 * register its caller context through HoldCaller before it starts, because the interceptor looks
 * it up by ClientContext to bound token fetches.
 */
#include "apiclient/conn/grpc_conn.h"

#include <grpcpp/support/client_interceptor.h>

#include <algorithm>
#include <arpa/inet.h>

#include "kit/errors/format.h"

namespace apiclient::conn {
namespace {

using kit::contextx::Context;
using std::chrono::system_clock;
namespace gx = grpc::experimental;

// Only the address of this constant serves as the context-value key; its value is never read.
const int kRequestInfoKey = 0;

// Health checking of every node with the standard health service (empty service name).
constexpr const char* kServiceConfig =
    R"({"loadBalancingConfig":[{"round_robin":{}}],"healthCheckConfig":{"serviceName":""}})";

// Failed calls fail at once while every node is down; a node that comes back is tried again within
// this bound rather than after gRPC's default of two minutes.
constexpr int kMaxReconnectBackoffMs = 5000;

// The target of one node: numeric addresses directly, names through DNS.
std::string TargetOf(const std::string& address) {
  std::string host = address;
  if (auto colon = address.rfind(':'); colon != std::string::npos) host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return "ipv6:" + address;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return "ipv4:" + address;
  return "dns:///" + address;
}

// Puts the credentials' metadata on every call of a channel. A credential that fails makes the
// call fail before anything is sent: the interceptor takes the call over and answers it with
// UNAUTHENTICATED. A call refused as UNAUTHENTICATED is reported back to the credentials.
class CredentialInterceptor : public gx::Interceptor {
 public:
  // The references point into the factory's members, so they are valid only while the factory that
  // made this interceptor lives.
  CredentialInterceptor(gx::ClientRpcInfo* info, const std::vector<std::shared_ptr<PerRPCCredentials>>& creds,
                        const std::string& address, const CallerContexts& callers)
      : info_(info), creds_(creds), address_(address), callers_(callers) {}

  // gRPC calls this once per batch of hook points. After a failed credential the interceptor
  // hijacks the call, so every later batch comes back here with failed_ set and is answered
  // locally.
  void Intercept(gx::InterceptorBatchMethods* m) override {
    using H = gx::InterceptionHookPoints;
    if (failed_) {
      // The call is ours: nothing goes out, and it ends with the credential's failure.
      if (m->QueryInterceptionHookPoint(H::PRE_SEND_MESSAGE)) m->FailHijackedSendMessage();
      if (m->QueryInterceptionHookPoint(H::PRE_RECV_MESSAGE)) m->FailHijackedRecvMessage();
      if (m->QueryInterceptionHookPoint(H::PRE_RECV_STATUS)) *m->GetRecvStatus() = failure_;
      m->Proceed();
      return;
    }
    // Credentials run once, on the batch carrying the initial metadata. On failure the call is
    // hijacked instead of proceeding, so no byte reaches the server; a message in the same batch
    // is failed first.
    if (m->QueryInterceptionHookPoint(H::PRE_SEND_INITIAL_METADATA)) {
      if (!AddMetadata(m->GetSendInitialMetadata())) {
        failed_ = true;
        if (m->QueryInterceptionHookPoint(H::PRE_SEND_MESSAGE)) m->FailHijackedSendMessage();
        m->Hijack();
        return;
      }
    }
    // Only calls that actually carried credential metadata are reported. Exceptions from Refused
    // are swallowed so that the call still completes with its status.
    if (m->QueryInterceptionHookPoint(H::POST_RECV_STATUS) && !sent_.empty()) {
      const grpc::Status* st = m->GetRecvStatus();
      if (st && st->error_code() == grpc::StatusCode::UNAUTHENTICATED) {
        for (const auto& c : creds_) {
          try {
            c->Refused(sent_);
          } catch (...) {
          }
        }
      }
    }
    m->Proceed();
  }

 private:
  // Returns false and sets failure_ when any credential throws; metadata that earlier credentials
  // already wrote stays in md, but the call is hijacked anyway.
  bool AddMetadata(std::multimap<std::string, std::string>* md) {
    kit::contextx::Metadata outgoing;
    for (const auto& [k, v] : *md) outgoing.emplace(k, v);  // the first value of each key
    std::string method = info_->method() ? info_->method() : "";
    // Under the caller's context: a token fetch must not outlast the call it is for.
    Context caller = callers_.Of(info_->client_context());
    Context ctx = WithRequestInfo(kit::contextx::WithOutgoingMetadata(caller, outgoing), {method});
    std::string service = method.empty() ? method : method.substr(1, method.find('/', 1) - 1);
    std::vector<std::string> uri{"grpc://" + address_ + "/" + service};
    try {
      for (const auto& c : creds_) {
        for (auto& [k, v] : c->GetRequestMetadata(ctx, uri)) {
          // Keys are lowercased because gRPC rejects upper-case metadata keys.
          std::string key = detail::Lower(k);
          md->erase(key);  // what the credential supplies replaces the caller's (empty) entry
          md->emplace(key, v);
          sent_[key] = v;
        }
      }
      return true;
    } catch (const std::exception& e) {
      failure_ = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                              std::string("transport: per-RPC creds failed due to error: ") + e.what());
    } catch (...) {
      failure_ = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "transport: per-RPC creds failed");
    }
    // An empty sent_ keeps Refused from being called for a call that never went out.
    sent_.clear();
    return false;
  }

  gx::ClientRpcInfo* info_;
  const std::vector<std::shared_ptr<PerRPCCredentials>>& creds_;
  const std::string& address_;
  const CallerContexts& callers_;
  // Once true, every later hook point of the call is answered with failure_.
  bool failed_ = false;
  grpc::Status failure_;
  kit::contextx::Metadata sent_;
};

// Owns what the per-call interceptors reference. The shared CallerContexts outlives the Conn for
// as long as the channel keeps this factory.
class CredentialInterceptorFactory : public gx::ClientInterceptorFactoryInterface {
 public:
  CredentialInterceptorFactory(std::vector<std::shared_ptr<PerRPCCredentials>> creds, std::string address,
                               std::shared_ptr<const CallerContexts> callers)
      : creds_(std::move(creds)), address_(std::move(address)), callers_(std::move(callers)) {}
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override {
    // gRPC owns and deletes the returned interceptor when the call ends.
    return new CredentialInterceptor(info, creds_, address_, *callers_);
  }

 private:
  std::vector<std::shared_ptr<PerRPCCredentials>> creds_;
  std::string address_;
  std::shared_ptr<const CallerContexts> callers_;
};

}  // namespace

// Any ended context that was not canceled is reported as a deadline.
RpcError ContextFailure(const Context& ctx) {
  if (ctx.Err() == kit::contextx::ErrKind::kCanceled)
    return RpcError(grpc::StatusCode::CANCELLED, "context canceled");
  return RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
}

// A call without an entry gets Background, so its credential work is not bounded by any caller.
Context CallerContexts::Of(const grpc::ClientContext* call) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(call);
  return it == calls_.end() ? Context::Background() : it->second;
}

// insert_or_assign lets a new ClientContext at a reused address replace an entry left behind.
void CallerContexts::Add(const grpc::ClientContext* call, Context ctx) {
  std::lock_guard lock(mu_);
  calls_.insert_or_assign(call, std::move(ctx));
}

void CallerContexts::Erase(const grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  calls_.erase(call);
}

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Codes outside the gRPC enum are also reported as "Unknown".
    default: return "Unknown";
  }
}

std::string StatusText(const grpc::Status& status) {
  return "rpc error: code = " + std::string(CodeName(status.error_code())) + " desc = " + status.error_message();
}

Context WithRequestInfo(const Context& parent, RequestInfo info) {
  return kit::contextx::WithValue(parent, &kRequestInfoKey, std::move(info));
}

const RequestInfo* RequestInfoFrom(const Context& ctx) {
  return kit::contextx::ValueAs<RequestInfo>(ctx, &kRequestInfoKey);
}

// Null credentials are accepted here and dropped later by CreateConn.
DialOption WithPerRPCCredentials(std::shared_ptr<PerRPCCredentials> cred) {
  return [cred = std::move(cred)](DialOptions& o) { o.credentials.push_back(cred); };
}

namespace detail {
void LogRecovered(const std::string& service, const char* what) {
  kit::logger::Errorf("grpc client of %s: call failed unexpectedly: %s", service, what);
}
}  // namespace detail

// filter_ reads the member service_, not the moved-from parameter; this relies on service_ being
// declared before filter_.
Conn::Conn(std::string service, const Config& cfg, DialOptions opts)
    : service_(std::move(service)),
      timeout_(std::chrono::seconds(cfg.EffectiveTimeout())),
      filter_(filter::Metadata(FilterMap(cfg, service_))),
      opts_(std::move(opts)) {}

Conn::~Conn() { Close(); }

bool Conn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// The watcher and the channels are taken out under the lock but stopped and released after it, so
// Stop never runs while mu_, which Update also takes, is held. Bumping version_ and notifying wake
// the waiters in Pick, which then throw CANCELLED. A second call finds no watcher.
void Conn::Close() {
  std::unique_ptr<ServiceWatcher> watcher;
  std::vector<std::shared_ptr<NodeChannel>> nodes;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    watcher = std::move(watcher_);
    nodes.swap(nodes_);
    ++version_;
  }
  changed_.notify_all();
  if (watcher) watcher->Stop();
}

std::vector<filter::Node> Conn::Nodes() const {
  std::lock_guard lock(mu_);
  std::vector<filter::Node> out;
  for (const auto& n : nodes_) out.push_back(n->node());
  return out;
}

// Always plain text: CreateConn refuses credentials that need transport security.
std::shared_ptr<grpc::Channel> Conn::NewChannel(const std::string& address) const {
  grpc::ChannelArguments args;
  args.SetServiceConfigJSON(kServiceConfig);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> creators;
  if (!opts_.credentials.empty())
    creators.push_back(std::make_unique<CredentialInterceptorFactory>(opts_.credentials, address, callers_));
  return gx::CreateCustomChannelWithInterceptors(TargetOf(address), grpc::InsecureChannelCredentials(), args,
                                                 std::move(creators));
}

// A node at a known address keeps its NodeChannel (and stubs) when its metadata is unchanged. If
// the metadata changed, it gets a new NodeChannel that shares the old channel. A new address gets
// a new channel. Addresses absent from instances are dropped. Callbacks arriving after Close are
// ignored.
void Conn::Update(const std::vector<ServiceInstance>& instances) {
  auto nodes = NodesOf(instances, "grpc");
  std::vector<std::shared_ptr<NodeChannel>> next;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto& n : nodes) {
      auto same = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& c) { return c->node().Address == n.Address; });
      if (same != nodes_.end() && (*same)->node().Metadata == n.Metadata) {
        next.push_back(*same);
      } else if (same != nodes_.end()) {
        next.push_back(std::make_shared<NodeChannel>(std::move(n), (*same)->channel()));
      } else {
        auto address = n.Address;
        next.push_back(std::make_shared<NodeChannel>(std::move(n), NewChannel(address)));
      }
    }
    nodes_.swap(next);
    ++version_;
  }
  changed_.notify_all();
  kit::logger::Debugf("grpc nodes of %s: %d", service_, static_cast<int64_t>(nodes.size()));
}

// For example, with a 60 s timeout a unary call whose context ends in 10 s gets that 10 s
// deadline, and one whose context ends in 2 min gets now + 60 s. A stream keeps the context's
// deadline, or none.
std::unique_ptr<grpc::ClientContext> Conn::NewClientContext(const Context& ctx, bool unary) const {
  auto cc = std::make_unique<grpc::ClientContext>();
  for (const auto& [k, v] : kit::contextx::OutgoingMetadata(ctx)) cc->AddMetadata(detail::Lower(k), v);
  std::optional<system_clock::time_point> deadline = ctx.SystemDeadline();
  if (unary) {
    auto bound = system_clock::now() + timeout_;
    if (!deadline || bound < *deadline) deadline = bound;
  }
  if (deadline) cc->set_deadline(*deadline);
  return cc;
}

// Must run before the call starts, since the interceptor reads the entry while sending the initial
// metadata.
CallerContexts::Hold Conn::HoldCaller(const grpc::ClientContext* call, const Context& ctx) const {
  callers_->Add(call, ctx);
  return CallerContexts::Hold(callers_, call);
}

// Each pass waits for nodes, refilters only when version_ moved since the last snapshot, and then
// checks channel states. A READY candidate is returned; otherwise the pass waits at most 50 ms on
// a connecting one and loops.
std::shared_ptr<NodeChannel> Conn::Pick(const Context& ctx, system_clock::time_point deadline) {
  uint64_t seen = 0;
  bool have = false;
  std::vector<std::shared_ptr<NodeChannel>> candidates;
  auto token = ctx.StopToken();
  for (;;) {
    std::vector<std::shared_ptr<NodeChannel>> snapshot;
    bool fresh = false;
    {
      std::unique_lock lock(mu_);
      // No instance at all: wait for one to register.
      auto ready = [&] { return closed_ || !nodes_.empty(); };
      // A call without a deadline (a stream under a context without one) has the far future as
      // its deadline, which a timed wait cannot take.
      bool any = deadline >= system_clock::time_point::max() - std::chrono::hours(24)
                     ? changed_.wait(lock, token, ready)
                     : changed_.wait_until(lock, token, deadline, ready);
      // Closing wins over the caller's context, and both win over the wait's own time-out.
      if (closed_) throw RpcError(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
      if (ctx.Done()) throw ContextFailure(ctx);
      if (!any) throw RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
      if (!have || version_ != seen) {
        snapshot = nodes_;
        seen = version_;
        have = fresh = true;
      }
    }
    if (fresh) {
      std::vector<filter::Node> nodes;
      nodes.reserve(snapshot.size());
      for (const auto& c : snapshot) nodes.push_back(c->node());
      // The filter returns nodes by value; they are mapped back to their channels by address.
      auto kept = filter_(ctx, std::move(nodes));
      candidates.clear();
      for (const auto& k : kept) {
        auto it = std::find_if(snapshot.begin(), snapshot.end(), [&](const auto& c) { return c->node().Address == k.Address; });
        if (it != snapshot.end()) candidates.push_back(*it);
      }
      if (candidates.empty()) throw RpcError(grpc::StatusCode::UNAVAILABLE, "no available node");
    }
    std::vector<std::shared_ptr<NodeChannel>> ready;
    std::shared_ptr<NodeChannel> pending;
    grpc_connectivity_state pending_state = GRPC_CHANNEL_IDLE;
    for (const auto& c : candidates) {
      // Passing true asks an idle channel to start connecting.
      grpc_connectivity_state s = c->channel()->GetState(true);
      if (s == GRPC_CHANNEL_READY) {
        ready.push_back(c);
      } else if ((s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_CONNECTING) && !pending) {
        pending = c;
        pending_state = s;
      }
    }
    // next_ is shared by all calls, so consecutive calls rotate. For example, with two ready nodes
    // and next_ at 7, the call takes ready[1].
    if (!ready.empty()) return ready[next_.fetch_add(1, std::memory_order_relaxed) % ready.size()];
    // Every candidate is in TRANSIENT_FAILURE or SHUTDOWN, so waiting would not help.
    if (!pending) throw RpcError(grpc::StatusCode::UNAVAILABLE, "no healthy node of " + service_);
    auto now = system_clock::now();
    if (now >= deadline) throw RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
    // Waiting on a channel is what drives its connection forward; short slices notice a new node
    // or the caller's context ending.
    pending->channel()->WaitForStateChange(pending_state, std::min(deadline, now + std::chrono::milliseconds(50)));
    if (ctx.Done()) throw ContextFailure(ctx);
  }
}

namespace {
// A per-thread stack of DialBounds linked through outer_; scopes must end in reverse order on the
// thread that made them.
thread_local const DialBound* innermost = nullptr;
}  // namespace

DialBound::DialBound(Context ctx) : ctx_(std::move(ctx)), outer_(innermost) { innermost = this; }

DialBound::~DialBound() { innermost = outer_; }

Context DialBound::Current() { return innermost ? innermost->ctx_ : Context::Background(); }

// The Conn is created with new because its constructor is private to make_shared. The watch
// callback holds only a weak_ptr, so the registry never keeps the Conn alive.
std::shared_ptr<Conn> CreateConn(const std::string& serviceName, const Config& cfg, const std::shared_ptr<Registry>& r,
                                 const std::vector<DialOption>& opts) {
  Config effective = EffectiveConfig(cfg);
  kit::logger::Infof("grpc create conn,serviceName: %s config: %s", serviceName, Masked(effective));
  if (!r) throw std::invalid_argument("grpc: no service registry");
  DialOptions o;
  for (const auto& opt : opts)
    if (opt) opt(o);
  for (const auto& c : o.credentials)
    if (c && c->RequireTransportSecurity())
      throw std::invalid_argument("grpc: the credentials require transport security");
  std::erase(o.credentials, nullptr);
  std::shared_ptr<Conn> conn(new Conn(serviceName, effective, std::move(o)));
  std::weak_ptr<Conn> weak = conn;
  // The setup context is canceled when CreateConn returns or throws, including when Watch throws.
  auto [ctx, cancel] = kit::contextx::WithTimeout(DialBound::Current(), std::chrono::seconds(10));
  struct Cancel {
    kit::contextx::CancelFunc f;
    ~Cancel() { f(); }
  } on_exit{cancel};
  auto watcher = r->Watch(ctx, serviceName, [weak](const std::vector<ServiceInstance>& instances) {
    if (auto c = weak.lock()) c->Update(instances);
  });
  // Taken because Close reads watcher_ under mu_, and Update may already be running from the
  // watch.
  std::lock_guard lock(conn->mu_);
  conn->watcher_ = std::move(watcher);
  return conn;
}

}  // namespace apiclient::conn

/*
 * Holds one gRPC channel and one set of stubs per configured etcd member, and runs every unary
 * call through a fail-over loop. Conn is built first with channels only; Dial then waits for a
 * ready member and authenticates. After that, Unary picks members starting at current_, drives
 * their connection, attaches the token and deadline, and wires cancellation to both the caller's
 * context and life_ through CallGuard. The token is read under token_mu_ and renewed under
 * auth_mu_, so concurrent callers share one re-authentication. Close cancels life_, which ends
 * calls in flight and makes later calls fail with kClosed.
 */
#include "kit/etcd/detail/conn.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "kit/logger/logger.h"

namespace kit::etcd::detail {

namespace {

using namespace std::chrono_literals;

std::string ContextText(const contextx::Context& ctx) { return contextx::ErrText(ctx.Err()); }

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& address) {
  grpc::ChannelArguments args;
  // A restarted member must be found again within about a second, not after gRPC's default
  // back-off of up to two minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Pings find a member that vanished without closing its connections (a dead host); etcd
  // accepts pings every 5 seconds or less often.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  // Range answers may be large; etcd itself bounds what it sends.
  args.SetMaxReceiveMessageSize(-1);
  // Each member gets a channel of its own so that fail-over is ours to steer.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

std::string EndpointAddress(const std::string& configured) {
  std::string_view s = configured;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.substr(0, 8) == "https://") {
    throw Error(Error::Kind::kConfig, "etcd: endpoint " + std::string(s) + " needs TLS, which this client does not speak");
  }
  if (s.substr(0, 7) == "http://") s.remove_prefix(7);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || s.find('/') != std::string_view::npos) {
    throw Error(Error::Kind::kConfig, "etcd: invalid endpoint \"" + configured + "\" (want host:port)");
  }
  return std::string(s);
}

KeyValue ToKeyValue(const mvccpb::KeyValue& kv) {
  KeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

// Drops trailing 0xff bytes, then increments the last remaining byte: "/a" gives "/b" and "a\xff"
// gives "b". An empty or all-0xff prefix gives "\0", which etcd reads as every key from the start
// key on.
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    auto& c = reinterpret_cast<unsigned char&>(end.back());
    if (c < 0xff) {
      ++c;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

Conn::Conn(const Config& config)
    : dial_timeout_(config.DialTimeout), username_(config.Username), password_(config.Password) {
  for (const auto& e : config.Endpoints) {
    // Empty entries are skipped. Any other malformed entry throws from EndpointAddress, so
    // construction fails before any dial.
    if (e.empty()) continue;
    auto ep = std::make_unique<Endpoint>();
    ep->address = EndpointAddress(e);
    ep->channel = MakeChannel(ep->address);
    ep->kv = etcdserverpb::KV::NewStub(ep->channel);
    ep->watch = etcdserverpb::Watch::NewStub(ep->channel);
    ep->lease = etcdserverpb::Lease::NewStub(ep->channel);
    ep->auth = etcdserverpb::Auth::NewStub(ep->channel);
    endpoints_.push_back(std::move(ep));
  }
  if (endpoints_.empty()) throw Error(Error::Kind::kConfig, "etcd: no endpoints configured");
  // life_ is a cancellable child of Background. close_ cancels it, and both Closed() and every
  // CallGuard observe that.
  auto [life, close] = contextx::WithCancel(contextx::Context::Background());
  life_ = life;
  close_ = close;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (close_) close_();
}

std::string Conn::EndpointList() const {
  std::string out = "[";
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    if (i) out += ", ";
    out += endpoints_[i]->address;
  }
  return out + "]";
}

void Conn::Dial(const contextx::Context& ctx) {
  contextx::Context dctx = ctx;
  contextx::CancelFunc cancel;
  if (dial_timeout_ > 0) {
    auto r = contextx::WithTimeout(ctx, std::chrono::seconds(dial_timeout_));
    dctx = r.ctx;
    cancel = r.cancel;
  }
  // The guard runs the timeout's cancel on every exit, including the throws below, so the derived
  // context never outlives Dial.
  struct Cancel {
    contextx::CancelFunc& f;
    ~Cancel() {
      if (f) f();
    }
  } on_exit{cancel};

  bool connected = false;
  // Each pass polls every member with a 20 ms wait. The first member that becomes ready is made
  // current_, so the first calls start there.
  while (!connected) {
    for (std::size_t i = 0; i < endpoints_.size(); ++i) {
      auto& ch = *endpoints_[i]->channel;
      grpc_connectivity_state state = ch.GetState(true);
      if (state != GRPC_CHANNEL_READY) {
        // Waiting on the channel is what drives its connection attempt forward: without a call
        // in flight nothing else polls it.
        ch.WaitForStateChange(state, std::chrono::system_clock::now() + 20ms);
        state = ch.GetState(true);
      }
      if (state == GRPC_CHANNEL_READY) {
        current_ = i;
        connected = true;
        break;
      }
    }
    if (connected) break;
    if (Closed()) throw Error(Error::Kind::kClosed, "etcd: client closed while connecting to " + EndpointList());
    if (dctx.Done()) {
      std::string why = ContextText(dctx);
      // While the caller's context is still live, dctx can only have ended through the dial
      // timeout, so the timeout is named instead.
      if (!ctx.Done()) why = "dial timeout of " + std::to_string(dial_timeout_) + "s passed";
      throw Error(Error::Kind::kContext, "etcd: cannot connect to " + EndpointList() + ": " + why, 0,
                  dctx.Error());
    }
  }
  // Authentication uses dctx, so the dial timeout bounds it as well.
  if (HasUser()) Authenticate(dctx);
  logger::Infof("etcd connected to %s%s", EndpointList(), HasUser() ? " as user " + username_ : std::string());
}

void Conn::DriveConnect(Endpoint& ep, const contextx::Context& ctx) const {
  // Without a call in flight nothing polls a channel, so its connection attempts would crawl
  // (gRPC's backup poller runs every few seconds); waiting on its state drives them.
  auto until = std::chrono::system_clock::now() + 2s;
  // The wait is capped at 2 seconds or the context's deadline, whichever comes first.
  if (auto d = ctx.SystemDeadline(); d && *d < until) until = *d;
  bool attempted = false;
  while (!ctx.Done() && !Closed()) {
    grpc_connectivity_state state = ep.channel->GetState(true);
    if (state == GRPC_CHANNEL_READY || state == GRPC_CHANNEL_SHUTDOWN) return;
    // TRANSIENT_FAILURE ends the wait only after CONNECTING was seen in this call, so a failure
    // left over from an earlier attempt does not return at once.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && attempted) return;
    if (state == GRPC_CHANNEL_CONNECTING) attempted = true;
    auto now = std::chrono::system_clock::now();
    if (now >= until) return;
    // Short slices, so that a cancelled context is noticed.
    ep.channel->WaitForStateChange(state, std::min<std::chrono::system_clock::time_point>(until, now + 100ms));
  }
}

void Conn::Prepare(grpc::ClientContext& cc, const contextx::Context& ctx, const std::string& token) const {
  if (auto d = ctx.SystemDeadline()) cc.set_deadline(*d);
  // The token travels as the "token" metadata entry. Without a user it stays empty and nothing is
  // added.
  if (!token.empty()) cc.AddMetadata("token", token);
}

std::string Conn::Token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

void Conn::Authenticate(const contextx::Context& ctx) {
  etcdserverpb::AuthenticateRequest req;
  req.set_name(username_);
  req.set_password(password_);
  etcdserverpb::AuthenticateResponse resp;
  try {
    // The token is not sent, so an expired one cannot cause the authentication itself to be
    // refused.
    Unary(
        ctx, "authenticate",
        [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.auth->Authenticate(&cc, req, &resp); },
        /*with_token=*/false);
  } catch (const Error& e) {
    // Only a server refusal becomes kAuth. Unreachable members, a closed client or an ended
    // context keep their own kind.
    if (e.kind() != Error::Kind::kServer) throw;
    // The server's text names the user at most, never the password.
    throw Error(Error::Kind::kAuth, "etcd: authentication as user \"" + username_ + "\" failed: " + e.what(),
                e.grpc_code());
  }
  std::lock_guard lock(token_mu_);
  token_ = resp.token();
}

void Conn::RefreshToken(const contextx::Context& ctx, const std::string& stale) {
  std::lock_guard lock(auth_mu_);
  // If the token changed since the failing call read it, another thread has already authenticated.
  // For example, two calls fail with token T; the first obtains T2, and the second finds T2 here
  // and just retries.
  if (Token() != stale) return;
  logger::Infof("etcd token refused; authenticating again as user %s", username_);
  Authenticate(ctx);
}

bool Conn::IsTokenRefused(const std::string& message) {
  return message.find("invalid auth token") != std::string::npos ||
         message.find("revision of auth store is old") != std::string::npos;
}

bool Conn::IsTokenRefused(const grpc::Status& st) {
  // Both the status code and the message must match, so other UNAUTHENTICATED or INVALID_ARGUMENT
  // errors are not treated as token problems.
  return (st.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
          st.error_code() == grpc::StatusCode::INVALID_ARGUMENT) &&
         IsTokenRefused(st.error_message());
}

std::exception_ptr Conn::EndedError(const contextx::Context& ctx, const std::string& what) const {
  // Closing is checked first, so a call cut off by Close reports kClosed even when the caller's
  // context has also ended.
  if (Closed()) return std::make_exception_ptr(Error(Error::Kind::kClosed, "etcd " + what + ": client closed"));
  if (ctx.Done()) {
    return std::make_exception_ptr(Error(Error::Kind::kContext,
                                         "etcd " + what + " at " + EndpointList() + ": " + ContextText(ctx), 0,
                                         ctx.Error()));
  }
  return nullptr;
}

void Conn::Unary(const contextx::Context& ctx, const std::string& what,
                 const std::function<grpc::Status(Endpoint&, grpc::ClientContext&)>& fn, bool with_token) {
  const std::size_t n = endpoints_.size();
  // Example with three members and current_ at 2: the members are tried in the order 2, 0, 1.
  const std::size_t start = current_.load() % n;
  std::string failures;
  bool refreshed = false;
  // tried grows only for unreachable members. A token retry repeats the same member, and the
  // refreshed flag limits that to once per call.
  for (std::size_t tried = 0; tried < n;) {
    if (auto err = EndedError(ctx, what)) std::rethrow_exception(err);
    const std::size_t i = (start + tried) % n;
    Endpoint& ep = *endpoints_[i];
    const std::string token = with_token ? Token() : std::string();
    DriveConnect(ep, ctx);
    grpc::Status st;
    {
      // The ClientContext and its CallGuard live only for this attempt. Leaving the block
      // unregisters both cancellation callbacks before the status is examined.
      grpc::ClientContext cc;
      Prepare(cc, ctx, token);
      CallGuard guard(cc, ctx, life_);
      st = fn(ep, cc);
    }
    if (st.ok()) {
      current_ = i;
      return;
    }
    // This check comes before st is classified, so a deadline or cancellation of the caller
    // surfaces as kContext or kClosed rather than as a member failure.
    if (auto err = EndedError(ctx, what)) std::rethrow_exception(err);
    if (with_token && HasUser() && !refreshed && IsTokenRefused(st)) {
      refreshed = true;
      RefreshToken(ctx, token);
      continue;  // the same member again, with the new token
    }
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE ||
        st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      if (!failures.empty()) failures += "; ";
      failures += ep.address + ": " + st.error_message();
      ++tried;
      continue;
    }
    // Any other status came from a member that answered, and it is thrown at once with its gRPC
    // code.
    throw Error(Error::Kind::kServer, "etcd " + what + ": " + st.error_message(), st.error_code());
  }
  throw Error(Error::Kind::kUnavailable, "etcd " + what + ": no member of " + EndpointList() + " answers (" +
                                             failures + ")",
              static_cast<int>(grpc::StatusCode::UNAVAILABLE));
}

}  // namespace kit::etcd::detail

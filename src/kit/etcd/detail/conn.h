// Internal: the channels to the etcd members, the auth token, fail-over and the unary-call loop
// shared by the client, its watchers and its lease keepers.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "etcdserverpb/rpc.grpc.pb.h"
#include "kit/contextx/context.h"
#include "kit/etcd/config.h"
#include "kit/etcd/error.h"
#include "kit/etcd/types.h"

namespace kit::etcd::detail {

struct Endpoint {
  std::string address;  // host:port as configured (scheme removed)
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
};

// "host:port" from a configured endpoint; throws Error(kConfig) for what the client cannot use.
std::string EndpointAddress(const std::string& configured);

KeyValue ToKeyValue(const mvccpb::KeyValue& kv);

// The key that ends the range of every key with the given prefix ("\0" for the empty prefix:
// every key).
std::string PrefixEnd(const std::string& prefix);

class Conn {
 public:
  // Builds the channels (no connection yet); throws Error(kConfig) for unusable settings.
  explicit Conn(const Config& config);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Waits until one member accepts a connection (bounded by ctx and DialTimeout), then
  // authenticates when a user name is configured.
  void Dial(const contextx::Context& ctx);

  // Ends every call, watch and keep-alive made through this connection; idempotent.
  void Close();
  bool Closed() const { return life_.Done(); }
  // A context that ends with Close(): the parent of the watchers' and keepers' own contexts.
  const contextx::Context& Life() const { return life_; }

  std::size_t Size() const { return endpoints_.size(); }
  Endpoint& At(std::size_t i) { return *endpoints_[i]; }
  // The member that answered last; calls start there.
  std::size_t Current() const { return current_.load(); }
  void SetCurrent(std::size_t i) { current_.store(i); }

  // "[a:1, b:2]": the endpoints for error texts and logs.
  std::string EndpointList() const;

  // Prepares a call: deadline from ctx, the auth token. Cancellation is wired by CallGuard.
  void Prepare(grpc::ClientContext& cc, const contextx::Context& ctx, const std::string& token) const;

  // Lets the member's channel try to connect when it is not connected: a restarted member is
  // found again at once instead of after gRPC's reconnect back-off. Returns when the channel is
  // ready, when a connection attempt failed, or after a bound (at most ctx's deadline).
  void DriveConnect(Endpoint& ep, const contextx::Context& ctx) const;

  std::string Token() const;
  bool HasUser() const { return !username_.empty(); }
  // Authenticates again unless another thread replaced `stale` meanwhile. Throws Error(kAuth).
  void RefreshToken(const contextx::Context& ctx, const std::string& stale);

  // The server refused the token (expired, unknown after a restart, auth store changed).
  static bool IsTokenRefused(const grpc::Status& st);
  static bool IsTokenRefused(const std::string& message);

  // The error for a call that ended because ctx or the connection ended; nullptr when neither.
  std::exception_ptr EndedError(const contextx::Context& ctx, const std::string& what) const;

  // One call with fail-over: tries the members in turn from Current() while they are
  // unreachable, authenticates again once when the token is refused, and throws Error with the
  // endpoints named when no member answers. fn makes the call on the given member.
  void Unary(const contextx::Context& ctx, const std::string& what,
             const std::function<grpc::Status(Endpoint&, grpc::ClientContext&)>& fn, bool with_token = true);

 private:
  void Authenticate(const contextx::Context& ctx);

  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::atomic<std::size_t> current_{0};
  int64_t dial_timeout_ = 0;
  std::string username_;
  std::string password_;

  mutable std::mutex token_mu_;
  std::string token_;
  std::mutex auth_mu_;  // one authentication at a time

  contextx::Context life_;
  contextx::CancelFunc close_;
};

// Sends the read with fail-over (Conn::Unary) and converts its answer.
RangeResult ReadRange(Conn& conn, const contextx::Context& ctx, const etcdserverpb::RangeRequest& req);

// Cancels a gRPC call when either context ends (the caller's or the connection's). Make it after
// the ClientContext and before the call; it unregisters when it goes.
class CallGuard {
 public:
  CallGuard(grpc::ClientContext& cc, const contextx::Context& ctx, const contextx::Context& life)
      : a_(ctx.OnDone([&cc] { cc.TryCancel(); })), b_(life.OnDone([&cc] { cc.TryCancel(); })) {}

 private:
  contextx::Registration a_;
  contextx::Registration b_;
};

}  // namespace kit::etcd::detail

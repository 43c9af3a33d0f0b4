/*
 * Implements the client's reads, writes and lease calls as single etcd gRPC requests sent through
 * the shared Conn, whose Unary loop handles fail-over, token refresh and cancellation. Each method
 * fills a request message and passes Unary a lambda that makes the call on whichever member Unary
 * picks. It then converts the filled response. Connect dials before the Client exists. KeepAlive
 * grants a lease and hands a shared_ptr to this client, together with the Conn, to a LeaseKeeper.
 */
#include "kit/etcd/client.h"

#include "kit/etcd/detail/conn.h"
#include "kit/etcd/lease_keeper.h"
#include "kit/etcd/watch.h"

namespace kit::etcd {

// The lambda may run once per tried member. resp is read only after Unary returns without
// throwing, so it holds the answer of the member that succeeded. The revision comes from the
// response header: the store revision the read saw.
RangeResult detail::ReadRange(Conn& conn, const contextx::Context& ctx, const etcdserverpb::RangeRequest& req) {
  etcdserverpb::RangeResponse resp;
  conn.Unary(ctx, "range " + req.key(), [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.kv->Range(&cc, req, &resp);
  });
  RangeResult out;
  out.kvs.reserve(static_cast<std::size_t>(resp.kvs_size()));
  for (const auto& kv : resp.kvs()) out.kvs.push_back(ToKeyValue(kv));
  out.revision = resp.header().revision();
  out.more = resp.more();
  out.count = resp.count();
  return out;
}

std::shared_ptr<Client> Client::Connect(const contextx::Context& ctx, const Config& config) {
  auto conn = std::make_shared<detail::Conn>(config);
  conn->Dial(ctx);
  // The constructor is private, so the client is made here with new. Being owned by a shared_ptr
  // is what lets KeepAlive call shared_from_this.
  return std::shared_ptr<Client>(new Client(std::move(conn)));
}

Client::Client(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}

Client::~Client() { Close(); }

void Client::Close() { conn_->Close(); }

std::string Client::Endpoints() const { return conn_->EndpointList(); }

RangeResult Client::Range(const contextx::Context& ctx, const std::string& key, const RangeOptions& options) {
  etcdserverpb::RangeRequest req;
  req.set_key(key);
  // Without range_end the request names the single key. With it, the request covers every key in
  // [key, PrefixEnd(key)).
  if (options.prefix) req.set_range_end(detail::PrefixEnd(key));
  req.set_limit(options.limit);
  req.set_revision(options.revision);
  req.set_keys_only(options.keys_only);
  req.set_count_only(options.count_only);
  return detail::ReadRange(*conn_, ctx, req);
}

std::optional<KeyValue> Client::Get(const contextx::Context& ctx, const std::string& key) {
  // Default options name one exact key, so at most one record comes back.
  auto r = Range(ctx, key);
  if (r.kvs.empty()) return std::nullopt;
  return std::move(r.kvs.front());
}

RangeResult Client::GetPrefix(const contextx::Context& ctx, const std::string& prefix) {
  RangeOptions o;
  o.prefix = true;
  return Range(ctx, prefix, o);
}

int64_t Client::Put(const contextx::Context& ctx, const std::string& key, const std::string& value, int64_t lease) {
  etcdserverpb::PutRequest req;
  req.set_key(key);
  req.set_value(value);
  req.set_lease(lease);
  etcdserverpb::PutResponse resp;
  conn_->Unary(ctx, "put " + key, [&](detail::Endpoint& ep, grpc::ClientContext& cc) {
    return ep.kv->Put(&cc, req, &resp);
  });
  return resp.header().revision();
}

int64_t Client::Delete(const contextx::Context& ctx, const std::string& key) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(key);
  etcdserverpb::DeleteRangeResponse resp;
  conn_->Unary(ctx, "delete " + key, [&](detail::Endpoint& ep, grpc::ClientContext& cc) {
    return ep.kv->DeleteRange(&cc, req, &resp);
  });
  return resp.deleted();
}

int64_t Client::DeletePrefix(const contextx::Context& ctx, const std::string& prefix) {
  // An empty prefix would wipe the whole store: never what a caller of this means.
  if (prefix.empty()) throw Error(Error::Kind::kConfig, "etcd delete: empty prefix refused");
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(prefix);
  req.set_range_end(detail::PrefixEnd(prefix));
  etcdserverpb::DeleteRangeResponse resp;
  conn_->Unary(ctx, "delete prefix " + prefix, [&](detail::Endpoint& ep, grpc::ClientContext& cc) {
    return ep.kv->DeleteRange(&cc, req, &resp);
  });
  return resp.deleted();
}

Lease Client::Grant(const contextx::Context& ctx, int64_t ttl_seconds) {
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttl_seconds);
  etcdserverpb::LeaseGrantResponse resp;
  conn_->Unary(ctx, "lease grant", [&](detail::Endpoint& ep, grpc::ClientContext& cc) {
    return ep.lease->LeaseGrant(&cc, req, &resp);
  });
  // A grant can fail in the answer's error field while the gRPC status is OK.
  if (!resp.error().empty()) throw Error(Error::Kind::kServer, "etcd lease grant: " + resp.error());
  return Lease{resp.id(), resp.ttl()};
}

void Client::Revoke(const contextx::Context& ctx, int64_t lease) {
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(lease);
  etcdserverpb::LeaseRevokeResponse resp;
  try {
    conn_->Unary(ctx, "lease revoke", [&](detail::Endpoint& ep, grpc::ClientContext& cc) {
      return ep.lease->LeaseRevoke(&cc, req, &resp);
    });
  } catch (const Error& e) {
    // Only a server answer of NOT_FOUND is swallowed. Unavailability, context, closed and auth
    // errors still propagate.
    if (e.kind() == Error::Kind::kServer && e.grpc_code() == static_cast<int>(grpc::StatusCode::NOT_FOUND)) return;
    throw;
  }
}

int64_t Client::KeepAliveOnce(const contextx::Context& ctx, int64_t lease) {
  etcdserverpb::LeaseKeepAliveRequest req;
  req.set_id(lease);
  etcdserverpb::LeaseKeepAliveResponse resp;
  conn_->Unary(ctx, "lease keep-alive", [&](detail::Endpoint& ep, grpc::ClientContext& cc) {
    auto stream = ep.lease->LeaseKeepAlive(&cc);
    // Sends one request on the bidirectional stream: write it, close the sending side, then read
    // one answer.
    if (stream->Write(req) && stream->WritesDone() && stream->Read(&resp)) {
      // The server ends the stream once it has seen our end of writing.
      grpc::Status st = stream->Finish();
      return st.ok() || st.error_code() == grpc::StatusCode::CANCELLED ? grpc::Status::OK : st;
    }
    return stream->Finish();
  });
  // A lease the server no longer knows comes back with a TTL of 0 or below, which is reported as
  // 0.
  return resp.ttl() > 0 ? resp.ttl() : 0;
}

std::unique_ptr<LeaseKeeper> Client::KeepAlive(const contextx::Context& ctx, const KeepAliveOptions& options) {
  // The TTL is checked before the grant, so no lease is made for a bad setting.
  if (options.ttl <= 0) throw Error(Error::Kind::kConfig, "etcd keep-alive: the lease time to live must be above 0");
  Lease lease = Grant(ctx, options.ttl);
  return std::unique_ptr<LeaseKeeper>(new LeaseKeeper(shared_from_this(), conn_, options, lease));
}

}  // namespace kit::etcd

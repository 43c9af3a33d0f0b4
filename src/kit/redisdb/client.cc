/*
 * Implements the Redis client on top of a backend that sends command batches to one node or a
 * cluster. Each operation builds an Op, holding its wire commands and a finish step that fills a
 * result object. The Op either runs at once through ClientBase::Run or is queued in a Pipeliner.
 * Pipeliner::Exec sends all queued commands in one backend batch and hands each op its slice of
 * the outcomes. NewRedisDB picks the backend, derives pool settings from the options and returns
 * no client that cannot answer PING.
 */
#include "kit/redisdb/client.h"

#include <openssl/evp.h>

#include <thread>

#include "kit/errors/stack.h"
#include "kit/redisdb/cluster.h"
#include "kit/redisdb/log.h"
#include "kit/redisdb/ops.h"

namespace kit::redisdb {

using detail::Op;

const std::exception_ptr& Nil() {
  // Made once; IsNil compares by pointer identity, so only this shared pointer counts as nil, not
  // another NilError object.
  static const std::exception_ptr nil = std::make_exception_ptr(NilError());
  return nil;
}

bool IsNil(const std::exception_ptr& err) { return err && err == Nil(); }

std::string ErrorText(const std::exception_ptr& err) { return errors::Text(err); }

Script Script::Unlock() {
  Script s;
  s.src =
      "if redis.call(\"get\", KEYS[1]) == ARGV[1] then\n"
      "  return redis.call(\"del\", KEYS[1])\n"
      "else\n"
      "  return 0\n"
      "end\n";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest writes the 20-byte SHA-1 digest into md and its length into len.
  if (EVP_Digest(s.src.data(), s.src.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    throw Error("redis: cannot digest the unlock script");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Two lower-case hex digits per byte, high nibble first: byte 0xa3 gives "a3", so the digest
  // becomes 40 characters.
  for (unsigned i = 0; i < len; ++i) {
    s.sha1.push_back(kHex[md[i] >> 4]);
    s.sha1.push_back(kHex[md[i] & 0xf]);
  }
  return s;
}

// ---- pipeline ------------------------------------------------------------------------------------

struct Pipeliner::Queued {
  Op op;
  // The op's finish step writes through a raw pointer into this object, so the queue must own it
  // until Exec has run.
  std::shared_ptr<void> result;  // keeps the result alive for op.finish
  const std::exception_ptr* err;  // the result's error
};

Pipeliner::Pipeliner(std::shared_ptr<detail::Backend> backend, bool tx) : backend_(std::move(backend)), tx_(tx) {}
Pipeliner::Pipeliner(Pipeliner&&) noexcept = default;
Pipeliner& Pipeliner::operator=(Pipeliner&&) noexcept = default;
Pipeliner::~Pipeliner() = default;

template <class T>
std::shared_ptr<const Cmd<T>> Pipeliner::Queue(std::shared_ptr<Cmd<T>> out, Op op) {
  // err points into the Cmd held by out, and stays valid because the same object is kept as
  // result.
  queued_.push_back(Queued{std::move(op), out, &out->Err()});
  return out;
}

std::shared_ptr<const IntCmd> Pipeliner::Del(const std::vector<std::string>& keys) {
  auto c = std::make_shared<IntCmd>();
  return Queue(c, detail::DelOp(*backend_, keys, c.get()));
}
std::shared_ptr<const IntCmd> Pipeliner::Exists(const std::vector<std::string>& keys) {
  auto c = std::make_shared<IntCmd>();
  return Queue(c, detail::ExistsOp(*backend_, keys, c.get()));
}
std::shared_ptr<const StringCmd> Pipeliner::Get(const std::string& key) {
  auto c = std::make_shared<StringCmd>();
  return Queue(c, detail::GetOp(key, c.get()));
}
std::shared_ptr<const IntCmd> Pipeliner::HDel(const std::string& key, const std::vector<std::string>& fields) {
  auto c = std::make_shared<IntCmd>();
  return Queue(c, detail::HDelOp(key, fields, c.get()));
}
std::shared_ptr<const StringCmd> Pipeliner::HGet(const std::string& key, const std::string& field) {
  auto c = std::make_shared<StringCmd>();
  return Queue(c, detail::HGetOp(key, field, c.get()));
}
std::shared_ptr<const StringStringMapCmd> Pipeliner::HGetAll(const std::string& key) {
  auto c = std::make_shared<StringStringMapCmd>();
  return Queue(c, detail::HGetAllOp(key, c.get()));
}
std::shared_ptr<const SliceCmd> Pipeliner::HMGet(const std::string& key, const std::vector<std::string>& fields) {
  auto c = std::make_shared<SliceCmd>();
  return Queue(c, detail::HMGetOp(key, fields, c.get()));
}
std::shared_ptr<const BoolCmd> Pipeliner::HMSet(const std::string& key, const FieldValues& values) {
  auto c = std::make_shared<BoolCmd>();
  return Queue(c, detail::HMSetOp(key, values, c.get()));
}
std::shared_ptr<const IntCmd> Pipeliner::HSet(const std::string& key, const FieldValues& values) {
  auto c = std::make_shared<IntCmd>();
  return Queue(c, detail::HSetOp(key, values, c.get()));
}
std::shared_ptr<const BoolCmd> Pipeliner::HSetNX(const std::string& key, const std::string& field, const Arg& value) {
  auto c = std::make_shared<BoolCmd>();
  return Queue(c, detail::HSetNXOp(key, field, value, c.get()));
}
std::shared_ptr<const StatusCmd> Pipeliner::Set(const std::string& key, const Arg& value, Duration expiration) {
  auto c = std::make_shared<StatusCmd>();
  return Queue(c, detail::SetOp(key, value, expiration, c.get()));
}
std::shared_ptr<const BoolCmd> Pipeliner::SetNX(const std::string& key, const Arg& value, Duration expiration) {
  auto c = std::make_shared<BoolCmd>();
  return Queue(c, detail::SetNXOp(key, value, expiration, c.get()));
}

size_t Pipeliner::Len() const { return queued_.size(); }

void Pipeliner::Discard() { queued_.clear(); }

std::exception_ptr Pipeliner::Exec(const contextx::Context& ctx) {
  // Taking the queue first leaves the pipeliner empty even when Run throws; clear then settles the
  // moved-from vector's unspecified state.
  auto queued = std::move(queued_);
  queued_.clear();
  if (queued.empty()) return nullptr;
  std::vector<detail::Command> cmds;
  for (auto& q : queued) {
    // Moving commands out keeps each op's cmds vector at its size, which the slicing below relies
    // on.
    for (auto& c : q.op.cmds) cmds.push_back(std::move(c));
  }
  auto outcomes = backend_->Run(ctx, cmds, tx_);
  std::exception_ptr first;
  size_t at = 0;
  for (auto& q : queued) {
    const size_t n = q.op.cmds.size();
    // Outcomes come back in command order, so each op takes the next n: ops of 1 and 2 commands
    // get outcomes [0,1) and [1,3).
    std::span<detail::Outcome> part(outcomes.data() + at, n);
    q.op.finish(part);
    at += n;
    // Read after finish, which is what sets the error; the first failing op in queue order wins.
    if (!first && *q.err) first = *q.err;
  }
  return first;
}

// ---- client --------------------------------------------------------------------------------------

ClientBase::ClientBase(std::shared_ptr<detail::Backend> backend, Script script)
    : backend_(std::move(backend)), script_(std::move(script)) {}

void ClientBase::Run(const contextx::Context& ctx, Op op) {
  // Single operations never run as a transaction.
  auto outcomes = backend_->Run(ctx, op.cmds, false);
  op.finish(outcomes);
}

IntCmd ClientBase::Del(const contextx::Context& ctx, const std::vector<std::string>& keys) {
  // The result lives on this frame; Run finishes before the return, so the raw pointer given to
  // the op is still valid.
  IntCmd c;
  Run(ctx, detail::DelOp(*backend_, keys, &c));
  return c;
}
IntCmd ClientBase::Exists(const contextx::Context& ctx, const std::vector<std::string>& keys) {
  IntCmd c;
  Run(ctx, detail::ExistsOp(*backend_, keys, &c));
  return c;
}
StringCmd ClientBase::Get(const contextx::Context& ctx, const std::string& key) {
  StringCmd c;
  Run(ctx, detail::GetOp(key, &c));
  return c;
}
IntCmd ClientBase::HDel(const contextx::Context& ctx, const std::string& key, const std::vector<std::string>& fields) {
  IntCmd c;
  Run(ctx, detail::HDelOp(key, fields, &c));
  return c;
}
StringCmd ClientBase::HGet(const contextx::Context& ctx, const std::string& key, const std::string& field) {
  StringCmd c;
  Run(ctx, detail::HGetOp(key, field, &c));
  return c;
}
StringStringMapCmd ClientBase::HGetAll(const contextx::Context& ctx, const std::string& key) {
  StringStringMapCmd c;
  Run(ctx, detail::HGetAllOp(key, &c));
  return c;
}
SliceCmd ClientBase::HMGet(const contextx::Context& ctx, const std::string& key, const std::vector<std::string>& fields) {
  SliceCmd c;
  Run(ctx, detail::HMGetOp(key, fields, &c));
  return c;
}
BoolCmd ClientBase::HMSet(const contextx::Context& ctx, const std::string& key, const FieldValues& values) {
  BoolCmd c;
  Run(ctx, detail::HMSetOp(key, values, &c));
  return c;
}
IntCmd ClientBase::HSet(const contextx::Context& ctx, const std::string& key, const FieldValues& values) {
  IntCmd c;
  Run(ctx, detail::HSetOp(key, values, &c));
  return c;
}
BoolCmd ClientBase::HSetNX(const contextx::Context& ctx, const std::string& key, const std::string& field,
                           const Arg& value) {
  BoolCmd c;
  Run(ctx, detail::HSetNXOp(key, field, value, &c));
  return c;
}
StatusCmd ClientBase::Set(const contextx::Context& ctx, const std::string& key, const Arg& value, Duration expiration) {
  StatusCmd c;
  Run(ctx, detail::SetOp(key, value, expiration, &c));
  return c;
}
BoolCmd ClientBase::SetNX(const contextx::Context& ctx, const std::string& key, const Arg& value, Duration expiration) {
  BoolCmd c;
  Run(ctx, detail::SetNXOp(key, value, expiration, &c));
  return c;
}
StatusCmd ClientBase::Ping(const contextx::Context& ctx) {
  StatusCmd c;
  Run(ctx, detail::PingOp(&c));
  return c;
}

// Both share the client's backend, so a pipeline keeps the backend alive and reaches the same node
// or nodes.
Pipeliner ClientBase::Pipeline() { return Pipeliner(backend_, false); }
Pipeliner ClientBase::TxPipeline() { return Pipeliner(backend_, true); }

std::exception_ptr ClientBase::Unlock(const contextx::Context& ctx, const std::string& key,
                                      const std::string& randomValue) {
  ReplyCmd r;
  // EVALSHA with key count 1; key_pos 3 names the key among evalsha, sha1, "1", key for routing.
  Run(ctx, detail::DoOp({"evalsha", script_.sha1, "1", key, randomValue}, 3, &r));
  if (!r.Err()) return nullptr;
  // rfind from position 0 tests for a prefix; any error other than NOSCRIPT is returned as it is.
  if (ErrorText(r.Err()).rfind("NOSCRIPT", 0) != 0) return r.Err();
  ReplyCmd full;
  // EVAL sends the full source, so it works when the server does not know the digest; its error is
  // the final answer.
  Run(ctx, detail::DoOp({"eval", script_.src, "1", key, randomValue}, 3, &full));
  return full.Err();
}

std::unique_ptr<Tracker> ClientBase::Track(std::string prefix, Tracker::Sink& sink,
                                           const TrackerOptions& opts) const {
  // The tracker shares the backend, which keeps the backend alive while the tracker exists.
  return std::make_unique<Tracker>(backend_, std::move(prefix), sink, opts);
}

std::exception_ptr ClientBase::Close() {
  // The backend's Close returns false when already closed, which becomes the error.
  if (backend_->Close()) return nullptr;
  return std::make_exception_ptr(Error("redis: client is closed"));
}

namespace {

ConnOptions ConnOpts(const Options& o) {
  ConnOptions c;
  // Only the password and the time-outs are copied; each constructor sets the address.
  c.password = o.password;
  c.dial_timeout = o.dial_timeout;
  c.read_timeout = o.read_timeout;
  c.write_timeout = o.write_timeout;
  return c;
}

size_t PoolSize(const Options& o) {
  if (o.pool_size > 0) return static_cast<size_t>(o.pool_size);
  // hardware_concurrency may report 0, which is raised to 1. With pool_size 0 on 8 processors the
  // pool holds 10 × 8 = 80 connections per node; a negative pool_size also falls here.
  const auto cpus = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<size_t>(Options::kDefaultPoolSizePerCPU) * cpus;
}

Duration PoolTimeout(const Options& o) {
  // With the default options: a 10 s read time-out plus 1 s gives 11 s.
  return o.pool_timeout > Duration::zero() ? o.pool_timeout : o.read_timeout + std::chrono::seconds(1);
}

const std::vector<std::string>& RequireAddrs(const Options& o) {
  // An empty first address counts as no address, even if later ones are set.
  if (o.addrs.empty() || o.addrs.front().empty()) {
    throw Error("redis: no server address configured (Redis.Addrs is empty)");
  }
  return o.addrs;
}

}  // namespace

RedisClient::RedisClient(const Options& opts, Script script)
    : ClientBase(
          [&] {
            auto c = ConnOpts(opts);
            c.addr = RequireAddrs(opts).front();
            return std::make_shared<detail::SingleBackend>(std::move(c), PoolSize(opts), PoolTimeout(opts));
          }(),
          std::move(script)) {}

RedisClusterClient::RedisClusterClient(const Options& opts, Script script)
    : ClientBase(std::make_shared<detail::ClusterBackend>(RequireAddrs(opts), ConnOpts(opts), PoolSize(opts),
                                                          PoolTimeout(opts)),
                 std::move(script)) {}

// The constructor always installs a ClusterBackend, which makes the static_cast hold.
detail::ClusterBackend& RedisClusterClient::Cluster() { return static_cast<detail::ClusterBackend&>(*backend_); }

RedisDB NewRedisDB(const Options& opts, bool cluster) {
  // The script is digested once and handed to whichever client is built.
  auto script = Script::Unlock();
  std::shared_ptr<Client> client;
  if (cluster) {
    client = std::make_shared<RedisClusterClient>(opts, std::move(script));
  } else {
    client = std::make_shared<RedisClient>(opts, std::move(script));
  }
  // The lambda holds a shared_ptr copy, so the client outlives any caller that keeps only cleanup.
  auto cleanup = [client] {
    if (auto err = client->Close()) detail::LogCloseError(ErrorText(err));
  };
  // No deadline of its own: the client's fixed time-outs bound it.
  const auto ping = client->Ping(contextx::Context::Background());
  if (ping.Err()) {
    // Closed before throwing, since the caller never receives the client to close it.
    cleanup();
    throw Error("Redis客户端Ping错误: " + ErrorText(ping.Err()));
  }
  return RedisDB{std::move(client), std::move(cleanup)};
}

RedisDB NewRedisDB(const config::Redis& settings) {
  Options o;
  // Only addresses, password and pool size come from the settings; the time-outs keep their
  // defaults.
  o.addrs = settings.Addrs;
  o.password = settings.Password;
  o.pool_size = settings.PoolSize;
  return NewRedisDB(o, settings.IsCluster());
}

}  // namespace kit::redisdb

// The Redis client: one interface, `Client`, over a single node (`RedisClient`) or a cluster
// (`RedisClusterClient`), built from the `Redis` settings by `NewRedisDB`.
//
// One client serves all tasks at once: every command takes a connection from the pool (one pool
// per node for a cluster) for its duration. Every command operation takes the caller's Context
// first: the command gives up when the context is cancelled or reaches its deadline, and at the
// latest after the client's fixed time-outs (10 s to connect, 10 s to write, 10 s to read).
//
// A command returns its result (cmd.h): the reply value and an error, null on success. An absent
// key (Get) or hash field (HGet) gives the distinguished error Nil() ("redis: nil"):
//
//   auto v = cli.HGet(ctx, "p1:table", id);
//   if (v.Err() == redisdb::Nil()) { ...absent... } else if (v.Err()) { ...failure... }
//   else use(v.Val());
//
// The password goes to the server only; it is never part of a log line or an error text.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/config/config.h"
#include "kit/contextx/context.h"
#include "kit/redisdb/cmd.h"
#include "kit/redisdb/tracking.h"

namespace kit::redisdb {

namespace detail {
class Backend;
class ClusterBackend;
struct Op;
}  // namespace detail

using Duration = std::chrono::milliseconds;

// The values of HSet and HMSet: alternating field and value, or a map of field to value.
class FieldValues {
 public:
  FieldValues(std::initializer_list<Arg> alternating) : args_(alternating) {}  // NOLINT
  FieldValues(std::vector<Arg> alternating) : args_(std::move(alternating)) {}  // NOLINT
  template <class V>
  FieldValues(const std::map<std::string, V>& m) {  // NOLINT
    args_.reserve(m.size() * 2);
    for (const auto& [k, v] : m) {
      args_.emplace_back(k);
      args_.emplace_back(v);
    }
  }
  const std::vector<Arg>& Args() const { return args_; }

 private:
  std::vector<Arg> args_;
};

// Commands queued to be sent together in one batch by Exec (MULTI/EXEC around them for a
// transactional pipeline). Each queued command's result is filled by Exec. Not for concurrent use.
class Pipeliner {
 public:
  Pipeliner(Pipeliner&&) noexcept;
  Pipeliner& operator=(Pipeliner&&) noexcept;
  ~Pipeliner();

  std::shared_ptr<const IntCmd> Del(const std::vector<std::string>& keys);
  std::shared_ptr<const IntCmd> Exists(const std::vector<std::string>& keys);
  std::shared_ptr<const StringCmd> Get(const std::string& key);
  std::shared_ptr<const IntCmd> HDel(const std::string& key, const std::vector<std::string>& fields);
  std::shared_ptr<const StringCmd> HGet(const std::string& key, const std::string& field);
  std::shared_ptr<const StringStringMapCmd> HGetAll(const std::string& key);
  std::shared_ptr<const SliceCmd> HMGet(const std::string& key, const std::vector<std::string>& fields);
  std::shared_ptr<const BoolCmd> HMSet(const std::string& key, const FieldValues& values);
  std::shared_ptr<const IntCmd> HSet(const std::string& key, const FieldValues& values);
  std::shared_ptr<const BoolCmd> HSetNX(const std::string& key, const std::string& field, const Arg& value);
  std::shared_ptr<const StatusCmd> Set(const std::string& key, const Arg& value, Duration expiration);
  std::shared_ptr<const BoolCmd> SetNX(const std::string& key, const Arg& value, Duration expiration);

  // Number of queued commands.
  size_t Len() const;
  // Drops the queued commands.
  void Discard();
  // Sends the queued commands and fills their results; the queue is empty afterwards. Returns the
  // first command's error (Nil() included), null when every command succeeded.
  [[nodiscard]] std::exception_ptr Exec(const contextx::Context& ctx);

 private:
  friend class ClientBase;
  Pipeliner(std::shared_ptr<detail::Backend> backend, bool tx);
  template <class T>
  std::shared_ptr<const Cmd<T>> Queue(std::shared_ptr<Cmd<T>> out, detail::Op op);

  struct Queued;
  std::shared_ptr<detail::Backend> backend_;
  bool tx_;
  std::vector<Queued> queued_;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual IntCmd Del(const contextx::Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual IntCmd Exists(const contextx::Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual StringCmd Get(const contextx::Context& ctx, const std::string& key) = 0;
  virtual IntCmd HDel(const contextx::Context& ctx, const std::string& key,
                      const std::vector<std::string>& fields) = 0;
  virtual StringCmd HGet(const contextx::Context& ctx, const std::string& key,
                         const std::string& field) = 0;
  // An absent key gives an empty map and no error.
  virtual StringStringMapCmd HGetAll(const contextx::Context& ctx, const std::string& key) = 0;
  virtual SliceCmd HMGet(const contextx::Context& ctx, const std::string& key,
                         const std::vector<std::string>& fields) = 0;
  virtual BoolCmd HMSet(const contextx::Context& ctx, const std::string& key,
                        const FieldValues& values) = 0;
  // The number of fields newly added.
  virtual IntCmd HSet(const contextx::Context& ctx, const std::string& key,
                      const FieldValues& values) = 0;
  virtual BoolCmd HSetNX(const contextx::Context& ctx, const std::string& key,
                         const std::string& field, const Arg& value) = 0;
  virtual Pipeliner Pipeline() = 0;
  // expiration 0 (or below): no expiry.
  virtual StatusCmd Set(const contextx::Context& ctx, const std::string& key, const Arg& value,
                        Duration expiration) = 0;
  // True when the key was absent and is now set.
  virtual BoolCmd SetNX(const contextx::Context& ctx, const std::string& key, const Arg& value,
                        Duration expiration) = 0;
  virtual Pipeliner TxPipeline() = 0;
  // Deletes key only when it holds randomValue. Null both when it removed the key and when the
  // key held another value or was gone; the error only when the script run itself failed.
  [[nodiscard]] virtual std::exception_ptr Unlock(const contextx::Context& ctx, const std::string& key,
                                                  const std::string& randomValue) = 0;

  // PING (any node of a cluster).
  virtual StatusCmd Ping(const contextx::Context& ctx) = 0;
  // Closes every connection; later commands fail with "redis: client is closed". Closing twice
  // gives that error.
  [[nodiscard]] virtual std::exception_ptr Close() = 0;
};

// Settings of a client; NewRedisDB fills them from the `Redis` section.
struct Options {
  std::vector<std::string> addrs;  // the single-node client uses the first only
  std::string password;            // empty: none
  int64_t pool_size = 0;           // per node; 0: kDefaultPoolSizePerCPU per processor
  Duration dial_timeout = std::chrono::seconds(10);
  Duration read_timeout = std::chrono::seconds(10);
  Duration write_timeout = std::chrono::seconds(10);
  // How long a command waits for a free connection of a full pool: read_timeout + 1 s when 0.
  Duration pool_timeout = Duration::zero();

  static constexpr int64_t kDefaultPoolSizePerCPU = 10;
};

// The unlock script: made once per client, known to the server by its SHA-1 digest.
struct Script {
  std::string src;
  std::string sha1;  // lower-case hex
  static Script Unlock();
};

// The operations, once, over either backend.
class ClientBase : public Client {
 public:
  IntCmd Del(const contextx::Context& ctx, const std::vector<std::string>& keys) override;
  IntCmd Exists(const contextx::Context& ctx, const std::vector<std::string>& keys) override;
  StringCmd Get(const contextx::Context& ctx, const std::string& key) override;
  IntCmd HDel(const contextx::Context& ctx, const std::string& key,
              const std::vector<std::string>& fields) override;
  StringCmd HGet(const contextx::Context& ctx, const std::string& key, const std::string& field) override;
  StringStringMapCmd HGetAll(const contextx::Context& ctx, const std::string& key) override;
  SliceCmd HMGet(const contextx::Context& ctx, const std::string& key,
                 const std::vector<std::string>& fields) override;
  BoolCmd HMSet(const contextx::Context& ctx, const std::string& key, const FieldValues& values) override;
  IntCmd HSet(const contextx::Context& ctx, const std::string& key, const FieldValues& values) override;
  BoolCmd HSetNX(const contextx::Context& ctx, const std::string& key, const std::string& field,
                 const Arg& value) override;
  Pipeliner Pipeline() override;
  StatusCmd Set(const contextx::Context& ctx, const std::string& key, const Arg& value,
                Duration expiration) override;
  BoolCmd SetNX(const contextx::Context& ctx, const std::string& key, const Arg& value,
                Duration expiration) override;
  Pipeliner TxPipeline() override;
  std::exception_ptr Unlock(const contextx::Context& ctx, const std::string& key,
                            const std::string& randomValue) override;
  StatusCmd Ping(const contextx::Context& ctx) override;
  std::exception_ptr Close() override;

  const Script& UnlockScript() const { return script_; }

  // Server-assisted invalidation of the keys under prefix on this client's nodes (tracking.h).
  std::unique_ptr<Tracker> Track(std::string prefix, Tracker::Sink& sink, const TrackerOptions& opts = {}) const;

 protected:
  ClientBase(std::shared_ptr<detail::Backend> backend, Script script);
  std::shared_ptr<detail::Backend> backend_;

 private:
  void Run(const contextx::Context& ctx, detail::Op op);
  Script script_;
};

class RedisClient final : public ClientBase {
 public:
  // Throws Error when opts.addrs is empty.
  RedisClient(const Options& opts, Script script);
};

class RedisClusterClient final : public ClientBase {
 public:
  // Throws Error when opts.addrs is empty.
  RedisClusterClient(const Options& opts, Script script);
  // The routing layer (slot map, reload), for tests and diagnostics.
  detail::ClusterBackend& Cluster();
};

struct RedisDB {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;  // closes the client; a failed close is logged
};

// Builds the client from the `Redis` settings (Type "CLUSTER" in any letter case: the cluster
// client over all Addrs; else the single-node client on the first) and sends PING. Throws Error
// "Redis客户端Ping错误: <error>" when PING fails (the client is closed first), and Error for an
// empty Addrs.
RedisDB NewRedisDB(const config::Redis& settings);
RedisDB NewRedisDB(const Options& opts, bool cluster);

}  // namespace kit::redisdb

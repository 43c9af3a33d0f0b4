// The etcd v3 client: reads, writes, leases and watches over etcd's gRPC API.
//
//   auto cli = etcd::Client::Connect(ctx, cfg);          // waits for the first connection
//   auto docs = cli->GetPrefix(ctx, "/config/driver/");  // records in key order
//   auto keeper = cli->KeepAlive(ctx, {.ttl = 15});      // a lease renewed in the background
//   keeper->Put(ctx, "/microservices/driver/1", json);   // bound to it, re-put if it is lost
//   auto w = cli->Watch(ctx, "/microservices/", {.prefix = true}, on_change);
//
// Every blocking call takes the caller's Context first: its deadline becomes the call's gRPC
// deadline and its cancellation ends the call at once. A call tries the configured members in
// turn while they are unreachable, starting with the one that answered last; when none answers
// it throws Error (kind kUnavailable) naming the endpoints. With a user name configured, the
// client authenticates at connect time and again whenever the server refuses its token.
// The password is never logged and never part of an error text.
//
// A Client is safe to use from many threads. Close() (or the last reference going) ends every
// call, watch and lease keeper made through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/contextx/context.h"
#include "kit/etcd/config.h"
#include "kit/etcd/error.h"
#include "kit/etcd/types.h"

namespace kit::etcd {

namespace detail {
class Conn;
}
class Watcher;
class LeaseKeeper;

struct RangeOptions {
  bool prefix = false;    // every key that begins with the given key
  int64_t limit = 0;      // at most this many records; 0: all
  int64_t revision = 0;   // read the store as it was at this revision; 0: the newest
  bool keys_only = false;
  bool count_only = false;
};

struct WatchOptions {
  bool prefix = false;          // every key that begins with the given key
  int64_t start_revision = 0;   // first revision to deliver; 0: changes from now on
  bool prev_kv = false;         // deliver the record as it was before each change
  bool progress_notify = false; // let the server send empty answers that carry the revision
};

// Called on the watch's own thread, one answer after the other. It must not block for long; it
// may call Stop() of its own watcher. An exception it throws is logged and dropped.
using WatchCallback = std::function<void(const WatchResponse&)>;

struct KeepAliveOptions {
  int64_t ttl = 15;  // seconds
  // Consecutive failed attempts to get a lost lease back (grant and re-put) before the keeper
  // gives up; INT64_MAX: never give up.
  int64_t max_retry = 5;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connects: waits until one member accepts a connection (bounded by ctx and, when above 0,
  // DialTimeout), then authenticates when Username is set. Throws Error: kConfig for no or bad
  // endpoints, kContext when ctx or the dial time-out ends first, kAuth for refused credentials.
  static std::shared_ptr<Client> Connect(const contextx::Context& ctx, const Config& config);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The configured endpoints as host:port, for log lines.
  std::string Endpoints() const;

  RangeResult Range(const contextx::Context& ctx, const std::string& key, const RangeOptions& options = {});
  // The record of key, none when absent.
  std::optional<KeyValue> Get(const contextx::Context& ctx, const std::string& key);
  // Every record whose key begins with prefix, in key order ("" gives every key).
  RangeResult GetPrefix(const contextx::Context& ctx, const std::string& prefix);

  // Writes key; lease 0 binds it to none. Returns the store revision of the write.
  int64_t Put(const contextx::Context& ctx, const std::string& key, const std::string& value, int64_t lease = 0);
  // Removes key; returns how many records went (0 or 1).
  int64_t Delete(const contextx::Context& ctx, const std::string& key);
  // Removes every key that begins with prefix (refuses the empty prefix); returns the count.
  int64_t DeletePrefix(const contextx::Context& ctx, const std::string& prefix);

  Lease Grant(const contextx::Context& ctx, int64_t ttl_seconds);
  // Ends the lease and deletes its keys. A lease that no longer exists is no error.
  void Revoke(const contextx::Context& ctx, int64_t lease);
  // Renews the lease once; returns its new time to live in seconds, 0 when it no longer exists.
  int64_t KeepAliveOnce(const contextx::Context& ctx, int64_t lease);

  // Grants a lease and keeps it alive on a thread of its own (see lease_keeper.h).
  std::unique_ptr<LeaseKeeper> KeepAlive(const contextx::Context& ctx, const KeepAliveOptions& options = {});

  // Starts a watch and waits until the server has accepted it (bounded by ctx, which bounds only
  // this start). From then on the watch runs until its Watcher is stopped or destroyed, or the
  // client is closed; a broken stream is opened again, on another member when need be, and
  // goes on from the revision after the last one delivered. See watch.h. Throws Error when no
  // member answers the start (kUnavailable) or the server refuses the watch (kServer, e.g. no
  // permission). To follow a set of keys without a gap: read it with GetPrefix, then watch with
  // start_revision = the read's revision + 1.
  std::unique_ptr<Watcher> Watch(const contextx::Context& ctx, const std::string& key, const WatchOptions& options,
                                 WatchCallback callback);

  // Ends every call, watch and keeper of this client. Idempotent.
  void Close();

 private:
  explicit Client(std::shared_ptr<detail::Conn> conn);
  std::shared_ptr<detail::Conn> conn_;
};

}  // namespace kit::etcd

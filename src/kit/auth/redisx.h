// The store of revoked tokens in Redis: key Prefix + token, value "1", expiring with the token.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kit/auth/fifo_map.h"
#include "kit/auth/jwtauth.h"
#include "kit/redisdb/client.h"

namespace kit::auth::redisx {

class Store final : public jwtauth::Storer {
 public:
  Store(std::shared_ptr<redisdb::Client> cli, std::string prefix) : Cli(std::move(cli)), Prefix(std::move(prefix)) {}

  // SET prefix+token "1" with lifetime as expiry (0, or longer than a century: none). Throws the
  // client's error unchanged.
  void Set(const contextx::Context& ctx, const std::string& token, std::chrono::seconds lifetime) override;
  // EXISTS prefix+token > 0.
  bool Check(const contextx::Context& ctx, const std::string& token) override;
  // DEL prefix+token > 0.
  bool Delete(const contextx::Context& ctx, const std::string& token);

  std::shared_ptr<redisdb::Client> Cli;
  std::string Prefix;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<redisdb::Client> cli, std::string prefix);

// The same store with a local view of the tokens known not to be revoked, so that a check of a
// token seen before needs no round trip. The view is kept exact by the server's invalidation of
// the prefix (redisdb/tracking.h): a revocation written by anyone removes its entry, a local
// answer is given only while every invalidation link is up and has nothing unread, and the view
// is flushed whenever a link drops or comes back, or a batch of invalidations fails to apply; meanwhile checks go to Redis as Store's do.
// An entry is marked before its EXISTS is sent and kept only when no invalidation took the mark
// away in between. At most `capacity` entries; the oldest goes first.
class TrackedStore final : public jwtauth::Storer, private redisdb::Tracker::Sink {
 public:
  // Without tracking (a client that is not ours) every check goes to Redis.
  TrackedStore(std::shared_ptr<redisdb::Client> cli, std::string prefix, size_t capacity,
               const redisdb::TrackerOptions& opts = {});
  ~TrackedStore() override;

  void Set(const contextx::Context& ctx, const std::string& token, std::chrono::seconds lifetime) override;
  bool Check(const contextx::Context& ctx, const std::string& token) override;
  bool Delete(const contextx::Context& ctx, const std::string& token);

  struct Stats {
    size_t entries = 0;
    uint64_t local = 0;   // checks answered from the view
    uint64_t remote = 0;  // checks that went to Redis
    bool live = false;    // local answers possible now
  };
  Stats GetStats() const;

 private:
  struct Entry {
    uint64_t epoch = 0;
    uint64_t mark = 0;
    bool known = false;  // read as not revoked under epoch
  };

  void Invalidated(const std::vector<std::string>& keys) override;
  void Flushed() override;

  Store store_;
  const size_t capacity_;

  detail::ShardedFifoMap<Entry> entries_;
  std::atomic<uint64_t> marks_{0};
  std::atomic<uint64_t> local_{0}, remote_{0};

  // Last: its thread calls the members above, so it stops first.
  std::unique_ptr<redisdb::Tracker> tracker_;
};

std::shared_ptr<TrackedStore> NewTrackedStore(std::shared_ptr<redisdb::Client> cli, std::string prefix,
                                              size_t capacity, const redisdb::TrackerOptions& opts = {});

}  // namespace kit::auth::redisx

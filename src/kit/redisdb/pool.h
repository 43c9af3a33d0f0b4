// A pool of connections to one Redis node.
//
// A connection is taken for the duration of one command (or one batch) and given back; a broken
// one is dropped. At most `size` connections exist at once; a caller that finds them all busy
// waits until one is given back, its context ends, or the pool time-out passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/redisdb/conn.h"

namespace kit::redisdb {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && conn_) pool_->Put(std::move(conn_));
    }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
  };

  static std::shared_ptr<Pool> Make(ConnOptions opts, size_t size,
                                    std::chrono::milliseconds wait_timeout);

  // Throws NetError/ServerError from dialling, Error "redis: connection pool timeout", Error
  // "redis: client is closed", or the context's error.
  Lease Get(const contextx::Context& ctx);

  // Closes the idle connections now and every leased one when it comes back. Returns false when
  // the pool was closed already.
  bool Close();
  // Closes as Close() does, for a node that is no longer used: a later Get throws a NetError
  // marked not sent, so that its caller can route the command again.
  bool Retire();

  bool Closed();

  const std::string& Addr() const { return opts_.addr; }
  const ConnOptions& Options() const { return opts_; }

 private:
  Pool(ConnOptions opts, size_t size, std::chrono::milliseconds wait_timeout)
      : opts_(std::move(opts)), size_(size), wait_timeout_(wait_timeout) {}
  void Put(std::unique_ptr<Conn> conn);
  bool Shut(bool retired);

  const ConnOptions opts_;
  const size_t size_;
  const std::chrono::milliseconds wait_timeout_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;  // idle + leased + being dialled
  bool closed_ = false;
  bool retired_ = false;
};

}  // namespace kit::redisdb

#include "store/gormdb/db.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <string_view>
#include <vector>

#include "kit/contextx/wait.h"
#include "kit/errors/errors.h"
#include "kit/errors/stack.h"
#include "kit/logger/logger.h"
#include "kit/util/timex/time.h"

namespace gormdb {

using kit::contextx::Context;
using Clock = std::chrono::steady_clock;

// ---- statement log -------------------------------------------------------------------------------

namespace {

// Queued for standard output's writer: a caller holding a connection never waits for the stream.
void WriteStdout(std::string_view line) { kit::logger::Print(kit::logger::Stream::kStdout, line); }

std::string Millis(Clock::duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fms", ms);
  return buf;
}

}  // namespace

StatementLog::StatementLog(LogLevel level, StatementWriter writer)
    : level_(level), writer_(writer ? std::move(writer) : StatementWriter(WriteStdout)) {}

void StatementLog::Trace(std::string_view sql, Clock::duration elapsed, std::int64_t rows,
                         const std::exception_ptr& err) const {
  const int level = static_cast<int>(level_);
  const bool slow = elapsed >= kSlowThreshold;
  if (level < static_cast<int>(LogLevel::kInfo) && !(err && level >= static_cast<int>(LogLevel::kError)) &&
      !(!err && slow && level >= static_cast<int>(LogLevel::kWarn)))
    return;  // nothing to write: spare the formatting
  std::string rows_text = err ? "-" : std::to_string(rows);
  std::string head = kit::timex::Time::Now().Format("2006/01/02 15:04:05");
  std::string tail = " [" + Millis(elapsed) + "] [rows:" + rows_text + "] " + std::string(sql);
  if (err && level >= static_cast<int>(LogLevel::kError)) {
    writer_(head + " error: " + kit::errors::Text(err) + tail);
  } else if (!err && elapsed >= kSlowThreshold && level >= static_cast<int>(LogLevel::kWarn)) {
    writer_(head + " SLOW SQL >= 200ms" + tail);
  } else if (level >= static_cast<int>(LogLevel::kInfo)) {
    writer_(head + tail);
  }
}

// ---- pool ------------------------------------------------------------------------------------------

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Connector connect) : connect_(std::move(connect)) {}

  struct Entry {
    std::unique_ptr<driver::Connection> conn;
    Clock::time_point created;
    bool discard = false;  // closed when it comes back (its rollback failed)
  };

  Entry Acquire(const Context& ctx) {
    std::vector<Entry> expired;  // closed outside the lock
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) ThrowClosed();
      while (!idle_.empty()) {
        Entry e = std::move(idle_.back());
        idle_.pop_back();
        if (Expired(e) || !Reusable(*e.conn)) {
          --open_;
          expired.push_back(std::move(e));
          continue;
        }
        ++in_use_;
        busy_.push_back(e.conn.get());
        return e;
      }
      if (max_open_ <= 0 || open_ < max_open_) break;
      if (!kit::contextx::Wait(ctx, cv_, lock, [&] { return closed_ || !idle_.empty() || open_ < max_open_; })) {
        std::rethrow_exception(ctx.Error());
      }
    }
    ++open_;
    ++in_use_;
    ++opened_;
    lock.unlock();
    expired.clear();
    Entry e;
    try {
      e = Entry{connect_(ctx), Clock::now()};
    } catch (...) {
      lock.lock();
      --open_;
      --in_use_;
      cv_.notify_all();
      throw;
    }
    lock.lock();
    if (closed_) {
      // Closed meanwhile: the close did not see this connection, so it is not handed out.
      --open_;
      --in_use_;
      cv_.notify_all();
      lock.unlock();
      e.conn.reset();
      ThrowClosed();
    }
    busy_.push_back(e.conn.get());
    return e;
  }

  void Release(Entry e) {
    std::unique_lock lock(mu_);
    --in_use_;
    if (auto it = std::find(busy_.begin(), busy_.end(), e.conn.get()); it != busy_.end()) busy_.erase(it);
    if (closed_ || e.discard || !Reusable(*e.conn) || Expired(e) || max_idle_ <= 0 ||
        static_cast<std::int64_t>(idle_.size()) >= max_idle_) {
      --open_;
      cv_.notify_all();
      lock.unlock();
      e.conn.reset();
      return;
    }
    idle_.push_back(std::move(e));
    cv_.notify_all();
  }

  void SetMaxIdle(std::int64_t n) {
    std::vector<Entry> drop;
    std::lock_guard lock(mu_);
    max_idle_ = n;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    Trim(drop);
  }
  void SetMaxOpen(std::int64_t n) {
    std::vector<Entry> drop;
    std::lock_guard lock(mu_);
    max_open_ = n;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    Trim(drop);
    cv_.notify_all();
  }
  void SetLifetime(std::chrono::seconds d) {
    std::vector<Entry> drop;
    std::lock_guard lock(mu_);
    lifetime_ = d;
    Trim(drop);
  }

  PoolStats Stats() const {
    std::lock_guard lock(mu_);
    return PoolStats{open_, in_use_, static_cast<std::int64_t>(idle_.size()), opened_};
  }

  bool Close(Clock::duration wait) {
    std::deque<Entry> drop;
    std::unique_lock lock(mu_);
    closed_ = true;
    open_ -= static_cast<std::int64_t>(idle_.size());
    drop.swap(idle_);
    cv_.notify_all();
    // Under the lock: a connection leaves busy_ before it is closed.
    for (driver::Connection* c : busy_) c->Interrupt();
    const bool none = cv_.wait_for(lock, wait, [&] { return busy_.empty(); });
    lock.unlock();
    drop.clear();
    return none;
  }

 private:
  static std::exception_ptr ClosedError() {
    static const std::exception_ptr e = kit::errors::New("sql: database is closed");
    return e;
  }
  [[noreturn]] static void ThrowClosed() { std::rethrow_exception(ClosedError()); }

  // A connection that is lost, interrupted or still inside a transaction (one whose rollback
  // did not happen) is closed, which ends its transaction at the database, never handed out.
  static bool Reusable(const driver::Connection& c) { return !c.Broken() && !c.InTransaction(); }

  bool Expired(const Entry& e) const {
    return lifetime_.count() > 0 && Clock::now() - e.created >= lifetime_;
  }
  // Drops idle connections beyond the limits; called with mu_ held, closed by the caller's
  // vector after the lock is released (the vector is declared before the lock).
  void Trim(std::vector<Entry>& drop) {
    while (!idle_.empty() &&
           (max_idle_ <= 0 || static_cast<std::int64_t>(idle_.size()) > max_idle_ || Expired(idle_.front()))) {
      drop.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
  }

  Connector connect_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Entry> idle_;
  std::vector<driver::Connection*> busy_;  // the connections in use
  std::int64_t open_ = 0;
  std::int64_t in_use_ = 0;
  std::int64_t opened_ = 0;
  std::int64_t max_idle_ = 2;
  std::int64_t max_open_ = 0;
  std::chrono::seconds lifetime_{0};
  bool closed_ = false;
};

// A connection taken from the pool, given back when dropped.
struct Tx::Lease {
  std::shared_ptr<Pool> pool;
  Pool::Entry entry;
  Lease(std::shared_ptr<Pool> p, const Context& ctx) : pool(std::move(p)), entry(pool->Acquire(ctx)) {}
  ~Lease() { pool->Release(std::move(entry)); }
  driver::Connection& conn() { return *entry.conn; }
};

namespace {

driver::Result Traced(const StatementLog& log, std::string_view sql,
                      const std::function<driver::Result()>& run) {
  auto start = Clock::now();
  try {
    driver::Result r = run();
    log.Trace(sql, Clock::now() - start, r.rows_affected != 0 ? r.rows_affected : static_cast<std::int64_t>(r.rows.size()), nullptr);
    return r;
  } catch (...) {
    log.Trace(sql, Clock::now() - start, 0, std::current_exception());
    throw;
  }
}

}  // namespace

// ---- failure classes -----------------------------------------------------------------------------

const driver::DriverError* DatabaseError(const std::exception_ptr& err) {
  std::exception_ptr at = err;
  if (auto rec = kit::errors::UnWrapResponse(at); rec && rec->Cause()) at = rec->Cause();
  for (int depth = 0; at && depth < 8; ++depth) {
    const std::exception* e = kit::errors::Peek(at);
    if (e == nullptr) return nullptr;
    if (auto* d = dynamic_cast<const driver::DriverError*>(e)) return d;
    auto* w = dynamic_cast<const kit::errors::Wrapper*>(e);
    if (w == nullptr) return nullptr;
    at = w->Unwrap();
  }
  return nullptr;
}

bool IsRollbackVictim(const std::exception_ptr& err) {
  const driver::DriverError* d = DatabaseError(err);
  if (d == nullptr) return false;
  // MySQL's own number only: a SIGNAL of state 40001 rolls back nothing there.
  if (d->Code() != 0) return d->Code() == 1213;
  return d->SQLState() == "40P01" || d->SQLState() == "40001";
}

bool IsDuplicateKey(const std::exception_ptr& err) {
  const driver::DriverError* d = DatabaseError(err);
  if (d == nullptr) return false;
  return d->SQLState() == "23505" || d->Code() == 1062 || d->Code() == 2067 || d->Code() == 1555;
}

bool IsUnreachable(const std::exception_ptr& err) {
  const driver::DriverError* d = DatabaseError(err);
  if (d == nullptr || dynamic_cast<const driver::OutcomeUnknown*>(d) != nullptr) return false;
  const std::string_view text = d->what();
  // Every driver's failure to open a connection (MySQL's is told by its number below).
  if (text.starts_with("cannot connect to the database: ")) return true;
  if (d->Code() != 0) {
    // MySQL's numbers come with a SQL state; SQLite's codes come without one.
    if (d->SQLState().empty()) return false;
    switch (d->Code()) {
      case 2002: case 2003: case 2006: case 2013: case 2055: case 1053: case 1927: return true;
      default: return false;
    }
  }
  const std::string& state = d->SQLState();
  if (!state.empty()) return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
  // libpq's own texts for a connection that went away under a statement.
  for (std::string_view lost : {"server closed the connection unexpectedly", "no connection to the server",
                                "could not receive data from server", "could not send data to server",
                                "terminating connection"})
    if (text.find(lost) != std::string_view::npos) return true;
  return false;
}

// ---- DB ----------------------------------------------------------------------------------------------

DB::DB(driver::Dialect dialect, Connector connect, StatementLog log)
    : DB(dialect, std::make_shared<Pool>(std::move(connect)), std::move(log)) {}

DB::DB(driver::Dialect dialect, std::shared_ptr<Pool> pool, StatementLog log)
    : dialect_(dialect), pool_(std::move(pool)), log_(std::move(log)) {}

DB::~DB() = default;

std::shared_ptr<DB> DB::WithLogLevel(LogLevel level) const {
  return std::shared_ptr<DB>(new DB(dialect_, pool_, log_.WithLevel(level)));
}

driver::Result DB::Exec(const Context& ctx, std::string_view sql, std::span<const driver::Value> args) {
  return Traced(log_, sql, [&] {
    Tx::Lease lease(pool_, ctx);
    return lease.conn().Exec(ctx, sql, args);
  });
}

void DB::Ping(const Context& ctx) {
  Tx::Lease lease(pool_, ctx);
  lease.conn().Ping(ctx);
}

std::unique_ptr<Tx> DB::Begin(const Context& ctx) {
  auto lease = std::make_unique<Tx::Lease>(pool_, ctx);
  Traced(log_, "BEGIN", [&] {
    lease->conn().Begin(ctx);
    return driver::Result{};
  });
  return std::unique_ptr<Tx>(new Tx(*this, std::move(lease)));
}

void DB::Transaction(const Context& ctx, const std::function<void(Tx&)>& fn) {
  for (int attempt = 1;; ++attempt) {
    try {
      std::unique_ptr<Tx> tx = Begin(ctx);
      try {
        fn(*tx);
      } catch (...) {
        try {
          tx->Rollback(ctx);
        } catch (...) {
          // the callback's failure is the one to report
        }
        throw;
      }
      tx->Commit(ctx);
      return;
    } catch (...) {
      if (attempt >= kVictimAttempts || !IsRollbackVictim(std::current_exception())) throw;
      // The winner of the conflict usually ends within moments; a pause that grows keeps two
      // victims from meeting again at once.
      if (!kit::contextx::SleepFor(ctx, std::chrono::milliseconds(5 * attempt))) throw;
    }
  }
}

void DB::InOneTransaction(const Context& ctx, const std::function<void(Executor&)>& fn) {
  Transaction(ctx, [&](Tx& tx) { fn(tx); });
}

void DB::SetMaxIdleConns(std::int64_t n) { pool_->SetMaxIdle(n); }
void DB::SetMaxOpenConns(std::int64_t n) { pool_->SetMaxOpen(n); }
void DB::SetConnMaxLifetime(std::chrono::seconds d) { pool_->SetLifetime(d); }
PoolStats DB::Stats() const { return pool_->Stats(); }
bool DB::Close(Clock::duration wait) { return pool_->Close(wait); }

// ---- Tx ----------------------------------------------------------------------------------------------

Tx::Tx(const DB& db, std::unique_ptr<Lease> lease)
    : dialect_(db.dialect_), log_(db.log_), lease_(std::move(lease)) {}

Tx::~Tx() {
  if (done_) return;
  try {
    RollbackNow();
  } catch (...) {
    // A failed rollback leaves the connection unusable; the driver marks it so.
  }
}

// ROLLBACK under a context of its own: the caller's may be what ended the transaction. A lost
// connection, or one whose rollback fails, is closed by the pool, which ends its transaction.
void Tx::RollbackNow() {
  driver::Connection& c = lease_->conn();
  if (c.Broken()) return;
  auto cleanup = driver::CleanupContext();
  try {
    Traced(log_, "ROLLBACK", [&] {
      c.Rollback(cleanup.ctx);
      return driver::Result{};
    });
  } catch (...) {
    lease_->entry.discard = true;
    throw;
  }
}

driver::Dialect Tx::dialect() const { return dialect_; }

driver::Result Tx::Exec(const Context& ctx, std::string_view sql, std::span<const driver::Value> args) {
  if (done_) std::rethrow_exception(kit::errors::New("sql: transaction has already been committed or rolled back"));
  return Traced(log_, sql, [&] { return lease_->conn().Exec(ctx, sql, args); });
}

void Tx::Commit(const Context& ctx) {
  if (done_) std::rethrow_exception(kit::errors::New("sql: transaction has already been committed or rolled back"));
  done_ = true;
  try {
    Traced(log_, "COMMIT", [&] {
      lease_->conn().Commit(ctx);
      return driver::Result{};
    });
  } catch (...) {
    // Not committed: nothing of the transaction stays open on the connection.
    if (lease_->conn().InTransaction()) {
      try {
        RollbackNow();
      } catch (...) {
      }
    }
    throw;
  }
}

void Tx::Rollback(const Context& /*ctx*/) {
  if (done_) std::rethrow_exception(kit::errors::New("sql: transaction has already been committed or rolled back"));
  done_ = true;
  RollbackNow();
}

}  // namespace gormdb

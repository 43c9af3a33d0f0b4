// The store's database handle: a connection pool over one driver, the statement log, and
// transactions. Statements use "?" placeholders in every dialect and always bind their values.
//
//   driver::Result r = db->Exec(ctx, "SELECT id FROM t WHERE name = ?", {driver::Value{name}});
//   db->Transaction(ctx, [&](Tx& tx) { tx.Exec(ctx, "UPDATE ..."); });
//
// Every call is bounded by the caller's Context: waiting for a free connection, connecting and
// running the statement (a running statement is stopped at the server when the context ends,
// and its connection dropped driver::kStatementGrace later if no answer came; driver.h).
// Failures are thrown as they come: driver::DriverError from the database (driver::OutcomeUnknown
// for a write outside a transaction whose answer never came), the context's error, or
// kit::errors plain errors of the pool ("sql: database is closed").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kit/contextx/context.h"
#include "store/gormdb/driver.h"

namespace gormdb {

// Levels of the statement log: 1 nothing, 2 errors, 3 errors and slow statements, 4 every
// statement.
enum class LogLevel : int { kSilent = 1, kError = 2, kWarn = 3, kInfo = 4 };

// Where statement log lines go; null means standard output.
using StatementWriter = std::function<void(std::string_view line)>;

// The statement log: one line per statement that its level admits, with the elapsed time, the
// row count and the statement text (placeholders, never the bound values).
class StatementLog {
 public:
  static constexpr std::chrono::milliseconds kSlowThreshold{200};

  StatementLog(LogLevel level, StatementWriter writer);
  LogLevel level() const { return level_; }
  StatementLog WithLevel(LogLevel level) const { return StatementLog(level, writer_); }

  void Trace(std::string_view sql, std::chrono::steady_clock::duration elapsed,
             std::int64_t rows, const std::exception_ptr& err) const;

 private:
  LogLevel level_;
  StatementWriter writer_;
};

// A connection opener bound to its settings.
using Connector = std::function<std::unique_ptr<driver::Connection>(const kit::contextx::Context&)>;

struct PoolStats {
  std::int64_t open = 0;    // connections open now, in use or idle
  std::int64_t in_use = 0;
  std::int64_t idle = 0;
  std::int64_t opened = 0;  // connections opened since the pool began
};

class Pool;
class Tx;

// The database's own error in err: err itself, or what it wraps (a store failure's cause, a
// wrapped error's inner one); null when there is none.
const driver::DriverError* DatabaseError(const std::exception_ptr& err);
// The database ended the transaction to break a deadlock or a serialization conflict
// (PostgreSQL 40P01, 40001; MySQL/MariaDB 1213): all of it was rolled back and it may run again.
bool IsRollbackVictim(const std::exception_ptr& err);
// A write or a unique index refused because rows repeat a unique key (PostgreSQL 23505;
// MySQL/MariaDB 1062; SQLite's unique-index and primary-key codes).
bool IsDuplicateKey(const std::exception_ptr& err);
// The database could not be reached: a connection refused or lost, or a server that is shutting
// down or starting up (PostgreSQL's connection failures, class 08, 57P01-57P03; MySQL/MariaDB's
// client errors 2002, 2003, 2006, 2013, 2055 and 1053, 1927). A write that failed so may have been
// stored (the connection may have gone after the server took it); a commit whose answer was lost
// is driver::OutcomeUnknown instead.
bool IsUnreachable(const std::exception_ptr& err);

// What runs statements: the pool (DB) or one transaction (Tx). Store code written against it
// works inside and outside a transaction alike.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual driver::Dialect dialect() const = 0;
  // "mysql", "postgres" or "sqlite".
  std::string_view DialectName() const { return driver::DialectName(dialect()); }
  // name as a quoted identifier of the dialect.
  std::string QuoteIdentifier(std::string_view name) const {
    return driver::QuoteIdentifier(dialect(), name);
  }
  virtual driver::Result Exec(const kit::contextx::Context& ctx, std::string_view sql,
                              std::span<const driver::Value> args = {}) = 0;
  // fn with an executor whose statements all run in one transaction: a new one of the pool's
  // (DB::Transaction), or this transaction itself.
  virtual void InOneTransaction(const kit::contextx::Context& ctx, const std::function<void(Executor&)>& fn) = 0;
};

class DB final : public Executor {
 public:
  DB(driver::Dialect dialect, Connector connect, StatementLog log);
  ~DB();

  driver::Dialect dialect() const override { return dialect_; }
  const StatementLog& log() const { return log_; }

  // A handle on the same pool with another statement log level.
  std::shared_ptr<DB> WithLogLevel(LogLevel level) const;

  driver::Result Exec(const kit::contextx::Context& ctx, std::string_view sql,
                      std::span<const driver::Value> args = {}) override;
  void Ping(const kit::contextx::Context& ctx);
  void InOneTransaction(const kit::contextx::Context& ctx, const std::function<void(Executor&)>& fn) override;

  // A transaction on one connection of the pool; rolled back when dropped unfinished. The pool
  // hands out no connection that is inside a transaction.
  std::unique_ptr<Tx> Begin(const kit::contextx::Context& ctx);
  // fn inside a transaction: committed when fn returns, rolled back when it throws (the failure
  // is rethrown). A transaction the database rolled back as a deadlock or serialization victim
  // (IsRollbackVictim) runs again whole, fn included, up to kVictimAttempts times in all while
  // ctx lasts; fn must leave nothing behind outside the transaction that a second run would
  // double.
  static constexpr int kVictimAttempts = 4;
  void Transaction(const kit::contextx::Context& ctx, const std::function<void(Tx&)>& fn);

  // Pool limits, as database/sql has them: 0 or less means no limit (open connections, lifetime)
  // or no idle connection kept (idle connections). The pool starts with 2 idle connections,
  // no open limit and no lifetime limit.
  void SetMaxIdleConns(std::int64_t n);
  void SetMaxOpenConns(std::int64_t n);
  void SetConnMaxLifetime(std::chrono::seconds d);
  PoolStats Stats() const;

  // Closes the idle connections; connections in use close when they come back, and every later
  // call fails with "sql: database is closed". Those in use are asked to end their statements
  // (driver::Connection::Interrupt) and waited for up to `wait`; true when none is in use when
  // Close returns.
  bool Close(std::chrono::steady_clock::duration wait = {});

 private:
  DB(driver::Dialect dialect, std::shared_ptr<Pool> pool, StatementLog log);
  friend class Tx;
  driver::Dialect dialect_;
  std::shared_ptr<Pool> pool_;
  StatementLog log_;
};

class Tx final : public Executor {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  driver::Dialect dialect() const override;
  driver::Result Exec(const kit::contextx::Context& ctx, std::string_view sql,
                      std::span<const driver::Value> args = {}) override;
  void InOneTransaction(const kit::contextx::Context& ctx, const std::function<void(Executor&)>& fn) override {
    fn(*this);
  }
  // ctx is looked at before COMMIT is sent, never during it: a commit whose caller went away
  // meanwhile is reported as it ended. A failed commit is rolled back. A COMMIT that outlasts
  // ctx by driver::kCommitGrace, or whose connection drops before the answer, throws
  // driver::OutcomeUnknown, and its connection is closed.
  void Commit(const kit::contextx::Context& ctx);
  // The rollback runs under a short bound of its own (the caller's context may be what ended
  // the transaction); a connection whose rollback fails is closed, never pooled again.
  void Rollback(const kit::contextx::Context& ctx);

 private:
  friend class DB;
  struct Lease;
  Tx(const DB& db, std::unique_ptr<Lease> lease);
  void RollbackNow();
  driver::Dialect dialect_;
  StatementLog log_;
  std::unique_ptr<Lease> lease_;
  bool done_ = false;
};

}  // namespace gormdb

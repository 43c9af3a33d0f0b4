// The thin SQL driver layer under the store: one connection type per database client library
// (libsqlite3, libpq, libmariadb) behind one small interface.
//
//   auto conn = driver::OpenSQLite(ctx, "/data/store.db");
//   auto stmt = conn->Prepare(ctx, "SELECT id, name FROM t WHERE id = ?");
//   driver::Result r = stmt->Execute(ctx, {driver::Value{std::string("a1")}});
//
// Statement texts use "?" for every parameter in every dialect; the PostgreSQL driver numbers
// them ($1, $2 ...) itself (so PostgreSQL's "?" operators of jsonb cannot be written; use the
// functions jsonb_exists ... instead). Values are always bound, never written into the statement
// text.
// A connection serves one caller at a time; only the interrupt of a running statement comes
// from another thread.
//
// Every blocking call takes the caller's Context: when it ends while a statement runs, the
// statement is stopped at the server (sqlite3_interrupt, a cancel request, KILL QUERY), the call
// throws the context's error (contextx::Canceled() / DeadlineExceeded()), and the connection
// reports Broken() so that a pool drops it. A statement that has completed when its context
// ends is reported as it completed (a write that was stored is no failure); the connection is
// still dropped, since the interrupt may reach its next statement. Database failures throw
// DriverError.
//
// On PostgreSQL and MySQL a statement whose answer does not come kStatementGrace after its
// caller's end (the stop found nothing left to stop, or never reached the server) has its
// connection dropped: the client stops waiting and the call throws. The stop itself is not
// waited for past that point either: a cancel request or KILL that a silent server leaves
// unanswered finishes on its own thread (the KILL's connection has time-outs of its own). A
// read, or any statement inside a transaction, throws the context's error; a write outside a
// transaction whose answer never came (dropped so, or the connection lost before the answer)
// throws OutcomeUnknown: it may or may not have been stored.
//
// Clean-up after a caller's context ended (a rollback, the closing of a statement) runs under a
// context of its own, bounded by kCleanupTimeout, never under the ended one.
//
// COMMIT is not interrupted by its caller's context: once sent, it is given the caller's time
// plus kCommitGrace. Past that, or when the connection drops before the answer, the connection
// is dropped and the commit throws OutcomeUnknown.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kit/contextx/context.h"
#include "store/gormdb/value.h"

namespace gormdb::driver {

// The bound of a clean-up statement (ROLLBACK, closing a prepared statement).
inline constexpr std::chrono::seconds kCleanupTimeout{5};

// How long a statement may run past the end of its caller's context before its connection is
// dropped (PostgreSQL, MySQL).
inline constexpr std::chrono::seconds kStatementGrace{2};
// A COMMIT's: the same.
inline constexpr std::chrono::seconds kCommitGrace = kStatementGrace;

// A context for clean-up: not the caller's, ended after kCleanupTimeout.
kit::contextx::WithCancelResult CleanupContext();

enum class Dialect { kMySQL, kPostgres, kSQLite };

// The dialect's name as the store compares it: "mysql", "postgres" or "sqlite".
std::string_view DialectName(Dialect d) noexcept;

// name as a quoted identifier: between backquotes (MySQL) or double quotes (PostgreSQL, SQLite),
// the quote character inside doubled.
std::string QuoteIdentifier(Dialect d, std::string_view name);

// A failure reported by a database or its client library. what() is the text the store's failure
// classes read: "Error 1146: Table 'p1.t' doesn't exist" (MySQL), "ERROR: relation \"t\" does not
// exist (SQLSTATE 42P01)" (PostgreSQL), "no such table: t" (SQLite). It never holds a password
// or a bound value added by the driver.
class DriverError : public std::runtime_error {
 public:
  DriverError(std::string text, std::string sqlstate = {}, int code = 0)
      : std::runtime_error(std::move(text)), sqlstate_(std::move(sqlstate)), code_(code) {}
  // The SQL state ("42P01", "42S02"); empty when the client gives none (SQLite).
  const std::string& SQLState() const noexcept { return sqlstate_; }
  // The client's numeric error code (MySQL error number, SQLite result code); 0 for PostgreSQL.
  int Code() const noexcept { return code_; }

 private:
  std::string sqlstate_;
  int code_;
};

// A COMMIT, or a write outside a transaction, whose answer never came (the connection dropped,
// or its bound passed): it may have been stored or not. The session is the one it ran on
// (Connection::SessionID), which a caller may end at the server before it looks the writes up.
// what names the statement in the text: "commit" or "write".
class OutcomeUnknown : public DriverError {
 public:
  OutcomeUnknown(const std::string& cause, std::int64_t session, std::string_view what = "commit")
      : OutcomeUnknown(DriverError(cause), session, what) {}
  // cause: the client's failure that left the outcome open, with its SQL state and code.
  OutcomeUnknown(DriverError cause, std::int64_t session, std::string_view what = "commit")
      : DriverError("the outcome of the " + std::string(what) + " is unknown: " + cause.what()),
        cause_(cause.what()),
        failure_(std::move(cause)),
        session_(session) {}
  // The failure that left the outcome open, as the client reported it.
  const std::string& Cause() const noexcept { return cause_; }
  // The same failure with its SQL state and code: what the write failed with once it is known
  // not to be stored (a lost connection stays one that a caller may try again).
  const DriverError& Failure() const noexcept { return failure_; }
  std::int64_t Session() const noexcept { return session_; }

 private:
  std::string cause_;
  DriverError failure_;
  std::int64_t session_;
};

// A prepared statement of one connection; it must not outlive it.
class Statement {
 public:
  virtual ~Statement() = default;
  // Binds params (one per "?", in order; a different count is an error) and runs the statement.
  virtual Result Execute(const kit::contextx::Context& ctx, std::span<const Value> params) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Dialect dialect() const noexcept = 0;

  // A round trip to the database.
  virtual void Ping(const kit::contextx::Context& ctx) = 0;
  // Prepares one statement; text after the first statement is refused.
  virtual std::unique_ptr<Statement> Prepare(const kit::contextx::Context& ctx,
                                             std::string_view sql) = 0;
  // Prepare and Execute in one (a driver may keep the prepared statement for the next call of
  // the same text).
  virtual Result Exec(const kit::contextx::Context& ctx, std::string_view sql,
                      std::span<const Value> params = {}) {
    return Prepare(ctx, sql)->Execute(ctx, params);
  }

  virtual void Begin(const kit::contextx::Context& ctx) = 0;
  // ctx is looked at before COMMIT is sent; afterwards its end does not interrupt the COMMIT,
  // which is bounded by the end of ctx plus kCommitGrace: past it, or when the connection drops
  // before the answer, the connection is dropped (Broken) and OutcomeUnknown is thrown.
  virtual void Commit(const kit::contextx::Context& ctx) = 0;
  // When ctx ends during the ROLLBACK the connection is dropped, which ends the transaction at
  // the server; the call then throws.
  virtual void Rollback(const kit::contextx::Context& ctx) = 0;
  // The server's id of the session (PostgreSQL's backend process id, MySQL's thread id); 0 for
  // SQLite.
  virtual std::int64_t SessionID() const noexcept = 0;

  // From another thread, while the connection is open: ends the statement that runs now, and
  // any later one, at its next step where that cannot turn a stored write into a reported
  // failure (a write outside a transaction and a COMMIT run to their end). For a store that
  // closes. SQLite only; the server drivers' statements are bounded by their callers.
  virtual void Interrupt() noexcept {}

  // True when the connection must not be used again (lost, or a statement was interrupted).
  virtual bool Broken() const noexcept = 0;
  // True while a transaction is open on the connection, as the client library reports it
  // (SQLite: also while the connection holds its writers' turn). A pool never hands such a
  // connection to another caller.
  virtual bool InTransaction() const noexcept = 0;

  std::string QuoteIdentifier(std::string_view name) const {
    return driver::QuoteIdentifier(dialect(), name);
  }
};

// ---- the three drivers -------------------------------------------------------------------------

// The writers of one SQLite file within this process: one writes at a time, the others wait and
// are woken when it is done, instead of polling the file's lock. Share one between every
// connection a pool opens on the file.
class SQLiteWriters;
std::shared_ptr<SQLiteWriters> NewSQLiteWriters();
// At the end of their pool, once its connections are closed: merges the file's write-ahead log
// into the database file (emptying the log) and closes the connection the writers keep, so that
// the database file alone holds every commit. When the log cannot be merged and emptied (a
// connection still reads or writes past the wait for it), throws a DriverError that names the
// "-wal" file, which then holds commits the database file lacks.
void CloseSQLiteWriters(SQLiteWriters& writers);

struct SQLiteOptions {
  // synchronous=FULL: every commit is on the disk when it returns, so it survives a power loss.
  // Otherwise NORMAL: a commit survives the process's end (a kill included) at once and is on the
  // disk at the next checkpoint; a power loss may lose the last commits, never the file.
  bool fullSync = false;
  // Null: this connection queues with no other.
  std::shared_ptr<SQLiteWriters> writers;
};

// The database file at path (created when missing), in write-ahead-log mode where the file
// system allows it (readers do not wait for the writer). A write waits for the other writers of
// options.writers in turn, and for other processes' writers up to 5 seconds; both waits end with
// the caller's context.
std::unique_ptr<Connection> OpenSQLite(const kit::contextx::Context& ctx, const std::string& path,
                                       const SQLiteOptions& options = {});

// A libpq connection text ("host=... port=... user=... dbname=... password=... sslmode=...").
// An unreadable text is refused without quoting it.
std::unique_ptr<Connection> OpenPostgres(const kit::contextx::Context& ctx,
                                         const std::string& conninfo);

// MySQL/MariaDB connection settings, read from a text of the form
// "user:password@tcp(host:port)/dbname?param=value&...". Parameters: charset (default
// utf8mb4), collation, loc ("UTC", the default, or "Local": the zone that DATETIME values are
// written and read in), parseTime (accepted; DATETIME values are always read as times),
// timeout, readTimeout, writeTimeout (durations such as "5s", "500ms", "1m30s"), tls ("true",
// "skip-verify", "preferred", "false"), and the accepted-and-unused allowNativePasswords,
// interpolateParams, maxAllowedPacket, multiStatements ("false" only). Any other parameter is
// refused by name.
struct MySQLOptions {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string host;         // tcp host, or the socket path for "unix"
  unsigned port = 3306;
  std::string dbname;
  std::string charset = "utf8mb4";
  std::string collation;
  bool local_time = false;       // loc=Local
  unsigned connect_timeout = 0;  // seconds; 0: the client's default
  unsigned read_timeout = 0;
  unsigned write_timeout = 0;
  std::string tls;               // "", "true", "skip-verify", "preferred", "false"
};
// Throws DriverError for an unreadable text; the message never quotes the password.
MySQLOptions ParseMySQLDSN(std::string_view dsn);
std::unique_ptr<Connection> OpenMySQL(const kit::contextx::Context& ctx, const MySQLOptions& options);

// "?" placeholders outside quoted texts, quoted identifiers and comments replaced by $1, $2 ...
// (PostgreSQL's form); count, when given, receives the number of placeholders.
std::string NumberPlaceholders(std::string_view sql, int* count = nullptr);

}  // namespace gormdb::driver

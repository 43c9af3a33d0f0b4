// The SQLite driver over libsqlite3.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <utility>

#include "kit/contextx/wait.h"
#include "store/gormdb/driver.h"

namespace gormdb::driver {

using kit::contextx::Context;

namespace {

// Statements check their caller's context every this many virtual-machine steps.
constexpr int kProgressSteps = 1000;
// How long a write waits for the writers before it: those of this process in the queue, those
// of other processes on the file's lock.
constexpr auto kBusyTimeout = std::chrono::seconds(5);

}  // namespace

// One writer at a time; a waiter that gives up leaves without a trace. Not fair by design: the
// writer that is running takes the next turn at once, where a strict order would wait for the
// next writer's thread to be scheduled, which on a busy machine costs more than the write.
class SQLiteWriters {
 public:
  SQLiteWriters() = default;
  SQLiteWriters(const SQLiteWriters&) = delete;
  SQLiteWriters& operator=(const SQLiteWriters&) = delete;
  ~SQLiteWriters() {
    if (keeper_ != nullptr) sqlite3_close_v2(keeper_);  // the last one out checkpoints the log
  }

  // Keeps one connection open on the file while the pool lives, so that the log's index stays
  // in shared memory: a pool that closes its connection after each statement would otherwise
  // have every new connection rebuild the index by reading the whole log. Best effort: without
  // the keeper only speed is lost.
  void Keep(const std::string& path) {
    std::lock_guard lock(keepMu_);
    if (keeper_ != nullptr || closed_) return;
    path_ = path;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return;
    }
    keeper_ = db;
  }

  // Merges the write-ahead log into the database file and empties it, then closes the keeper
  // for good: the file alone holds every commit. Without a keeper a connection of its own does
  // the merge. Throws when the log could not be emptied.
  void Close() {
    std::lock_guard lock(keepMu_);
    closed_ = true;
    if (path_.empty()) return;  // no connection was ever opened
    sqlite3* db = std::exchange(keeper_, nullptr);
    if (db == nullptr && sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                         nullptr) != SQLITE_OK) {
      const std::string why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close_v2(db);
      Unmerged(why);
    }
    sqlite3_busy_timeout(db, static_cast<int>(std::chrono::milliseconds(kBusyTimeout).count()));
    // SQLITE_OK only once every frame is in the file and the log is empty (a file without a
    // log has nothing to merge).
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    const std::string why = rc != SQLITE_OK ? sqlite3_errmsg(db) : "";
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK) Unmerged(why);
  }

  bool Acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (kit::contextx::WaitFor(ctx, cv_, lock, kBusyTimeout, [&] { return !busy_; })) { busy_ = true; return true; }
    return false;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  [[noreturn]] void Unmerged(const std::string& why) const {
    throw DriverError("the write-ahead log " + path_ + "-wal could not be merged into the database file (" + why +
                      "): it holds commits that the database file alone lacks; keep it beside the file");
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
  std::mutex keepMu_;
  sqlite3* keeper_ = nullptr;
  std::string path_;  // the database file
  bool closed_ = false;
};

std::shared_ptr<SQLiteWriters> NewSQLiteWriters() { return std::make_shared<SQLiteWriters>(); }

void CloseSQLiteWriters(SQLiteWriters& writers) { writers.Close(); }

namespace {

bool OnlySpace(const char* s) {
  for (; s != nullptr && *s != '\0'; ++s) {
    if (std::isspace(static_cast<unsigned char>(*s)) == 0 && *s != ';') return false;
  }
  return true;
}

// Column kind from a declared type, by SQLite's own affinity rules plus the names the store
// writes for booleans and times.
Kind KindOfDecl(std::string decl) {
  for (char& c : decl) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto has = [&](const char* s) { return decl.find(s) != std::string::npos; };
  if (decl.empty()) return Kind::kNull;
  if (has("BOOL")) return Kind::kBool;
  if (has("DATE") || has("TIME")) return Kind::kTime;
  if (has("INT")) return Kind::kInt;
  if (has("CHAR") || has("CLOB") || has("TEXT") || has("JSON")) return Kind::kText;
  if (has("BLOB")) return Kind::kBytes;
  if (has("REAL") || has("FLOA") || has("DOUB") || has("NUMERIC") || has("DECIMAL"))
    return Kind::kFloat;
  return Kind::kNull;
}

Kind KindOfStorage(int t) {
  switch (t) {
    case SQLITE_INTEGER: return Kind::kInt;
    case SQLITE_FLOAT: return Kind::kFloat;
    case SQLITE_TEXT: return Kind::kText;
    case SQLITE_BLOB: return Kind::kBytes;
    default: return Kind::kNull;
  }
}

class SQLiteConnection;

class SQLiteStatement final : public Statement {
 public:
  // owned: finalized with the object; otherwise the connection's statement cache keeps it.
  SQLiteStatement(SQLiteConnection& conn, sqlite3_stmt* stmt, bool owned = true)
      : conn_(conn), stmt_(stmt), owned_(owned) {}
  ~SQLiteStatement() override {
    if (owned_) sqlite3_finalize(stmt_);
  }
  Result Execute(const Context& ctx, std::span<const Value> params) override;

 private:
  void Bind(std::span<const Value> params);
  Value Cell(int col, Kind kind) const;
  SQLiteConnection& conn_;
  sqlite3_stmt* stmt_;
  bool owned_;
};

class SQLiteConnection final : public Connection {
 public:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {
    sqlite3_extended_result_codes(db_, 1);
    // A double-quoted name is always an identifier: otherwise an unknown (or hostile) column
    // name silently becomes a text literal and a condition turns into a constant.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // The pool may close a connection after each statement: a checkpoint (with its syncs) at
    // every close would cost more than the statement. The log is checkpointed as it grows, and
    // by the pool's keeper connection (SQLiteWriters) when the pool ends.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_handler(db_, &SQLiteConnection::Busy, this);
    sqlite3_progress_handler(db_, kProgressSteps, &SQLiteConnection::Progress, this);
  }
  ~SQLiteConnection() override {
    for (auto& e : cache_) sqlite3_finalize(e.second);
    sqlite3_close_v2(db_);  // rolls back an open transaction
    if (writing_) writers_->Release();
  }

  Dialect dialect() const noexcept override { return Dialect::kSQLite; }
  bool Broken() const noexcept override { return broken_; }
  bool InTransaction() const noexcept override { return writing_ || sqlite3_get_autocommit(db_) == 0; }

  void Ping(const Context& ctx) override { Exec(ctx, "SELECT 1"); }

  std::unique_ptr<Statement> Prepare(const Context& ctx, std::string_view sql) override {
    return std::make_unique<SQLiteStatement>(*this, PrepareRaw(ctx, sql));
  }

  // Statements the store runs again and again (the same text with other values) are prepared
  // once per connection and kept, the least recently used dropped beyond kCachedStatements.
  Result Exec(const Context& ctx, std::string_view sql, std::span<const Value> params = {}) override {
    auto it = std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e.first == sql; });
    if (it != cache_.end()) {
      cache_.splice(cache_.begin(), cache_, it);
    } else {
      sqlite3_stmt* stmt = PrepareRaw(ctx, sql);
      cache_.emplace_front(std::string(sql), stmt);
      if (cache_.size() > kCachedStatements) {
        sqlite3_finalize(cache_.back().second);
        cache_.pop_back();
      }
    }
    SQLiteStatement st(*this, cache_.front().second, false);
    return st.Execute(ctx, params);
  }

  sqlite3_stmt* PrepareRaw(const Context& ctx, std::string_view sql) {
    ctx.ThrowIfDone();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) Fail(rc);
    if (stmt == nullptr) throw DriverError("empty statement");
    if (tail != nullptr && tail < sql.data() + sql.size() &&
        !OnlySpace(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
      sqlite3_finalize(stmt);
      throw DriverError("more than one statement in one call");
    }
    return stmt;
  }

  // IMMEDIATE takes the write lock at the start, waiting through the busy handler: a deferred
  // transaction that read first fails at once with "database is locked" when another one writes.
  // The turn among this process's writers is taken first, so that BEGIN finds the file free.
  void Begin(const Context& ctx) override {
    StartWrite(ctx);
    try {
      Exec(ctx, "BEGIN IMMEDIATE");
    } catch (...) {
      EndWrite();  // the turn goes with a BEGIN that did not happen
      throw;
    }
  }
  // COMMIT runs without the caller's context, which is looked at before: once it has begun,
  // an interrupt could only turn a stored commit into a reported failure. A failed COMMIT can
  // leave the transaction open (a busy file); it is rolled back, so the connection goes back to
  // its pool with neither a transaction nor the writers' turn.
  void Commit(const Context& ctx) override {
    ctx.ThrowIfDone();
    try {
      committing_ = true;
      struct Done {
        bool& flag;
        ~Done() { flag = false; }
      } done{committing_};
      Exec(Context(), "COMMIT");
    } catch (...) {
      if (sqlite3_get_autocommit(db_) == 0) {
        try {
          auto cleanup = CleanupContext();
          Exec(cleanup.ctx, "ROLLBACK");
        } catch (...) {
          MarkBroken();
        }
      }
      throw;
    }
  }
  void Rollback(const Context& ctx) override { Exec(ctx, "ROLLBACK"); }
  std::int64_t SessionID() const noexcept override { return 0; }

  // From now on writes queue with writers' other connections.
  void QueueWith(std::shared_ptr<SQLiteWriters> writers) { writers_ = std::move(writers); }

  // Before a statement that writes: waits for this connection's turn among the writers.
  void StartWrite(const Context& ctx) {
    if (writing_ || !writers_) return;
    if (!writers_->Acquire(ctx)) {
      ctx.ThrowIfDone();
      throw DriverError("database is locked", {}, SQLITE_BUSY);
    }
    writing_ = true;
  }
  // After every statement: the turn ends with the transaction (or the lone statement) that took it.
  void EndWrite() {
    if (writing_ && sqlite3_get_autocommit(db_) != 0) {
      writing_ = false;
      writers_->Release();
    }
  }

  [[noreturn]] void Fail(int rc) const {
    throw DriverError(sqlite3_errmsg(db_), {}, rc);
  }

  // The context of the statement that runs now, read by the busy handler, and by the progress
  // handler when the statement may be interrupted.
  void Running(const Context* ctx, bool interruptible = true) {
    running_ = ctx;
    interruptible_ = interruptible;
  }
  void MarkBroken() { broken_ = true; }
  sqlite3* db() const { return db_; }
  bool committing() const { return committing_; }
  // Read by the progress and busy handlers, which end the statement.
  void Interrupt() noexcept override { interrupted_ = true; }
  bool Interrupted() const { return interrupted_; }

 private:
  static int Progress(void* self) {
    auto* c = static_cast<SQLiteConnection*>(self);
    return c->interruptible_ && (c->interrupted_ || (c->running_ != nullptr && c->running_->Done())) ? 1 : 0;
  }
  // The file's lock is held by another process (this process's writers queue in SQLiteWriters):
  // waits in SQLite's own steps, short at first, up to kBusyTimeout or the end of the context.
  static int Busy(void* self, int attempts) {
    static constexpr std::array<int, 12> kDelaysMs{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    auto* c = static_cast<SQLiteConnection*>(self);
    if (c->interrupted_ || (c->running_ != nullptr && c->running_->Done())) return 0;
    const auto n = static_cast<std::size_t>(attempts);
    int waited = 0;
    for (std::size_t i = 0; i < std::min(n, kDelaysMs.size()); ++i) waited += kDelaysMs[i];
    if (n > kDelaysMs.size()) waited += static_cast<int>(n - kDelaysMs.size()) * kDelaysMs.back();
    if (std::chrono::milliseconds(waited) >= kBusyTimeout) return 0;
    const int delay = kDelaysMs[std::min(n, kDelaysMs.size() - 1)];
    const Context none;
    kit::contextx::SleepFor(c->running_ != nullptr ? *c->running_ : none, std::chrono::milliseconds(delay));
    return 1;
  }

  static constexpr std::size_t kCachedStatements = 64;

  sqlite3* db_;
  std::shared_ptr<SQLiteWriters> writers_;
  bool writing_ = false;  // this connection holds the writers' turn
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
  const Context* running_ = nullptr;
  bool interruptible_ = true;
  bool committing_ = false;
  std::atomic<bool> interrupted_{false};  // set from another thread
  bool broken_ = false;
};

void SQLiteStatement::Bind(std::span<const Value> params) {
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<size_t>(want) != params.size())
    throw DriverError("sql: expected " + std::to_string(want) + " arguments, got " +
                      std::to_string(params.size()));
  for (int i = 0; i < want; ++i) {
    const Value& v = params[static_cast<size_t>(i)];
    int idx = i + 1;
    int rc = std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt_, idx);
          } else if constexpr (std::is_same_v<T, bool>) {
            return sqlite3_bind_int64(stmt_, idx, x ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt_, idx, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt_, idx, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(stmt_, idx, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            return sqlite3_bind_blob64(stmt_, idx, x.data.data(), x.data.size(), SQLITE_TRANSIENT);
          } else {
            std::string s = FormatSQLTime(x);
            return sqlite3_bind_text64(stmt_, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        v);
    if (rc != SQLITE_OK) conn_.Fail(rc);
  }
}

Value SQLiteStatement::Cell(int col, Kind kind) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::monostate{};
  auto text = [&] {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  };
  switch (kind) {
    case Kind::kBool:
      if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) return sqlite3_column_int64(stmt_, col) != 0;
      break;
    case Kind::kTime:
      if (t == SQLITE_TEXT) {
        try {
          return ParseSQLTime(text(), kit::timex::Location::UTC());
        } catch (const DriverError&) {
          return text();  // not a time text: handed on as written
        }
      }
      if (t == SQLITE_INTEGER) return kit::timex::Time::Unix(sqlite3_column_int64(stmt_, col));
      break;
    default:
      break;
  }
  switch (t) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, col);
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
      return Bytes{std::string(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))};
    }
    default: return text();
  }
}

Result SQLiteStatement::Execute(const Context& ctx, std::span<const Value> params) {
  ctx.ThrowIfDone();
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  Bind(params);
  sqlite3* db = conn_.db();
  const bool writes = sqlite3_stmt_readonly(stmt_) == 0;
  if (writes) conn_.StartWrite(ctx);
  // A write outside a transaction commits as it ends, and SQLite calls the progress handler
  // after that commit too: it runs to its end, so that a stored write is never reported as
  // failed. Its wait for the file's lock still ends with the context (nothing is written yet).
  conn_.Running(&ctx, !(writes && sqlite3_get_autocommit(db) != 0) && !conn_.committing());
  struct Reset {
    SQLiteConnection& c;
    sqlite3_stmt* s;
    ~Reset() {
      c.Running(nullptr);
      sqlite3_reset(s);
      c.EndWrite();
    }
  } reset{conn_, stmt_};

  Result r;
  int ncol = sqlite3_column_count(stmt_);
  std::vector<Kind> declared(static_cast<size_t>(ncol));
  for (int i = 0; i < ncol; ++i) {
    const char* decl = sqlite3_column_decltype(stmt_, i);
    ResultColumn c;
    c.name = sqlite3_column_name(stmt_, i);
    c.type = decl != nullptr ? decl : "";
    for (char& ch : c.type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c.kind = KindOfDecl(c.type);
    declared[static_cast<size_t>(i)] = c.kind;
    r.columns.push_back(std::move(c));
  }
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      std::vector<Value> row;
      row.reserve(static_cast<size_t>(ncol));
      for (int i = 0; i < ncol; ++i) {
        auto& col = r.columns[static_cast<size_t>(i)];
        if (col.kind == Kind::kNull) col.kind = KindOfStorage(sqlite3_column_type(stmt_, i));
        row.push_back(Cell(i, declared[static_cast<size_t>(i)]));
      }
      r.rows.push_back(std::move(row));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) {
      conn_.MarkBroken();
      ctx.ThrowIfDone();
    }
    if (conn_.Interrupted()) conn_.MarkBroken();
    // The wait for another process's writer ended with the caller's context: that is the cause.
    if ((rc & 0xff) == SQLITE_BUSY && ctx.Done()) ctx.ThrowIfDone();
    conn_.Fail(rc);
  }
  if (sqlite3_stmt_readonly(stmt_) == 0) r.rows_affected = sqlite3_changes64(db);
  return r;
}

}  // namespace

std::unique_ptr<Connection> OpenSQLite(const Context& ctx, const std::string& path, const SQLiteOptions& options) {
  ctx.ThrowIfDone();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DriverError(text, {}, rc);
  }
  auto conn = std::make_unique<SQLiteConnection>(db);
  // The journal mode is the file's, kept once set, so it is only read after the first time. A
  // file system without shared memory keeps the rollback journal, which costs speed only. These
  // statements do not queue: a connection opened while its caller holds the writers' turn must
  // not wait for itself.
  Result mode = conn->Exec(ctx, "PRAGMA journal_mode");
  const auto* current = mode.rows.empty() || mode.rows[0].empty() ? nullptr : std::get_if<std::string>(&mode.rows[0][0]);
  if (current == nullptr || *current != "wal") {
    try {
      conn->Exec(ctx, "PRAGMA journal_mode=WAL");
    } catch (const DriverError&) {
      // another connection holds the file: the mode is set by the next connection
    }
  }
  conn->Exec(ctx, options.fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  if (options.writers) options.writers->Keep(path);
  conn->QueueWith(options.writers);
  return conn;
}

}  // namespace gormdb::driver

// The PostgreSQL driver over libpq: named server-side prepared statements, parameters sent
// apart from the statement text, results in text form read by the columns' types.
#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <poll.h>

#include "kit/json/number.h"
#include "store/gormdb/driver.h"
#include "store/gormdb/interrupt.h"

namespace gormdb::driver {
namespace {

using kit::contextx::Context;

// Type oids of the built-in types the driver reads or sends.
enum : Oid {
  kBoolOid = 16, kByteaOid = 17, kNameOid = 19, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
  kTextOid = 25, kOidOid = 26, kJsonOid = 114, kFloat4Oid = 700, kFloat8Oid = 701,
  kBpcharOid = 1042, kVarcharOid = 1043, kDateOid = 1082, kTimestampOid = 1114,
  kTimestamptzOid = 1184, kNumericOid = 1700, kJsonbOid = 3802,
};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's message on one line: its line breaks and indents become single blanks.
std::string Trim(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// "ERROR: relation "t" does not exist (SQLSTATE 42P01)".
[[noreturn]] void ThrowResult(const PGresult* r, PGconn* conn) {
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (state == nullptr || primary == nullptr)
    throw DriverError(Trim(PQerrorMessage(conn)));
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  std::string text = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary +
                     " (SQLSTATE " + state + ")";
  throw DriverError(std::move(text), state);
}

// Whether the server answered r with an error of the statement (not a lost connection, not a
// fatal notice that ends the session): only then is a write known not to be stored.
bool Refused(const PGresult* r, PGconn* conn) {
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* severity = r != nullptr ? PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  return state != nullptr && severity != nullptr && std::strcmp(severity, "ERROR") == 0 &&
         PQstatus(conn) == CONNECTION_OK;
}

Kind KindOf(Oid t) {
  switch (t) {
    case kBoolOid: return Kind::kBool;
    case kInt2Oid: case kInt4Oid: case kInt8Oid: case kOidOid: return Kind::kInt;
    case kFloat4Oid: case kFloat8Oid: case kNumericOid: return Kind::kFloat;
    case kByteaOid: return Kind::kBytes;
    case kDateOid: case kTimestampOid: case kTimestamptzOid: return Kind::kTime;
    default: return Kind::kText;
  }
}

const char* TypeName(Oid t) {
  switch (t) {
    case kBoolOid: return "BOOL";
    case kByteaOid: return "BYTEA";
    case kNameOid: return "NAME";
    case kInt2Oid: return "INT2";
    case kInt4Oid: return "INT4";
    case kInt8Oid: return "INT8";
    case kOidOid: return "OID";
    case kTextOid: return "TEXT";
    case kJsonOid: return "JSON";
    case kFloat4Oid: return "FLOAT4";
    case kFloat8Oid: return "FLOAT8";
    case kBpcharOid: return "BPCHAR";
    case kVarcharOid: return "VARCHAR";
    case kDateOid: return "DATE";
    case kTimestampOid: return "TIMESTAMP";
    case kTimestamptzOid: return "TIMESTAMPTZ";
    case kNumericOid: return "NUMERIC";
    case kJsonbOid: return "JSONB";
    default: return "";
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value ReadCell(const char* text, int len, Oid type) {
  std::string_view s(text, static_cast<size_t>(len));
  switch (KindOf(type)) {
    case Kind::kBool: return s == "t";
    case Kind::kInt: return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
    case Kind::kFloat:
      if (s == "NaN") return std::nan("");
      if (s == "Infinity") return HUGE_VAL;
      if (s == "-Infinity") return -HUGE_VAL;
      return std::strtod(text, nullptr);
    case Kind::kBytes: {
      Bytes b;
      if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
        for (size_t i = 2; i + 1 < s.size(); i += 2)
          b.data += static_cast<char>(Hex(s[i]) * 16 + Hex(s[i + 1]));
      } else {
        b.data = s;
      }
      return b;
    }
    case Kind::kTime:
      if (s == "infinity" || s == "-infinity") return std::string(s);
      // A TIMESTAMP without zone is read as UTC.
      return ParseSQLTime(s, kit::timex::Location::UTC());
    default: return std::string(s);
  }
}

// The text form and type of one parameter. Texts go as "unknown" so that the server reads them
// as whatever the column or expression needs (json, timestamp, numeric ...).
struct Param {
  Oid type = 0;
  std::string text;
  bool null = false;
  bool binary = false;
};

Param EncodeParam(const Value& v) {
  Param p;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          p.null = true;
        } else if constexpr (std::is_same_v<T, bool>) {
          p.type = kBoolOid;
          p.text = x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          p.type = kInt8Oid;
          p.text = std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          p.type = kFloat8Oid;
          if (std::isnan(x)) p.text = "NaN";
          else if (std::isinf(x)) p.text = x > 0 ? "Infinity" : "-Infinity";
          else p.text = kit::json::FormatFloat(x, 'g', -1, 64);
        } else if constexpr (std::is_same_v<T, std::string>) {
          p.text = x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          p.type = kByteaOid;
          p.text = x.data;
          p.binary = true;
        } else {
          p.type = kTimestamptzOid;
          p.text = FormatSQLTime(x);
        }
      },
      v);
  return p;
}

class PostgresConnection;

class PostgresStatement final : public Statement {
 public:
  PostgresStatement(PostgresConnection& conn, std::string sql, int nparams, std::string name)
      : conn_(conn), sql_(std::move(sql)), name_(std::move(name)), nparams_(nparams), reads_(ReadsOnly(sql_)) {}
  ~PostgresStatement() override;
  Result Execute(const Context& ctx, std::span<const Value> params) override;

 private:
  void PrepareFor(const Context& ctx, const std::vector<Oid>& types);
  PostgresConnection& conn_;
  std::string sql_;
  std::string name_;
  bool prepared_ = false;
  std::vector<Oid> types_;  // the parameter types the statement was prepared with
  int nparams_;             // the "?" placeholders of the text
  bool reads_;              // the text only reads
};

// How long a cancel may take on its own connection, its connect included.
constexpr std::chrono::seconds kCancelTimeout{5};

using ConnPtr = std::unique_ptr<PGconn, void (*)(PGconn*)>;
ConnPtr ConnectWithin(const Context& ctx, const std::string& conninfo);
bool ExecWithin(const Context& ctx, PGconn* conn, const std::string& sql);

class PostgresConnection final : public Connection {
 public:
  PostgresConnection(PGconn* conn, std::shared_ptr<const std::string> conninfo)
      : conn_(conn), conninfo_(std::move(conninfo)) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  Dialect dialect() const noexcept override { return Dialect::kPostgres; }
  bool Broken() const noexcept override { return broken_ || PQstatus(conn_) != CONNECTION_OK; }
  bool InTransaction() const noexcept override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  void Ping(const Context& ctx) override { Exec(ctx, "SELECT 1"); }

  std::unique_ptr<Statement> Prepare(const Context& ctx, std::string_view sql) override {
    ctx.ThrowIfDone();
    int count = 0;
    std::string numbered = NumberPlaceholders(sql, &count);
    return std::make_unique<PostgresStatement>(*this, std::move(numbered), count,
                                               "gormdb_" + std::to_string(++statements_));
  }

  void Begin(const Context& ctx) override { Simple(ctx, "BEGIN"); }
  // No cancel request once COMMIT is sent: it could only turn a stored commit into a reported
  // failure. The caller's context is looked at before; afterwards it bounds the COMMIT with
  // kCommitGrace more. An answer that never came (a lost connection, a fatal notice) leaves the
  // outcome unknown; an error the server answered is a failure. A transaction that a failed
  // statement aborted answers COMMIT with ROLLBACK: that is a failure too.
  void Commit(const Context& ctx) override {
    ctx.ThrowIfDone();
    const std::int64_t session = SessionID();
    ResultPtr r = Dropping(ctx, kCommitGrace, "COMMIT");
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      if (broken_ || !Refused(r.get(), conn_)) {
        broken_ = true;
        throw OutcomeUnknown(Trim(PQerrorMessage(conn_)), session);
      }
      ThrowResult(r.get(), conn_);
    }
    const char* tag = PQcmdStatus(r.get());
    if (tag != nullptr && std::strcmp(tag, "ROLLBACK") == 0)
      throw DriverError("ERROR: the transaction was rolled back: a statement in it failed (SQLSTATE 25P02)",
                        "25P02");
  }
  // A ROLLBACK that outlasts ctx drops the connection, which ends the transaction as well.
  void Rollback(const Context& ctx) override {
    ctx.ThrowIfDone();
    ResultPtr r = Dropping(ctx, {}, "ROLLBACK");
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      broken_ = broken_ || PQstatus(conn_) != CONNECTION_OK;
      ThrowResult(r.get(), conn_);
    }
  }
  std::int64_t SessionID() const noexcept override { return PQbackendPID(conn_); }

  // Cancels the statement that runs on this connection, from a connection of its own and under
  // a bound of its own: libpq's cancel request waits without one for the server to close it.
  std::function<void()> Canceller() const {
    return [info = conninfo_, pid = PQbackendPID(conn_)] {
      auto bounded = kit::contextx::WithTimeout(Context(), kCancelTimeout);
      try {
        ConnPtr c = ConnectWithin(bounded.ctx, *info);
        ExecWithin(bounded.ctx, c.get(), "SELECT pg_cancel_backend(" + std::to_string(pid) + ")");  // our own number
      } catch (...) {
        // not sent: the connection is dropped kStatementGrace after its caller's end anyway
      }
    };
  }

  // Shuts the connection's socket, so that a call blocked on it returns.
  std::function<void()> Shutter() const {
    return [fd = PQsocket(conn_)] { ShutSocket(fd); };
  }

  // A statement without parameters whose connection is dropped grace after ctx ends.
  ResultPtr Dropping(const Context& ctx, std::chrono::steady_clock::duration grace, const char* sql) {
    ResultPtr r;
    DropGuard guard(ctx, grace, Shutter());
    r.reset(PQexec(conn_, sql));
    guard.Stop();  // a drop that fires after the call must not be missed
    if (guard.Fired()) broken_ = true;
    return r;
  }

  // Runs call() with a cancel request sent when ctx ends, and the connection dropped
  // kStatementGrace later; checks the result. A statement that completed although the cancel
  // was sent is reported as it completed, and the connection is dropped afterwards (the cancel
  // request may still reach its next statement). For a write outside a transaction (lone), an
  // answer that never came leaves the outcome unknown.
  template <class F>
  ResultPtr Run(const Context& ctx, F&& call, bool lone = false) {
    ctx.ThrowIfDone();
    const std::int64_t session = SessionID();
    ResultPtr r;
    bool ended = false;
    {
      InterruptGuard interrupt(ctx, kStatementGrace, Canceller());
      DropGuard drop(ctx, kStatementGrace, Shutter());
      r.reset(call(conn_));
      drop.Stop();
      interrupt.Stop();
      ended = interrupt.Fired() || drop.Fired();
    }
    if (ended) broken_ = true;
    ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    if (lone && !Refused(r.get(), conn_)) {
      broken_ = true;
      throw OutcomeUnknown(Trim(PQerrorMessage(conn_)), session, "write");
    }
    if (ended) ctx.ThrowIfDone();
    ThrowResult(r.get(), conn_);
  }

  // A statement without parameters, in the simple protocol (no text of the caller's).
  void Simple(const Context& ctx, const char* sql) {
    Run(ctx, [&](PGconn* c) { return PQexec(c, sql); });
  }

  // Closes a prepared statement, under a bound of its own (its caller's context may have
  // ended); a failure leaves the connection to be dropped.
  void Forget(const std::string& name) {
    if (Broken()) return;
    std::string sql = "DEALLOCATE " + QuoteIdentifier(name);
    try {
      auto cleanup = CleanupContext();
      Run(cleanup.ctx, [&](PGconn* c) { return PQexec(c, sql.c_str()); });
    } catch (const DriverError& e) {
      // The server's refusal (an aborted transaction takes nothing but ROLLBACK) leaves the
      // statement until the connection ends; a lost connection is dropped.
      if (e.SQLState().empty()) broken_ = true;
    } catch (...) {
      broken_ = true;
    }
  }

 private:
  PGconn* conn_;
  std::shared_ptr<const std::string> conninfo_;  // what the connection was opened with, for its cancel
  bool broken_ = false;
  std::uint64_t statements_ = 0;
};

PostgresStatement::~PostgresStatement() {
  if (prepared_) conn_.Forget(name_);
}

void PostgresStatement::PrepareFor(const Context& ctx, const std::vector<Oid>& types) {
  if (prepared_ && types == types_) return;
  if (prepared_) {
    conn_.Forget(name_);
    prepared_ = false;
  }
  conn_.Run(ctx, [&](PGconn* c) {
    return PQprepare(c, name_.c_str(), sql_.c_str(), static_cast<int>(types.size()), types.data());
  });
  prepared_ = true;
  types_ = types;
}

Result PostgresStatement::Execute(const Context& ctx, std::span<const Value> params) {
  std::vector<Param> enc;
  enc.reserve(params.size());
  std::vector<Oid> types;
  for (const Value& v : params) {
    enc.push_back(EncodeParam(v));
    types.push_back(enc.back().type);
  }
  if (static_cast<size_t>(nparams_) != params.size())
    throw DriverError("sql: expected " + std::to_string(nparams_) + " arguments, got " +
                      std::to_string(params.size()));
  PrepareFor(ctx, types);
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : enc) {
    values.push_back(p.null ? nullptr : p.text.c_str());
    lengths.push_back(static_cast<int>(p.text.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  const bool lone = !reads_ && !conn_.InTransaction();
  ResultPtr r = conn_.Run(
      ctx,
      [&](PGconn* c) {
        return PQexecPrepared(c, name_.c_str(), static_cast<int>(values.size()), values.data(),
                              lengths.data(), formats.data(), 0);
      },
      lone);
  Result out;
  PGresult* res = r.get();
  int ncol = PQnfields(res);
  for (int i = 0; i < ncol; ++i) {
    Oid t = PQftype(res, i);
    out.columns.push_back(ResultColumn{PQfname(res, i), KindOf(t), TypeName(t)});
  }
  int nrow = PQntuples(res);
  out.rows.reserve(static_cast<size_t>(nrow));
  for (int row = 0; row < nrow; ++row) {
    std::vector<Value> cells;
    cells.reserve(static_cast<size_t>(ncol));
    for (int i = 0; i < ncol; ++i) {
      if (PQgetisnull(res, row, i)) {
        cells.emplace_back(std::monostate{});
        continue;
      }
      cells.push_back(ReadCell(PQgetvalue(res, row, i), PQgetlength(res, row, i), PQftype(res, i)));
    }
    out.rows.push_back(std::move(cells));
  }
  const char* tuples = PQcmdTuples(res);
  const char* tag = PQcmdStatus(res);
  // A read reports its row count as well; only writes count as changed rows.
  if (tag != nullptr && std::strncmp(tag, "SELECT", 6) == 0) tuples = nullptr;
  if (tuples != nullptr && *tuples != '\0') out.rows_affected = std::strtoll(tuples, nullptr, 10);
  return out;
}

struct ConninfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// Waits within ctx until conn's socket is ready for events (an ended ctx throws).
void AwaitSocket(const Context& ctx, PGconn* conn, short events) {
  for (;;) {
    ctx.ThrowIfDone();
    int wait_ms = 100;
    if (auto left = ctx.Remaining())
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*left).count(), 0, 100));
    pollfd pfd{PQsocket(conn), events, 0};
    if (poll(&pfd, 1, wait_ms) != 0) return;  // ready, or failed: the next libpq call tells
  }
}

ConnPtr ConnectWithin(const Context& ctx, const std::string& conninfo) {
  ctx.ThrowIfDone();
  // The text is read first on its own: libpq's own parse errors quote parts of the text, which
  // may hold the password.
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoDeleter> opts(PQconninfoParse(conninfo.c_str(), &err));
  if (!opts) {
    PQfreemem(err);
    throw DriverError("cannot connect to the database: the connection text cannot be read");
  }
  std::vector<const char*> keys, values;
  for (PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    keys.push_back(o->keyword);
    values.push_back(o->val);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  ConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0), PQfinish);
  if (!conn) throw DriverError("cannot connect to the database: out of memory");
  if (PQstatus(conn.get()) == CONNECTION_BAD)
    throw DriverError("cannot connect to the database: " + Trim(PQerrorMessage(conn.get())));
  // Asynchronous connect, so that the caller's context bounds it.
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK; st = PQconnectPoll(conn.get())) {
    if (st == PGRES_POLLING_FAILED)
      throw DriverError("cannot connect to the database: " + Trim(PQerrorMessage(conn.get())));
    AwaitSocket(ctx, conn.get(), st == PGRES_POLLING_READING ? POLLIN : POLLOUT);
  }
  // No notices on standard error.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// Sends sql (no parameters) and reads its results within ctx: false when the connection failed.
bool ExecWithin(const Context& ctx, PGconn* conn, const std::string& sql) {
  if (PQsendQuery(conn, sql.c_str()) == 0) return false;
  while (PQisBusy(conn) != 0) {
    AwaitSocket(ctx, conn, POLLIN);
    if (PQconsumeInput(conn) == 0) return false;
  }
  while (PGresult* r = PQgetResult(conn)) PQclear(r);
  return true;
}

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const Context& ctx, const std::string& conninfo) {
  ConnPtr conn = ConnectWithin(ctx, conninfo);
  return std::make_unique<PostgresConnection>(conn.release(), std::make_shared<const std::string>(conninfo));
}

}  // namespace gormdb::driver

// The MySQL/MariaDB driver over libmariadb: server-side prepared statements (binary protocol),
// parameters bound apart from the statement text, KILL QUERY from a second connection when the
// caller's context ends.
#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "store/gormdb/driver.h"
#include "store/gormdb/interrupt.h"

namespace gormdb::driver {
namespace {

using kit::contextx::Context;

// Compared with a column's charsetnr in KindOf: string and blob columns that carry this number
// come back as Bytes, the others as text.
constexpr unsigned kBinaryCharset = 63;
// The KILL connection's own bound on each of its steps (connect, send, answer), in seconds: the
// caller does not wait for it past its statement's drop, and a server that does not answer
// keeps its thread no longer than these.
constexpr unsigned kKillTimeout = 5;

// Every parse error of the connection text goes through here, so each one is a DriverError that
// names the problem, e.g. an unknown parameter.
[[noreturn]] void BadDSN(const std::string& why) {
  throw DriverError("invalid MySQL connection text: " + why);
}

// Value of one hex digit in either case, or -1 for any other character, which Unescape treats as a
// bad escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-value decoding: %XX and "+" for a blank.
std::string Unescape(std::string_view s, std::string_view key) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A "%" must be followed by two hex digits, so a value ending in "%" or "%4" fails instead
      // of reading past the end.
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0)
        BadDSN("bad escape in the value of " + std::string(key));
      // The two digits make one byte: "%41" gives 4*16+1 = 65.
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A duration such as "30s", "500ms", "1m30s", "1.5h", rounded up to whole seconds.
unsigned Seconds(const std::string& text, std::string_view key) {
  double total = 0;
  size_t i = 0;
  // An empty value is refused here; "30" alone is refused further down, because its unit is the
  // empty string.
  if (text.empty()) BadDSN("empty duration for " + std::string(key));
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (start == i) BadDSN("bad duration for " + std::string(key));
    double n = std::strtod(text.substr(start, i - start).c_str(), nullptr);
    size_t u = i;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.') ++i;
    std::string unit = text.substr(u, i - u);
    double scale;
    if (unit == "h") scale = 3600;
    else if (unit == "m") scale = 60;
    else if (unit == "s") scale = 1;
    else if (unit == "ms") scale = 1e-3;
    else if (unit == "us" || unit == "µs") scale = 1e-6;
    else if (unit == "ns") scale = 1e-9;
    else BadDSN("bad duration unit for " + std::string(key));
    total += n * scale;
  }
  // Rounded up so a short duration is not lost: "500ms" gives ceil(0.5) = 1, and "1.5h" gives
  // 5400.
  return static_cast<unsigned>(std::ceil(total));
}

bool ParseBool(const std::string& v, std::string_view key) {
  if (v == "1" || v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "0" || v == "false" || v == "False" || v == "FALSE") return false;
  // Only the spellings listed above are accepted; BadDSN throws, so nothing is returned for any
  // other text.
  BadDSN("bad boolean for " + std::string(key));
}

}  // namespace

// The text has the form user:password@tcp(host:port)/dbname?key=value&..., and every part may be
// missing except the slash before the database name.
MySQLOptions ParseMySQLDSN(std::string_view dsn) {
  MySQLOptions o;
  std::string_view rest = dsn;
  // The credentials end at the "@" before the address; the password may hold ":", "@" and "/".
  size_t at = std::string_view::npos;
  // The last of these markers wins, so "u:p@ss@tcp(h)/db" gives user "u" and password "p@ss".
  for (std::string_view marker : {"@tcp(", "@unix(", "@/"}) {
    size_t p = dsn.rfind(marker);
    if (p != std::string_view::npos && (at == std::string_view::npos || p > at)) at = p;
  }
  if (at != std::string_view::npos) {
    std::string_view cred = dsn.substr(0, at);
    // The user ends at the first colon, so a user name cannot hold ":", but the password may.
    size_t colon = cred.find(':');
    o.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) o.password = std::string(cred.substr(colon + 1));
    rest = dsn.substr(at + 1);
  }
  std::string addr;
  if (rest.starts_with("tcp(") || rest.starts_with("unix(")) {
    o.net = rest.starts_with("tcp(") ? "tcp" : "unix";
    size_t open = rest.find('(');
    size_t close = rest.find(')', open);
    if (close == std::string_view::npos) BadDSN("the address has no closing parenthesis");
    addr = std::string(rest.substr(open + 1, close - open - 1));
    rest = rest.substr(close + 1);
  }
  // Required even without a database name: "u:p@tcp(h)/" gives an empty dbname, which Connect
  // passes as null.
  if (!rest.starts_with("/")) BadDSN("missing the slash before the database name");
  rest.remove_prefix(1);
  size_t q = rest.find('?');
  o.dbname = std::string(rest.substr(0, q));
  std::string_view params = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);

  // For unix, host holds the socket path; Connect passes it as the socket and passes no host.
  if (o.net == "unix") {
    o.host = addr;
  } else if (addr.empty()) {
    o.host = "127.0.0.1";
  } else {
    std::string host = addr;
    std::string port;
    if (host.starts_with("[")) {
      size_t e = host.find(']');
      if (e == std::string::npos) BadDSN("bad IPv6 address");
      // A bracketed IPv6 address: "[::1]:3307" gives host "::1" and port "3307"; "[::1]" alone
      // keeps the default port.
      port = host.size() > e + 2 && host[e + 1] == ':' ? host.substr(e + 2) : "";
      host = host.substr(1, e - 1);
    } else if (size_t c = host.rfind(':'); c != std::string::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    o.host = host.empty() ? "127.0.0.1" : host;
    if (!port.empty()) {
      char* end = nullptr;
      long p = std::strtol(port.c_str(), &end, 10);
      // The whole port text must be a number from 0 to 65535: "33a" stops strtol at "a" and is
      // refused.
      if (*end != '\0' || p < 0 || p > 65535) BadDSN("bad port \"" + port + "\"");
      if (p > 0) o.port = static_cast<unsigned>(p);  // 0: the default port
    }
  }

  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or a trailing "&", are skipped.
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) BadDSN("parameter without a value");
    std::string key(kv.substr(0, eq));
    std::string value = Unescape(kv.substr(eq + 1), key);
    if (key == "charset") {
      // Only the first choice is kept: "utf8mb4,utf8" gives "utf8mb4".
      o.charset = value.substr(0, value.find(','));  // the first of a list of choices
    } else if (key == "collation") {
      o.collation = value;
    } else if (key == "loc") {
      if (value == "Local") o.local_time = true;
      else if (value == "UTC") o.local_time = false;
      else BadDSN("loc must be UTC or Local");
    } else if (key == "parseTime" || key == "allowNativePasswords" || key == "interpolateParams") {
      // These are checked for a valid boolean but have no effect on the options.
      ParseBool(value, key);
    } else if (key == "multiStatements") {
      if (ParseBool(value, key)) BadDSN("multiStatements is not supported");
    } else if (key == "maxAllowedPacket") {
      // accepted; the client library's own limit applies
    } else if (key == "timeout") {
      o.connect_timeout = Seconds(value, key);
    } else if (key == "readTimeout") {
      o.read_timeout = Seconds(value, key);
    } else if (key == "writeTimeout") {
      o.write_timeout = Seconds(value, key);
    } else if (key == "tls") {
      if (value != "true" && value != "false" && value != "skip-verify" && value != "preferred")
        BadDSN("tls must be true, false, skip-verify or preferred");
      o.tls = value;
    } else {
      BadDSN("unknown parameter \"" + key + "\"");
    }
  }
  return o;
}

namespace {

// The client library is set up once per process, before the first connection, whichever thread
// connects first.
std::once_flag library_once;

// Lets a MySQLPtr close its handle on every path, including when Connect throws after mysql_init.
struct MySQLDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MySQLPtr = std::unique_ptr<MYSQL, MySQLDeleter>;

// "Error 1146: Table 'p1.t' doesn't exist".
DriverError ErrorOf(unsigned no, const char* text, const char* state) {
  return DriverError("Error " + std::to_string(no) + ": " + text, state != nullptr ? state : "",
                     static_cast<int>(no));
}

// The client and server codes after which the connection cannot be used again; callers mark it
// broken and may report an unknown outcome.
bool ConnectionLost(unsigned no) {
  return no == CR_SERVER_GONE_ERROR || no == CR_SERVER_LOST || no == CR_CONNECTION_ERROR ||
         no == CR_CONN_HOST_ERROR || no == ER_CONNECTION_KILLED;
}

// timeout is passed apart from o.connect_timeout because OpenMySQL bounds it by the context and
// Killer uses kKillTimeout.
MySQLPtr Connect(const MySQLOptions& o, unsigned timeout) {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  MySQLPtr m(mysql_init(nullptr));
  if (!m) throw DriverError("cannot connect to the database: out of memory");
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  // Each timeout is set only when it is above zero, so zero leaves the library's own default in
  // place.
  if (timeout > 0) mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (o.read_timeout > 0) mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &o.read_timeout);
  if (o.write_timeout > 0) mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &o.write_timeout);
  // The option calls take pointers, so the flags live in named variables for the length of this
  // function.
  my_bool yes = 1, no = 0;
  if (o.tls == "true") {
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
  } else if (o.tls == "skip-verify") {
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  } else if (o.tls.empty() || o.tls == "false") {
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &no);
  }
  const bool unix_socket = o.net == "unix";
  if (mysql_real_connect(m.get(), unix_socket ? nullptr : o.host.c_str(), o.user.c_str(),
                         o.password.c_str(), o.dbname.empty() ? nullptr : o.dbname.c_str(),
                         unix_socket ? 0 : o.port, unix_socket ? o.host.c_str() : nullptr,
                         // An UPDATE counts the rows it matched, not only those it changed: a
                         // whole-record write with unchanged values must not look like a miss.
                         CLIENT_FOUND_ROWS) == nullptr) {
    throw ErrorOf(mysql_errno(m.get()), mysql_error(m.get()), mysql_sqlstate(m.get()));
  }
  return m;
}

// Nanoseconds are cut to microseconds: 123456789 ns gives second_part 123456.
MYSQL_TIME ToMySQLTime(const kit::timex::Time& t, bool local) {
  kit::timex::Civil c = (local ? t.Local() : t.UTC()).Fields();
  MYSQL_TIME mt{};
  mt.year = static_cast<unsigned>(c.year);
  mt.month = static_cast<unsigned>(c.month);
  mt.day = static_cast<unsigned>(c.day);
  mt.hour = static_cast<unsigned>(c.hour);
  mt.minute = static_cast<unsigned>(c.minute);
  mt.second = static_cast<unsigned>(c.second);
  mt.second_part = static_cast<unsigned long>(c.nanosecond / 1000);
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

kit::timex::Time FromMySQLTime(const MYSQL_TIME& mt, bool local) {
  // An all-zero date becomes a zero Time instead of being passed to Date.
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) return kit::timex::Time();
  auto loc = local ? kit::timex::Location::Local() : kit::timex::Location::UTC();
  // The fields are read in the zone that loc names, then the result is given back in local time.
  return kit::timex::Time::Date(static_cast<int>(mt.year), static_cast<int>(mt.month),
                                static_cast<int>(mt.day), static_cast<int>(mt.hour),
                                static_cast<int>(mt.minute), static_cast<int>(mt.second),
                                static_cast<int>(mt.second_part * 1000), loc)
      .Local();
}

const char* TypeName(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY: return "TINYINT";
    case MYSQL_TYPE_SHORT: return "SMALLINT";
    case MYSQL_TYPE_INT24: return "MEDIUMINT";
    case MYSQL_TYPE_LONG: return "INT";
    case MYSQL_TYPE_LONGLONG: return "BIGINT";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return "BLOB";
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR: return "VARCHAR";
    case MYSQL_TYPE_STRING: return "CHAR";
    // Types not listed get an empty name.
    default: return "";
  }
}

Kind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      // A TINYINT with display length 1 is read as a boolean; any other TINYINT is read as an
      // integer.
      return f.length == 1 ? Kind::kBool : Kind::kInt;
    case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONG: case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Kind::kInt;
    case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE: case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL:
      return Kind::kFloat;
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP:
      return Kind::kTime;
    case MYSQL_TYPE_NULL:
      return Kind::kNull;
    case MYSQL_TYPE_BIT:
      return Kind::kBytes;
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_STRING:
      // String and blob types split on the binary charset: a BLOB with it gives Bytes, while a
      // TEXT or VARCHAR column in another charset gives text.
      return f.charsetnr == kBinaryCharset ? Kind::kBytes : Kind::kText;
    default:
      return Kind::kText;
  }
}

class MySQLConnection;

// conn_ is a reference, so the connection must outlive each statement prepared on it. The
// statement owns its handle and closes it in the destructor.
class MySQLStatement final : public Statement {
 public:
  MySQLStatement(MySQLConnection& conn, MYSQL_STMT* stmt, bool reads)
      : conn_(conn), stmt_(stmt), reads_(reads) {}
  ~MySQLStatement() override { mysql_stmt_close(stmt_); }
  Result Execute(const Context& ctx, std::span<const Value> params) override;

 private:
  [[noreturn]] void Fail();
  void ReadRows(Result& out, MYSQL_RES* meta);
  MySQLConnection& conn_;
  MYSQL_STMT* stmt_;
  // Set at Prepare from ReadsOnly(sql); Execute uses it to tell a lone write from a read.
  bool reads_;  // the text only reads
};

class MySQLConnection final : public Connection {
 public:
  MySQLConnection(MySQLPtr m, MySQLOptions o) : m_(std::move(m)), options_(std::move(o)) {}

  Dialect dialect() const noexcept override { return Dialect::kMySQL; }
  // Once set, broken_ is never cleared in this class.
  bool Broken() const noexcept override { return broken_; }
  // The server's status flags of its last answer.
  bool InTransaction() const noexcept override { return (m_->server_status & SERVER_STATUS_IN_TRANS) != 0; }

  // A ping runs a trivial query through Exec.
  void Ping(const Context& ctx) override { Exec(ctx, "SELECT 1"); }

  std::unique_ptr<Statement> Prepare(const Context& ctx, std::string_view sql) override {
    ctx.ThrowIfDone();
    MYSQL_STMT* stmt = mysql_stmt_init(m_.get());
    if (stmt == nullptr) Fail();
    // The handle gets its owner before the prepare, so it is closed if a later step throws.
    auto owned = std::make_unique<MySQLStatement>(*this, stmt, ReadsOnly(sql));
    my_bool yes = 1;
    // With this attribute set, store_result fills in max_length, which ReadRows uses to size the
    // buffers for text columns.
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &yes);
    int rc = 0;
    // When the context ended during the prepare, its error is thrown instead of the client's.
    if (Guarded(ctx, [&] { rc = mysql_stmt_prepare(stmt, sql.data(), sql.size()); })) ctx.ThrowIfDone();
    if (rc != 0) StatementFailed(stmt);
    return owned;
  }

  // Begin runs under Guarded, with KILL QUERY; Commit and Rollback only use Dropping.
  void Begin(const Context& ctx) override { Simple(ctx, "START TRANSACTION"); }
  // No KILL QUERY once COMMIT is sent: it could only turn a stored commit into a reported
  // failure. The caller's context is looked at before; afterwards it bounds the COMMIT with
  // kCommitGrace more. A lost connection leaves the outcome unknown; an error the server
  // answered is a failure.
  void Commit(const Context& ctx) override {
    ctx.ThrowIfDone();
    // Read before COMMIT, because a lost connection would no longer give the id to put in
    // OutcomeUnknown.
    const std::int64_t session = SessionID();
    // A return of 0 means the server stored the commit, even if ctx ended meanwhile.
    if (Dropping(ctx, kCommitGrace, "COMMIT") == 0) return;
    const unsigned no = mysql_errno(m_.get());
    if (broken_ || ConnectionLost(no)) {
      broken_ = true;
      throw OutcomeUnknown(ErrorOf(no, mysql_error(m_.get()), mysql_sqlstate(m_.get())), session);
    }
    Fail();
  }
  // A ROLLBACK that outlasts ctx drops the connection, which ends the transaction as well.
  void Rollback(const Context& ctx) override {
    ctx.ThrowIfDone();
    // Zero grace: once ctx ends, the socket is shut at once.
    if (Dropping(ctx, {}, "ROLLBACK") != 0) Fail();
  }
  // This is the server's thread id, which Killer names in KILL QUERY.
  std::int64_t SessionID() const noexcept override {
    return static_cast<std::int64_t>(mysql_thread_id(m_.get()));
  }

  // Stops the statement that runs on this connection, from a connection of its own.
  std::function<void()> Killer() const {
    // The KILL connection uses a copy of the options whose read and write bounds are kKillTimeout,
    // so none of its steps waits longer than that.
    MySQLOptions o = options_;
    o.read_timeout = o.write_timeout = kKillTimeout;
    // The closure captures the options and the id by value, as InterruptGuard needs, since it may
    // keep running after this connection is gone. Errors from the KILL query itself are not read.
    return [o = std::move(o), id = mysql_thread_id(m_.get())] {
      MySQLPtr k = Connect(o, kKillTimeout);
      std::string sql = "KILL QUERY " + std::to_string(id);
      mysql_real_query(k.get(), sql.data(), sql.size());
    };
  }

  // Runs call() (one round trip of the client) with KILL QUERY sent when ctx ends and the
  // connection dropped kStatementGrace later. True when either happened: the connection is then
  // broken, since the KILL may still reach its next statement.
  template <class F>
  bool Guarded(const Context& ctx, F&& call) {
    // Both guards watch ctx at once. When ctx ends at time t, KILL QUERY is sent at t and the
    // socket is shut at t plus kStatementGrace, unless call() returned first.
    InterruptGuard interrupt(ctx, kStatementGrace, Killer());
    DropGuard drop(ctx, kStatementGrace, Shutter());
    call();
    // Stopping drop first means the socket is not shut after call() has returned; the wait on the
    // interrupt comes afterwards.
    drop.Stop();
    interrupt.Stop();
    // Fired is read only after both Stop calls, when it no longer changes.
    const bool ended = interrupt.Fired() || drop.Fired();
    if (ended) broken_ = true;
    return ended;
  }

  // Shuts the connection's socket, so that a call blocked on it returns.
  std::function<void()> Shutter() const {
    // Captures the socket number as it is now, so the closure does not reach into the connection
    // handle on the drop thread.
    return [fd = mysql_get_socket(m_.get())] { ShutSocket(static_cast<int>(fd)); };
  }

  // The statement's failure; for a write outside a transaction (lone) whose answer never came,
  // OutcomeUnknown.
  [[noreturn]] void WriteFailed(MYSQL_STMT* s, bool lone, std::int64_t session) {
    const unsigned no = mysql_stmt_errno(s);
    // Only a write outside a transaction gets OutcomeUnknown. Inside a transaction, a lost
    // connection loses the whole transaction, so the error is reported plainly.
    if (lone && (broken_ || ConnectionLost(no))) {
      broken_ = true;
      throw OutcomeUnknown(ErrorOf(no, mysql_stmt_error(s), mysql_stmt_sqlstate(s)), session, "write");
    }
    StatementFailed(s);
  }

  [[noreturn]] void Fail() {
    unsigned no = mysql_errno(m_.get());
    if (ConnectionLost(no)) broken_ = true;
    throw ErrorOf(no, mysql_error(m_.get()), mysql_sqlstate(m_.get()));
  }
  [[noreturn]] void StatementFailed(MYSQL_STMT* s) {
    unsigned no = mysql_stmt_errno(s);
    if (ConnectionLost(no)) broken_ = true;
    throw ErrorOf(no, mysql_stmt_error(s), mysql_stmt_sqlstate(s));
  }
  bool local_time() const { return options_.local_time; }

 private:
  // Runs a statement without parameters under Guarded. A statement that succeeded stays a success
  // even when ctx ended meanwhile.
  void Simple(const Context& ctx, const char* sql) {
    ctx.ThrowIfDone();
    int rc = 0;
    const bool ended = Guarded(ctx, [&] { rc = mysql_real_query(m_.get(), sql, std::strlen(sql)); });
    // A failure after ctx ended is reported with the context's error, which is thrown when ctx is
    // done.
    if (ended && rc != 0) ctx.ThrowIfDone();
    if (rc != 0) Fail();
  }

  // A statement without parameters whose connection is dropped grace after ctx ends; the
  // client's return code.
  int Dropping(const Context& ctx, std::chrono::steady_clock::duration grace, const char* sql) {
    DropGuard guard(ctx, grace, Shutter());
    const int rc = mysql_real_query(m_.get(), sql, std::strlen(sql));
    guard.Stop();  // a drop that fires after the call must not be missed
    // broken_ is set even when the statement returned 0, since the drop may have shut the socket
    // anyway.
    if (guard.Fired()) broken_ = true;
    return rc;
  }

  MySQLPtr m_;
  MySQLOptions options_;
  bool broken_ = false;
};

void MySQLStatement::Fail() { conn_.StatementFailed(stmt_); }

Result MySQLStatement::Execute(const Context& ctx, std::span<const Value> params) {
  ctx.ThrowIfDone();
  // The number of "?" placeholders must match the values given, or a DriverError names both
  // counts.
  unsigned long want = mysql_stmt_param_count(stmt_);
  if (want != params.size())
    throw DriverError("sql: expected " + std::to_string(want) + " arguments, got " +
                      std::to_string(params.size()));
  const size_t n = params.size();
  // Each side vector is sized before any bind points into it, so the addresses stay valid until
  // the execute; strings and bytes point into params itself.
  std::vector<MYSQL_BIND> binds(n);
  std::vector<long long> ints(n);
  std::vector<double> doubles(n);
  std::vector<signed char> bools(n);
  std::vector<MYSQL_TIME> times(n);
  for (size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, bool>) {
            bools[i] = x ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &bools[i];
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            ints[i] = x;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
          } else if constexpr (std::is_same_v<T, double>) {
            doubles[i] = x;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles[i];
          } else if constexpr (std::is_same_v<T, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(x.data());
            b.buffer_length = x.size();
          } else if constexpr (std::is_same_v<T, Bytes>) {
            b.buffer_type = MYSQL_TYPE_BLOB;
            b.buffer = const_cast<char*>(x.data.data());
            b.buffer_length = x.data.size();
          } else {
            // The time is sent as DATETIME, in local time or UTC as the connection's loc option
            // says.
            times[i] = ToMySQLTime(x, conn_.local_time());
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &times[i];
          }
        },
        params[i]);
  }
  // The bind is skipped when there are no parameters.
  if (n > 0 && mysql_stmt_bind_param(stmt_, binds.data()) != 0) Fail();

  Result out;
  MYSQL_RES* meta = nullptr;
  int rc = 0;
  // Read from the server status of the previous answer, before this statement runs.
  const bool lone = !reads_ && !conn_.InTransaction();
  const std::int64_t session = conn_.SessionID();
  // A statement that completed is reported as it completed (a write is stored), even when its
  // context ended meanwhile.
  const bool ended = conn_.Guarded(ctx, [&] {
    rc = mysql_stmt_execute(stmt_);
    if (rc == 0) {
      // Only statements that return rows have metadata. store_result reads every row into client
      // memory under the guard, so the fetches in ReadRows do not wait on the server.
      meta = mysql_stmt_result_metadata(stmt_);
      if (meta != nullptr) rc = mysql_stmt_store_result(stmt_);
    }
  });
  // Frees the metadata on every path, including throws.
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta_owner(meta, mysql_free_result);
  if (rc != 0) {
    // The context's error, unless the outcome of a write is open (told as it is).
    if (ended && !(lone && ConnectionLost(mysql_stmt_errno(stmt_)))) {
      mysql_stmt_free_result(stmt_);
      ctx.ThrowIfDone();
    }
    conn_.WriteFailed(stmt_, lone, session);
  }
  if (meta == nullptr) {
    // Counts the rows matched, not only the rows changed, because of CLIENT_FOUND_ROWS in Connect.
    out.rows_affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt_));
    return out;
  }
  ReadRows(out, meta);
  return out;
}

void MySQLStatement::ReadRows(Result& out, MYSQL_RES* meta) {
  // Frees the stored rows when ReadRows returns or throws.
  struct FreeResult {
    MYSQL_STMT* s;
    ~FreeResult() { mysql_stmt_free_result(s); }
  } free_result{stmt_};
  const unsigned ncol = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<MYSQL_BIND> binds(ncol);
  std::vector<long long> ints(ncol);
  std::vector<double> doubles(ncol);
  std::vector<MYSQL_TIME> times(ncol);
  std::vector<std::string> buffers(ncol);
  std::vector<unsigned long> lengths(ncol);
  std::vector<my_bool> nulls(ncol), errors(ncol);
  std::vector<Kind> kinds(ncol);
  for (unsigned i = 0; i < ncol; ++i) {
    const MYSQL_FIELD& f = fields[i];
    kinds[i] = KindOf(f);
    out.columns.push_back(ResultColumn{f.name, kinds[i], TypeName(f.type)});
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &nulls[i];
    b.error = &errors[i];
    b.length = &lengths[i];
    const bool decimal = f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL;
    // Booleans and integers share a 64-bit buffer, with the unsigned flag copied from the column.
    if (kinds[i] == Kind::kInt || kinds[i] == Kind::kBool) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    } else if (kinds[i] == Kind::kFloat && !decimal) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles[i];
    } else if (kinds[i] == Kind::kTime) {
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &times[i];
    } else {
      // Sized from the max_length that store_result set, and at least 1 byte: a column whose
      // values are all empty still gets a buffer.
      buffers[i].resize(std::max<unsigned long>(f.max_length, 1));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers[i].data();
      b.buffer_length = buffers[i].size();
    }
  }
  if (mysql_stmt_bind_result(stmt_, binds.data()) != 0) Fail();
  for (;;) {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) break;
    // A value longer than its buffer is an error and is never cut short.
    if (rc == MYSQL_DATA_TRUNCATED) throw DriverError("a result value did not fit its buffer");
    if (rc != 0) Fail();
    std::vector<Value> row;
    row.reserve(ncol);
    for (unsigned i = 0; i < ncol; ++i) {
      if (nulls[i]) {
        row.emplace_back(std::monostate{});
        continue;
      }
      const bool decimal = fields[i].type == MYSQL_TYPE_DECIMAL || fields[i].type == MYSQL_TYPE_NEWDECIMAL;
      switch (kinds[i]) {
        case Kind::kBool: row.emplace_back(ints[i] != 0); break;
        case Kind::kInt:
          // An unsigned value above INT64_MAX becomes a double: 18446744073709551615 gives about
          // 1.8446744073709552e19.
          if (binds[i].is_unsigned && static_cast<unsigned long long>(ints[i]) > static_cast<unsigned long long>(INT64_MAX))
            row.emplace_back(static_cast<double>(static_cast<unsigned long long>(ints[i])));
          else
            row.emplace_back(static_cast<std::int64_t>(ints[i]));
          break;
        case Kind::kFloat:
          // DECIMAL is fetched as text and parsed: "12.50" gives 12.5.
          if (decimal)
            row.emplace_back(std::strtod(std::string(buffers[i].data(), lengths[i]).c_str(), nullptr));
          else
            row.emplace_back(doubles[i]);
          break;
        case Kind::kTime: row.emplace_back(FromMySQLTime(times[i], conn_.local_time())); break;
        case Kind::kBytes: row.emplace_back(Bytes{std::string(buffers[i].data(), lengths[i])}); break;
        default: row.emplace_back(std::string(buffers[i].data(), lengths[i])); break;
      }
    }
    out.rows.push_back(std::move(row));
  }
}

}  // namespace

std::unique_ptr<Connection> OpenMySQL(const Context& ctx, const MySQLOptions& options) {
  ctx.ThrowIfDone();
  unsigned timeout = options.connect_timeout;
  // A deadline bounds the connect: 2.4 s left gives 2+1 = 3 s, and 0.3 s left gives 1 s. The
  // smaller of this and connect_timeout wins, and a connect_timeout of 0 takes it as it is.
  if (auto left = ctx.Remaining()) {
    auto secs = static_cast<unsigned>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(*left).count() + 1));
    timeout = timeout == 0 ? secs : std::min(timeout, secs);
  }
  auto conn = std::make_unique<MySQLConnection>(Connect(options, timeout), options);
  // A collation is set after connecting, with the name bound as a parameter.
  if (!options.collation.empty())
    conn->Exec(ctx, "SET collation_connection = ?", std::vector<Value>{options.collation});
  return conn;
}

}  // namespace gormdb::driver

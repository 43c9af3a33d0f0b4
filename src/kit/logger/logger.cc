/*
 * Process-wide logging that writes entries the way the Go services do. One State, made on first
 * use and never freed, holds the level, the format flag, the version, an optional test clock and
 * the current spdlog logger. FormatEntry turns a level, a message and fields into a whole line,
 * either key=value text or sorted JSON, before spdlog sees it. Outputs are StreamSink writers on
 * stdout and stderr, shared when both lead to one file, or a rotating file behind its own
 * StreamSink, and Flush drains them within a time bound. Entry gathers fields, masking
 * secret-looking names, and Log checks the level before any formatting.
 */
#include "kit/logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <spdlog/logger.h>

#include "kit/contextx/values.h"
#include "kit/errors/stack.h"
#include "kit/json/utf8.h"
#include "kit/json/writer.h"
#include "kit/logger/rotating_file_sink.h"
#include "kit/logger/stream_sink.h"

namespace kit::logger {
namespace {

struct State {
  // Kept as an integer: a level is enabled when its numeric value is at most this one.
  std::atomic<std::int64_t> level{static_cast<std::int64_t>(Level::kInfo)};
  std::atomic<bool> json{false};
  // Numbers trace ids across the process; the first id gets 1.
  std::atomic<std::uint64_t> trace_counter{0};
  std::atomic<bool> has_clock{false};  // a clock is set: read it under mu
  // Read by every entry, so without a lock every writer would queue on.
  std::atomic<std::shared_ptr<const std::string>> version{std::make_shared<const std::string>()};
  // Swapped whole by SetOutput; each writer loads its own shared_ptr, so an output replaced
  // mid-write stays alive until that write ends.
  std::atomic<std::shared_ptr<spdlog::logger>> out;
  std::mutex mu;  // guards the clock
  WallClock clock;
};

std::shared_ptr<spdlog::logger> MakeOut(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto lg = std::make_shared<spdlog::logger>("driver", std::move(sink));
  lg->set_pattern("%v");  // entries are formatted whole before they reach spdlog
  // spdlog lets everything through; filtering happens only in IsLevelEnabled.
  lg->set_level(spdlog::level::trace);
  // No flush per entry: the stream sink's flush waits for its writer. The file sink flushes
  // each entry itself.
  lg->flush_on(spdlog::level::off);
  return lg;
}

const std::shared_ptr<StreamSink>& StandardStream(Stream stream);

// Never destroyed, so that entries written during static destruction still find it.
State& S() {
  // The local static is initialised once even with threads racing; the exit hook is registered
  // only after the output exists.
  static State* s = [] {
    auto* st = new State();
    st->out = MakeOut(StandardStream(Stream::kStderr));
    // Entries still queued when the process exits go out first, within Flush's bound.
    std::atexit([] { Flush(); });
    return st;
  }();
  return *s;
}

std::chrono::system_clock::time_point Now() {
  // Every request's trace id reads the time: no lock unless a test clock is set.
  if (!S().has_clock.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  // The clock is copied under mu and called outside it, so a slow clock does not hold the lock; an
  // empty copy falls back to the system clock.
  WallClock c;
  {
    std::lock_guard lk(S().mu);
    c = S().clock;
  }
  return c ? c() : std::chrono::system_clock::now();
}

std::tm LocalTime(std::chrono::system_clock::time_point t, long* nanos = nullptr) {
  auto since = t.time_since_epoch();
  // Flooring keeps the nanosecond remainder non-negative for times before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  if (nanos) *nanos = static_cast<long>(std::chrono::nanoseconds(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string RFC3339Uncached(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTime(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff is seconds east of UTC: 19800 gives "+05:30", -18000 gives "-05:00", and zero gives
  // "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

// RFC 3339 with seconds and the zone offset ("Z" for UTC), in local time. The text changes once
// a second (or with the zone): each thread keeps its last one, so entries need not queue on the
// C library's zone lock.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const char* tz = std::getenv("TZ");
  const std::string_view zone = tz ? tz : "";
  thread_local std::int64_t last = INT64_MIN;
  thread_local std::string lastZone, text;
  // TZ is part of the key because a zone change alters the text within one second.
  if (secs != last || zone != lastZone) {
    text = RFC3339Uncached(t);
    last = secs;
    lastZone = zone;
  }
  return text;
}

spdlog::level::level_enum SpdLevel(Level l) {
  // Panic and fatal both map to critical; trace and any other value map to trace.
  switch (l) {
    case Level::kPanic:
    case Level::kFatal:
      return spdlog::level::critical;
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarning:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
    default:
      return spdlog::level::trace;
  }
}

bool NeedsQuoting(std::string_view s) {
  // Only letters, digits and - . _ / @ ^ + may stand bare: "v1.2" stays bare, while "a b" and
  // "k=v" are quoted.
  return std::any_of(s.begin(), s.end(), [](char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
             c == '/' || c == '@' || c == '^' || c == '+');
  });
}

void AppendQuoted(std::string& out, std::string_view text) {
  // Texts from peers may hold any bytes; a log line is valid UTF-8.
  const std::string s = json::utf8::ToValid(text);
  out += '"';
  // Control bytes and DEL go out as \xNN, e.g. byte 0x07 as \x07; bytes from 0x80 up, now valid
  // UTF-8, are copied as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendValue(std::string& out, std::string_view s) {
  // An empty value is written bare, so "msg=" is followed directly by the next space.
  if (s.empty() || !NeedsQuoting(s)) {
    out += s;
  } else {
    AppendQuoted(out, s);
  }
}

std::string PlainText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Non-strings go out as compact JSON; replace turns invalid UTF-8 inside them into U+FFFD
  // instead of throwing.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FormatEntry(Level level, const std::string& msg,
                        const std::vector<std::pair<std::string, nlohmann::json>>& fields,
                        bool json) {
  std::string time = RFC3339(Now());
  // Field names that clash with the entry's own keys keep their values under "fields.<name>".
  auto key_of = [](const std::string& k) {
    // A field named "msg" is written as "fields.msg", so it never overwrites the entry's own
    // message.
    return (k == "time" || k == "msg" || k == "level") ? "fields." + k : k;
  };
  if (json) {
    nlohmann::json obj = nlohmann::json::object();
    // A later field with the same key overwrites an earlier one in the JSON form.
    for (const auto& [k, v] : fields) obj[key_of(k)] = v;
    obj["time"] = time;
    obj["level"] = std::string(LevelName(level));
    obj["msg"] = msg;
    return json::Marshal(obj);  // as the Go peers write it: keys sorted, <>& escaped
  }
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(fields.size());
  for (const auto& [k, v] : fields) sorted.emplace_back(key_of(k), PlainText(v));
  // Stable, so fields with equal names keep the order they were added in.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The fixed keys come first in the text form; the time always holds ':' and is therefore quoted.
  std::string out = "time=";
  AppendValue(out, time);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& [k, v] : sorted) {
    out += ' ';
    out += k;
    out += '=';
    AppendValue(out, v);
  }
  return out;
}

// A writer of the log's outputs: its report of dropped lines is an entry like any other.
StreamSink::Options WriterOptions() {
  StreamSink::Options o;
  // The notice is formatted when it is raised, with no fields, in whichever format is set at that
  // moment.
  o.notice = [](std::string_view message) {
    return FormatEntry(Level::kWarning, std::string(message), {}, S().json.load());
  };
  return o;
}

// Whether both descriptors lead to one file (`2>&1`, one pipe, one terminal).
bool SameFile(int a, int b) {
  struct stat sa{}, sb{};
  // If either fstat fails, the descriptors count as different files and get separate writers.
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A standard stream's one writer, never destroyed. Streams that lead to one file share one
// writer, so that their lines neither cut nor overwrite each other.
const std::shared_ptr<StreamSink>& StandardStream(Stream stream) {
  static const auto make = [](int fd) {
    // Heap-allocated and never deleted, so the writers survive static destruction.
    return new std::shared_ptr<StreamSink>(std::make_shared<StreamSink>(DescriptorOutput(fd), WriterOptions()));
  };
  static const std::shared_ptr<StreamSink>* err = make(STDERR_FILENO);
  static const std::shared_ptr<StreamSink>* out = SameFile(STDOUT_FILENO, STDERR_FILENO) ? err : make(STDOUT_FILENO);
  return stream == Stream::kStdout ? *out : *err;
}

}  // namespace

std::string_view LevelName(Level level) noexcept {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  // Values outside the listed levels are named "unknown".
  return "unknown";
}

void SetVersion(std::string version) {
  // Readers load the shared pointer and copy the text, so a new version never changes a string
  // while it is being read.
  S().version.store(std::make_shared<const std::string>(std::move(version)));
}

std::string Version() { return *S().version.load(); }

void SetLevel(std::int64_t level) { S().level.store(level); }
std::int64_t GetLevel() noexcept { return S().level.load(); }
bool IsLevelEnabled(Level level) noexcept {
  return static_cast<std::int64_t>(level) <= S().level.load();
}

void SetOutput(std::shared_ptr<spdlog::sinks::sink> sink) { S().out.store(MakeOut(std::move(sink))); }

// Any format but "json" selects the text form.
void SetFormatter(std::string_view format) { S().json.store(format == "json"); }

void SetClock(WallClock clock) {
  std::lock_guard lk(S().mu);
  // The flag is stored while mu is held, so a reader that sees it set and then takes mu reads the
  // new clock.
  S().has_clock.store(static_cast<bool>(clock), std::memory_order_release);
  S().clock = std::move(clock);
}

CleanUp NewLogger(const LogOptions& o) {
  SetLevel(o.Level);
  SetFormatter(o.Format);
  // Output values other than these three, or "file" with no path, leave the current output in
  // place; level and format are set either way.
  if (o.Output == "stdout") {
    SetOutput(StandardStream(Stream::kStdout));
  } else if (o.Output == "stderr") {
    SetOutput(StandardStream(Stream::kStderr));
  } else if (o.Output == "file" && !o.OutputFile.empty()) {
    // Constructed before it replaces anything, so a failure keeps the earlier output.
    auto file = std::make_unique<RotatingFileSink>(RotationOptions{
        o.OutputFile, o.MaxAge, o.RotationTime, o.RotationSize, o.RotationCount, o.Clock});
    SetOutput(std::make_shared<StreamSink>(FileOutput(std::move(file)), WriterOptions()));
  }
  // The returned clean-up flushes the outputs.
  return [] { Flush(); };
}

bool Flush(std::chrono::milliseconds bound) {
  // One deadline covers every flush; left() is what remains of it, never below zero.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto left = [&] { return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}); };
  const std::shared_ptr<spdlog::logger> out = S().out.load();
  bool all = true;
  for (const auto& sink : out->sinks()) {
    try {
      if (auto* stream = dynamic_cast<StreamSink*>(sink.get())) {
        // The flush runs before the &&, so one failure does not skip the later flushes.
        all = stream->Flush(left()) && all;
      } else {
        sink->flush();
      }
    } catch (...) {
      all = false;
    }
  }
  // Both standard writers are drained as well, even when they are not the current output, since
  // Print writes to them directly.
  for (Stream s : {Stream::kStdout, Stream::kStderr}) all = StandardStream(s)->Flush(left()) && all;
  return all;
}

bool IsSecretName(std::string_view name) noexcept {
  std::string n;
  n.reserve(name.size());
  for (char c : name) {
    // Names are lower-cased with _, - and . removed: "API_Key" becomes "apikey", which ends in
    // "key", and "user-token" contains "token".
    if (c != '_' && c != '-' && c != '.') n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static constexpr std::string_view kMarks[] = {"password", "passwd", "pwd",  "secret",
                                                "token",    "authorization", "credential"};
  for (auto m : kMarks) {
    if (n.find(m) != std::string::npos) return true;
  }
  auto ends = [&](std::string_view s) {
    return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0;
  };
  // The two-letter names count only as the whole name.
  return ends("key") || n == "ak" || n == "sk";
}

Entry Entry::WithField(std::string key, nlohmann::json value) const {
  // Works on a copy: the Entry it is called on is left unchanged.
  Entry e = *this;
  // The value is masked before the lookup, so replacing a secret field also stores the mask.
  if (IsSecretName(key)) value = "******";
  auto it = std::find_if(e.fields_.begin(), e.fields_.end(),
                         [&](const auto& f) { return f.first == key; });
  // A repeated key keeps its first position and takes the new value.
  if (it != e.fields_.end()) {
    it->second = std::move(value);
  } else {
    e.fields_.emplace_back(std::move(key), std::move(value));
  }
  return e;
}

Entry Entry::WithError(const std::exception_ptr& err) const {
  return WithField("error", errors::Text(err));
}

void Entry::Log(Level level, std::string message) const {
  // Checked first, so disabled entries cost no formatting.
  if (!IsLevelEnabled(level)) return;
  std::string line = FormatEntry(level, message, fields_, S().json.load());
  // A local copy of the logger keeps it alive through the write even if SetOutput replaces it
  // meanwhile.
  const std::shared_ptr<spdlog::logger> out = S().out.load();
  try {
    out->log(SpdLevel(level), spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // A failing output is not the caller's problem.
  }
}

Entry WithContext(const contextx::Context& ctx) {
  Entry e;
  // version always comes first; the context fields follow only when set.
  e.fields_.emplace_back("version", *S().version.load());
  if (auto v = contextx::TraceID(ctx); !v.empty()) e.fields_.emplace_back("trace_id", v);
  if (auto v = contextx::UserID(ctx); !v.empty()) e.fields_.emplace_back("user_id", v);
  if (auto v = contextx::Tag(ctx); !v.empty()) e.fields_.emplace_back("tag", v);
  if (auto err = contextx::ErrorStack(ctx)) {
    e.fields_.emplace_back("stack", errors::TextWithStack(err));
  }
  return e;
}

void LogResponseError(const contextx::Context& ctx, const errors::ResponseError& rec,
                      std::int64_t status) {
  // Only errors with a cause and a status of 400 or more are logged; from 500 on, the context also
  // carries the cause, so the entry gets a "stack" field.
  if (!rec.Cause() || status < 400 || !IsLevelEnabled(Level::kError)) return;
  std::string text = errors::Text(rec.Cause());
  if (status >= 500) {
    WithContext(contextx::WithErrorStack(ctx, rec.Cause())).Errorf("%s", text);
  } else {
    WithContext(ctx).Errorf("%s", text);
  }
}

void Print(Stream stream, std::string_view text, Level level) {
  StandardStream(stream)->Write(text, level <= Level::kError);
}

void PlainLog(std::string_view text, Level level) {
  std::tm tm = LocalTime(std::chrono::system_clock::now());
  char buf[32];
  // Lines start as in Go's log package: the date with slashes, then the time and a space.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = buf;
  line += text;
  Print(Stream::kStderr, line, level);
}

contextx::Context MainContext() {
  return contextx::WithTag(contextx::Context::Background(), std::string(kMainTag));
}

contextx::Context NewTraceIDContext(const contextx::Context& ctx, std::string id) {
  return contextx::WithTraceID(ctx, std::move(id));
}
contextx::Context NewTagContext(const contextx::Context& ctx, std::string tag) {
  return contextx::WithTag(ctx, std::move(tag));
}
contextx::Context NewStackContext(const contextx::Context& ctx, std::exception_ptr err) {
  return contextx::WithErrorStack(ctx, std::move(err));
}
std::string FromTraceIDContext(const contextx::Context& ctx) { return contextx::TraceID(ctx); }
std::string FromUserIDContext(const contextx::Context& ctx) { return contextx::UserID(ctx); }
std::string FromTagContext(const contextx::Context& ctx) { return contextx::Tag(ctx); }
std::exception_ptr FromStackContext(const contextx::Context& ctx) {
  return contextx::ErrorStack(ctx);
}

// Ids look like trace-id-<pid>-<Y.M.D.h.m.s>[.<ms>]-<n>: 120 milliseconds add ".12", 5 add ".005",
// 0 add nothing, and n counts from 1 across all threads.
std::string NewTraceID() {
  std::uint64_t n = S().trace_counter.fetch_add(1) + 1;
  const auto since = Now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  // Everything up to the second changes once a second: made once per thread and second.
  thread_local std::int64_t last = INT64_MIN;
  thread_local std::string head;
  // The head holds the process id and the local time to the second, and is rebuilt when the second
  // changes on this thread.
  if (secs.count() != last) {
    last = secs.count();
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d.%02d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    head = "trace-id-" + std::to_string(::getpid()) + "-" + buf;
  }
  std::string out;
  out.reserve(head.size() + 26);
  out = head;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  if (ms > 0) {
    const char digits[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    // Trailing zeros are dropped; ms > 0 guarantees that a non-zero digit remains.
    size_t len = 3;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, len);
  }
  out += '-';
  out += std::to_string(n);
  return out;
}

}  // namespace kit::logger

#pragma once

// The process-wide structured logger. Entries have a level, a message and named fields and are
// written as JSON or as key=value text lines to standard output, standard error or rotating
// files. It works with its defaults (text entries at info level on standard error) from the
// first instant; NewLogger applies the Log settings once the configuration is loaded.
//
//   logger::Infof("服务启动，运行模式：%s", mode);            // no context fields
//   logger::WithContext(ctx).Errorf("调用失败: %s", err);     // version, trace_id, user_id, tag, stack
//
// Message formats use Go verbs; foreign text is always an argument. Tokens and passwords are
// never written by the logger's own code paths: WithContext does not read the context's token,
// and fields whose names mark them as secrets are masked.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/contextx/context.h"
#include "kit/errors/errors.h"
#include "kit/errors/format.h"

namespace spdlog::sinks {
class sink;
}

namespace kit::logger {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level) noexcept;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The Log settings (the configuration's Log section is copied into this).
struct LogOptions {
  std::int64_t Level = 4;                 // entries up to this level are written
  std::string Format;            // "json" for JSON entries; anything else, text entries
  std::string Output;            // "stdout", "stderr" or "file"; anything else leaves stderr
  std::string OutputFile;        // base name of the log files when Output is "file"
  std::int64_t MaxAge = 0;       // minutes a rotated file stays
  std::int64_t RotationTime = 0;   // minutes between rotations
  std::int64_t RotationSize = 0;   // bytes after which a file is rotated early; 0: never
  std::int64_t RotationCount = 0;  // number of files kept
  bool EnableHook = false;       // read by nothing
  std::vector<std::string> HookLevels;  // read by nothing
  std::string Hook;              // read by nothing
  std::int64_t HookMaxThread = 0;  // read by nothing
  std::int64_t HookMaxBuffer = 0;  // read by nothing

  WallClock Clock;  // not a setting: the clock of file rotation (tests); null means real time
};

using CleanUp = std::function<void()>;

// Applies the settings: level, format, then output. A rotating file that cannot be set up throws
// std::runtime_error and leaves the earlier output in place. The clean-up is Flush().
CleanUp NewLogger(const LogOptions& options);

// Waits until the entries and lines written so far have reached the log's output and the
// standard streams, at most `bound` for all of them, so that a blocked output cannot hold an
// exit. True when they have.
bool Flush(std::chrono::milliseconds bound = std::chrono::seconds(2));

void SetVersion(std::string version);
std::string Version();
void SetLevel(std::int64_t level);
std::int64_t GetLevel() noexcept;
bool IsLevelEnabled(Level level) noexcept;
// Replaces the output (any spdlog sink).
void SetOutput(std::shared_ptr<spdlog::sinks::sink> sink);
// "json" selects JSON entries; any other text, the text form.
void SetFormatter(std::string_view format);
// The clock of entry times and trace ids; null restores real time. For tests.
void SetClock(WallClock clock);

// One entry in the making: fields bound to it, then written at a level.
class Entry {
 public:
  Entry() = default;

  // A copy with the field added (a value whose name marks a secret is masked).
  Entry WithField(std::string key, nlohmann::json value) const;
  // A copy with the field "error" holding the error's text.
  Entry WithError(const std::exception_ptr& err) const;

  void Log(Level level, std::string message) const;

  template <class... A>
  void Logf(Level level, std::string_view format, const A&... args) const {
    if (IsLevelEnabled(level)) Log(level, errors::detail::Format(format, args...));
  }
  template <class... A>
  void Tracef(std::string_view f, const A&... a) const { Logf(Level::kTrace, f, a...); }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const { Logf(Level::kDebug, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const { Logf(Level::kInfo, f, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const { Logf(Level::kWarning, f, a...); }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const { Logf(Level::kError, f, a...); }
  // Writes at fatal level. It does not end the process: that is the caller's decision.
  template <class... A>
  void Fatalf(std::string_view f, const A&... a) const { Logf(Level::kFatal, f, a...); }
  // Writes at panic level; it throws nothing.
  template <class... A>
  void Panicf(std::string_view f, const A&... a) const { Logf(Level::kPanic, f, a...); }

  template <class... A>
  void Debugln(const A&... a) const { Lnf(Level::kDebug, a...); }
  template <class... A>
  void Infoln(const A&... a) const { Lnf(Level::kInfo, a...); }
  template <class... A>
  void Warnln(const A&... a) const { Lnf(Level::kWarning, a...); }
  template <class... A>
  void Errorln(const A&... a) const { Lnf(Level::kError, a...); }

  const std::vector<std::pair<std::string, nlohmann::json>>& Fields() const { return fields_; }

 private:
  friend Entry WithContext(const contextx::Context& ctx);
  template <class... A>
  void Lnf(Level level, const A&... a) const {
    if (!IsLevelEnabled(level)) return;
    // Go's Sprintln without its line feed.
    std::string s = gofmt::Sprintln(a...);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    Log(level, std::move(s));
  }
  std::vector<std::pair<std::string, nlohmann::json>> fields_;
};

// An entry bound to ctx with the fields "version" (always), "trace_id", "user_id", "tag" (when
// the context holds a non-empty text) and "stack" (when the context holds an error: its text
// followed by its call stack).
Entry WithContext(const contextx::Context& ctx);

// The process-wide logger without context fields (not even "version").
template <class... A>
void Tracef(std::string_view f, const A&... a) { Entry().Tracef(f, a...); }
template <class... A>
void Debugf(std::string_view f, const A&... a) { Entry().Debugf(f, a...); }
template <class... A>
void Infof(std::string_view f, const A&... a) { Entry().Infof(f, a...); }
template <class... A>
void Warnf(std::string_view f, const A&... a) { Entry().Warnf(f, a...); }
template <class... A>
void Errorf(std::string_view f, const A&... a) { Entry().Errorf(f, a...); }
template <class... A>
void Fatalf(std::string_view f, const A&... a) { Entry().Fatalf(f, a...); }
template <class... A>
void Debugln(const A&... a) { Entry().Debugln(a...); }
template <class... A>
void Infoln(const A&... a) { Entry().Infoln(a...); }
template <class... A>
void Errorln(const A&... a) { Entry().Errorln(a...); }

// How the reply writers (HTTP and gRPC alike) log an error record answered with `status`: a
// record without cause, or a status below 400, is not logged; 400 to 499 at error level with the
// cause's text as message; 500 and above the same, with the cause and its call stack as "stack".
void LogResponseError(const contextx::Context& ctx, const errors::ResponseError& rec,
                      std::int64_t status);

// The process's standard streams. Every byte the process writes to them goes through their one
// bounded writer each (see stream_sink.h), or one for both when they lead to one file: log
// entries, the statement log, script console output, start-up errors. Nothing else writes to
// them, so nothing waits for them.
enum class Stream { kStdout, kStderr };

// Queues text for the stream as one line (a line feed is added when it has none); never writes
// and never waits. Lines at error level and above are dropped last.
void Print(Stream stream, std::string_view text, Level level = Level::kInfo);

// Prints "2006/01/02 15:04:05 text" to standard error, for the few messages that come before the
// logger is configured and for those that go there whatever its output.
void PlainLog(std::string_view text, Level level = Level::kInfo);
template <class... A>
void Plainf(std::string_view f, const A&... a) { PlainLog(errors::detail::Format(f, a...)); }

// The tag of the process's own context.
inline constexpr std::string_view kMainTag = "__main__";
// The background context tagged "__main__".
contextx::Context MainContext();

// Context values as the logger names them (the same values contextx keeps).
contextx::Context NewTraceIDContext(const contextx::Context& ctx, std::string trace_id);
contextx::Context NewTagContext(const contextx::Context& ctx, std::string tag);
contextx::Context NewStackContext(const contextx::Context& ctx, std::exception_ptr err);
std::string FromTraceIDContext(const contextx::Context& ctx);
std::string FromUserIDContext(const contextx::Context& ctx);
std::string FromTagContext(const contextx::Context& ctx);
std::exception_ptr FromStackContext(const contextx::Context& ctx);

// "trace-id-<pid>-<local time 2006.01.02.15.04.05.999>-<n>", n counting from 1 per process.
std::string NewTraceID();

// True for a field name that marks a secret (password, secret, token, key, AK, SK ...).
bool IsSecretName(std::string_view name) noexcept;

}  // namespace kit::logger

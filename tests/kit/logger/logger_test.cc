/*
 * Tests kit::logger's global logger and its StreamSink. Each LoggerTest points output at an
 * in-memory stream with JSON format, level 4, an empty version and the real clock, and TearDown
 * puts back stderr and text format because these settings are shared by every test. The logger
 * tests cover level filtering, fields taken from context values, text versus JSON entries, masking
 * of secret-named fields, file output set up by NewLogger, response-error logging, and the form of
 * trace IDs. The StreamSink tests use streams whose writes can be held, to show that logging calls
 * only queue lines, the queue is bounded and counts what it drops, and pending lines go out on
 * flush and at exit.
 */
#include "kit/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "kit/contextx/values.h"
#include "kit/errors/errors.h"
#include "kit/logger/stream_sink.h"

namespace kit::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// Local 2023-12-14 10:30:05.120 in the tests' zone (Asia/Shanghai, +08:00).
system_clock::time_point At(int h, int m, int s, int ms) {
  std::tm tm{};
  tm.tm_year = 2023 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // -1 lets mktime decide daylight saving for the process's zone, so the times below depend on
  // that zone.
  tm.tm_isdst = -1;
  // mktime counts whole seconds, so the milliseconds are added afterwards.
  return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every setting is global, so each one is reset here, or a value left by an earlier test would
    // leak into this one.
    SetLevel(4);
    SetFormatter("json");
    SetVersion("");
    SetClock(nullptr);
    out_ = std::make_shared<std::ostringstream>();
    SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_));
  }
  void TearDown() override {
    // The ostream sink writes into *out_, so it is replaced here, before the fixture and its
    // stream are destroyed.
    SetOutput(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    SetFormatter("");
    SetLevel(4);
    SetClock(nullptr);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(out_->str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<nlohmann::json> Entries() {
    std::vector<nlohmann::json> v;
    // Every captured line must be one complete JSON object; nlohmann::json::parse throws on
    // anything else.
    for (auto& l : Lines()) v.push_back(nlohmann::json::parse(l));
    return v;
  }
  std::shared_ptr<std::ostringstream> out_;
};

TEST_F(LoggerTest, LevelFourWritesInfoAndAboveOnly) {
  Entry e;
  // Levels 0 to 6 run from panic to trace, and a threshold of 4 keeps 0 to 4, so five entries
  // remain.
  for (int l = 0; l <= 6; ++l) e.Logf(static_cast<Level>(l), "m%d", l);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 5u);
  const char* names[] = {"panic", "fatal", "error", "warning", "info"};
  for (int l = 0; l < 5; ++l) {
    EXPECT_EQ(entries[l]["level"], names[l]);
    EXPECT_EQ(entries[l]["msg"], "m" + std::to_string(l));
  }
  EXPECT_TRUE(IsLevelEnabled(Level::kInfo));
  EXPECT_FALSE(IsLevelEnabled(Level::kDebug));
  SetLevel(6);
  Tracef("t");
  EXPECT_EQ(Entries().back()["level"], "trace");
}

TEST_F(LoggerTest, ContextFieldsAndPlainEntries) {
  SetClock([] { return At(10, 30, 5, 120); });
  // A context with no values still adds version, even when it is empty. The plain Errorf below
  // shows that entries made without a context omit the key.
  WithContext(contextx::Context::Background()).Infof("bare");
  SetVersion("1.2.3");
  auto ctx = contextx::WithTraceID(contextx::Context::Background(), "trace-1");
  ctx = contextx::WithUserID(ctx, "user-1");
  ctx = contextx::WithTag(ctx, std::string(kMainTag));
  ctx = contextx::WithToken(ctx, "secret-token-value");
  ctx = contextx::WithErrorStack(ctx, std::make_exception_ptr(errors::NewResponse(500, 500, nullptr, "坏了")));
  WithContext(ctx).Errorf("调用 %s 失败: %v", "core", 42);
  Errorf("plain %d", 1);
  Infoln("a", 1, "b");

  auto e = Entries();
  ASSERT_EQ(e.size(), 4u);
  // The time is written to whole seconds with the zone offset, so the 120 ms set by the clock are
  // dropped.
  EXPECT_EQ(e[0], (nlohmann::json{{"level", "info"}, {"msg", "bare"}, {"time", "2023-12-14T10:30:05+08:00"},
                                  {"version", ""}}));
  EXPECT_EQ(e[1]["msg"], "调用 core 失败: 42");
  EXPECT_EQ(e[1]["level"], "error");
  EXPECT_EQ(e[1]["version"], "1.2.3");
  EXPECT_EQ(e[1]["trace_id"], "trace-1");
  EXPECT_EQ(e[1]["user_id"], "user-1");
  EXPECT_EQ(e[1]["tag"], "__main__");
  std::string stack = e[1]["stack"];
  EXPECT_EQ(stack.rfind("坏了\n", 0), 0u) << stack;
  EXPECT_FALSE(e[2].contains("version"));
  EXPECT_EQ(e[2]["msg"], "plain 1");
  EXPECT_EQ(e[3]["msg"], "a 1 b");
  // The token stored in the context must never reach the output.
  EXPECT_EQ(out_->str().find("secret-token-value"), std::string::npos);
}

TEST_F(LoggerTest, TextFormatUnlessExactlyJson) {
  SetClock([] { return At(10, 30, 5, 0); });
  // Only the exact string json selects JSON, so JSON in capitals gives text entries. In text,
  // time, level and msg come first, the other keys follow sorted, and values with spaces or
  // non-ASCII characters are quoted.
  SetFormatter("JSON");
  SetVersion("v1");
  WithContext(MainContext()).WithField("path", "/a b").WithField("n", 3).Infof("启动 %s", "ok");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "time=\"2023-12-14T10:30:05+08:00\" level=info msg=\"启动 ok\" n=3 path=\"/a b\" "
            "tag=__main__ version=v1");
  // Clears the captured text so that Lines() sees only the next entry.
  out_->str("");
  WithContext(contextx::Context::Background()).Warnf("x\"y\nz");
  EXPECT_EQ(Lines().at(0), "time=\"2023-12-14T10:30:05+08:00\" level=warning msg=\"x\\\"y\\nz\" version=v1");
}

TEST_F(LoggerTest, SecretFieldsAreMasked) {
  Entry().WithField("Password", "p4ss").WithField("SigningKey", "k3y").WithField("SK", "s3").
      WithField("token", "t0k").WithField("user", "bob").Infof("x");
  std::string s = out_->str();
  for (const char* secret : {"p4ss", "k3y", "s3", "t0k"}) EXPECT_EQ(s.find(secret), std::string::npos) << secret;
  EXPECT_NE(s.find("bob"), std::string::npos);
  // Secret words are matched inside longer names, but "task" stays visible, so the short words SK
  // and AK are not matched as plain substrings.
  EXPECT_TRUE(IsSecretName("redis_password"));
  EXPECT_TRUE(IsSecretName("AK"));
  EXPECT_FALSE(IsSecretName("task"));
  EXPECT_FALSE(IsSecretName("trace_id"));
}

TEST_F(LoggerTest, FieldsNamedLikeEntryKeysKeepBoth) {
  // A field named like a built-in key is kept under a fields. prefix instead of replacing the
  // entry's own value.
  Entry().WithField("msg", "field").Infof("message");
  auto e = Entries().at(0);
  EXPECT_EQ(e["msg"], "message");
  EXPECT_EQ(e["fields.msg"], "field");
}

TEST_F(LoggerTest, JsonEntriesAsGoWritesThem) {
  Entry().Infof("%s", std::string("a<b>&\xff"));  // invalid UTF-8 must not lose the entry
  std::string line = Lines().at(0);
  EXPECT_NE(line.find(R"("msg":"a\u003cb\u003e\u0026\ufffd")"), std::string::npos) << line;
  SetFormatter("text");
  Entry().WithField("peer", std::string("p\xfe")).Infof("%s", std::string("\xff"));
  ASSERT_EQ(Lines().size(), 2u);
  // Text entries are valid UTF-8 too: each invalid byte becomes U+FFFD.
  line = Lines().at(1);
  EXPECT_NE(line.find("msg=\"\uFFFD\""), std::string::npos) << line;
  EXPECT_NE(line.find("peer=\"p\uFFFD\""), std::string::npos) << line;
}

TEST_F(LoggerTest, NewLoggerOutputs) {
  // "file" without a file name, or an unknown output: the output stays.
  LogOptions o;
  // An output of "file" with no file name, or an unknown output name, keeps the current sink but
  // still applies the level. Level 5 lets Debugf through, and level 4 then stays set.
  o.Level = 5;
  o.Format = "json";
  o.Output = "file";
  NewLogger(o);
  Debugf("kept");
  o.Level = 4;
  o.Output = "elsewhere";
  NewLogger(o);
  Infof("kept too");
  EXPECT_EQ(Entries().size(), 2u);
  EXPECT_EQ(GetLevel(), 4);

  // Both MaxAge and RotationCount: an error, and the earlier output stays.
  auto dir = fs::temp_directory_path() / ("logger-test-" + std::to_string(::getpid()));
  LogOptions bad;
  bad.Format = "json";
  bad.Output = "file";
  bad.OutputFile = (dir / "bad.log").string();
  bad.MaxAge = 60;
  bad.RotationCount = 5;
  try {
    // Setting both retention options is rejected before any output is replaced, so the captured
    // stream still gets the next line.
    NewLogger(bad);
    FAIL() << "expected a set-up error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "options MaxAge and RotationCount cannot be both set");
  }
  Infof("still here");
  EXPECT_EQ(Entries().size(), 3u);
  fs::remove_all(dir);
}

TEST_F(LoggerTest, EntriesReadBackFromFile) {
  auto dir = fs::temp_directory_path() / ("logger-file-" + std::to_string(::getpid())) / "sub";
  // Clears anything left by an earlier run, since the file is read back line by line and must hold
  // only this run's entries.
  fs::remove_all(dir.parent_path());
  auto clock = [] { return At(10, 30, 5, 0); };
  SetClock(clock);
  SetVersion("9.9");
  LogOptions o;
  o.Format = "json";
  o.Output = "file";
  o.OutputFile = (dir / "app.log").string();
  o.RotationTime = 60;
  // The file writer gets the same fixed clock, so the name of the rotated file that the link
  // points to does not depend on when the test runs.
  o.Clock = clock;
  NewLogger(o);
  auto ctx = contextx::WithTraceID(MainContext(), NewTraceID());
  WithContext(ctx).Infof("第 %d 条", 1);
  WithContext(ctx).Debugf("not written");
  Errorf("第 %d 条", 2);
  // File writing is asynchronous, so the file is read only after Flush confirms the writer has
  // caught up.
  ASSERT_TRUE(Flush(10s));  // the file's writer has written them
  // Swapping the output releases the file sink before the file is read and removed.
  SetOutput(std::make_shared<spdlog::sinks::stderr_sink_mt>());

  EXPECT_TRUE(fs::is_symlink(dir / "app.log"));
  EXPECT_EQ(fs::read_symlink(dir / "app.log"), "app.log.202312141000");
  std::ifstream in(dir / "app.log");
  std::vector<nlohmann::json> got;
  for (std::string l; std::getline(in, l);) got.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["msg"], "第 1 条");
  EXPECT_EQ(got[0]["tag"], "__main__");
  EXPECT_EQ(got[0]["version"], "9.9");
  EXPECT_EQ(got[0]["time"], "2023-12-14T10:30:05+08:00");
  EXPECT_EQ(got[0]["trace_id"].get<std::string>().rfind("trace-id-", 0), 0u);
  EXPECT_EQ(got[1]["msg"], "第 2 条");
  EXPECT_FALSE(got[1].contains("version"));
  fs::remove_all(dir.parent_path());
}

TEST_F(LoggerTest, ReplyErrorLogging) {
  auto ctx = contextx::WithTraceID(contextx::Context::Background(), "t-9");
  auto cause = std::make_exception_ptr(std::runtime_error("数据库断开"));
  // Not logged: no cause, or a status below 400.
  LogResponseError(ctx, errors::WrapResponseWithField(nullptr, 500, "", 3, nullptr, "m"), 500);
  errors::ResponseFields message_only;
  message_only.Message = "只有消息";
  LogResponseError(ctx, errors::ResponseError(message_only), 400);
  LogResponseError(ctx, errors::Wrap400Err(cause, 2), 200);
  // Logged with the cause's text, a server error with its stack.
  LogResponseError(ctx, errors::Wrap400Err(cause, 4), 400);
  LogResponseError(ctx, errors::WrapResponseWithField(cause, 500, "", 5, nullptr, "m"), 500);
  auto e = Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["msg"], "数据库断开");
  EXPECT_EQ(e[0]["level"], "error");
  EXPECT_EQ(e[0]["trace_id"], "t-9");
  EXPECT_FALSE(e[0].contains("stack"));
  EXPECT_EQ(e[1]["msg"], "数据库断开");
  std::string stack = e[1]["stack"];
  EXPECT_EQ(stack.rfind("数据库断开\n", 0), 0u) << stack;
  EXPECT_GT(stack.size(), std::string("数据库断开\n").size());
}

TEST_F(LoggerTest, TraceIDs) {
  const std::string pid = std::to_string(::getpid());
  SetClock([] { return At(10, 30, 5, 120); });
  std::string a = NewTraceID();
  std::string b = NewTraceID();
  // Milliseconds are trimmed of trailing zeros: 120 gives .12, 0 drops the part entirely, and 7
  // gives .007. The trailing counter grows by one per call.
  std::regex form("trace-id-" + pid + "-2023\\.12\\.14\\.10\\.30\\.05\\.12-([0-9]+)");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
  EXPECT_EQ(std::stoull(mb[1]), std::stoull(ma[1]) + 1);

  SetClock([] { return At(10, 30, 5, 0); });
  std::string whole = NewTraceID();
  EXPECT_TRUE(std::regex_match(whole, std::regex("trace-id-" + pid + "-2023\\.12\\.14\\.10\\.30\\.05-[0-9]+")))
      << whole;
  SetClock([] { return At(10, 30, 5, 7); });
  EXPECT_NE(NewTraceID().find("10.30.05.007-"), std::string::npos);
}

TEST_F(LoggerTest, ContextAccessorsUnderLoggerNames) {
  auto ctx = NewTraceIDContext(contextx::Context::Background(), "t");
  ctx = NewTagContext(ctx, "tag");
  auto err = errors::New("e");
  ctx = NewStackContext(ctx, err);
  EXPECT_EQ(FromTraceIDContext(ctx), "t");
  EXPECT_EQ(FromTagContext(ctx), "tag");
  EXPECT_EQ(FromUserIDContext(ctx), "");
  EXPECT_EQ(FromStackContext(ctx), err);
  EXPECT_EQ(FromTagContext(MainContext()), "__main__");
}

// Writers logging at once through the stream sink: every line arrives once, whole, and each
// writer's lines in the order it wrote them.
TEST_F(LoggerTest, StreamSinkKeepsEveryLineOfConcurrentWriters) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  SetFormatter("");
  // SetFormatter("") above selects text entries, which the line pattern below matches.
  const auto sink = std::make_shared<StreamSink>(file);
  SetOutput(sink);
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Infof("w%d n%d %s", std::int64_t{t}, std::int64_t{i}, std::string(64, 'x'));
    });
  for (auto& w : writers) w.join();
  // The sink's own thread writes the lines: read them once it has caught up.
  ASSERT_TRUE(sink->Flush(std::chrono::seconds(30)));
  std::rewind(file);
  std::string text;
  char buf[4096];
  // The whole file is read back after the flush, since the sink's thread writes it.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  std::vector<int> next(kThreads, 0);
  std::istringstream in(text);
  int count = 0;
  const std::regex line("time=\\S+ level=info msg=\"w([0-9]+) n([0-9]+) x{64}\"");
  for (std::string l; std::getline(in, l); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    // next[t] is the index expected from writer t, so a line that is lost, repeated or out of
    // order breaks the sequence.
    EXPECT_EQ(i, next[t]++) << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
}


// An unbuffered stream whose writes go to write(cookie, ...).
std::FILE* WriteOnlyStream(void* cookie, cookie_write_function_t* write) {
  // Only a write callback is set. The buffer is switched off so that each stdio write reaches the
  // callback at once, which lets a gate hold it.
  cookie_io_functions_t io{};
  io.write = write;
  std::FILE* file = ::fopencookie(cookie, "w", io);
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

// A stream whose writes wait while its gate is shut; it keeps what was written and which thread
// wrote each line.
class GatedStream {
 public:
  // The stream's cookie is this object, so every write on file_ runs GatedStream::Write.
  GatedStream() : file_(WriteOnlyStream(this, &GatedStream::Write)) {}
  ~GatedStream() {
    // Opening the gate first lets any held write return before the stream is closed.
    Open();
    std::fclose(file_);
  }
  std::FILE* File() const { return file_; }
  void Shut() {
    std::lock_guard lk(mu_);
    shut_ = true;
  }
  void Open() {
    std::lock_guard lk(mu_);
    shut_ = false;
    cv_.notify_all();
  }
  // Waits until a write waits at the shut gate.
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_ > 0; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::size_t LinesWrittenOn(std::thread::id thread) {
    std::lock_guard lk(mu_);
    return writers_[thread];
  }

 private:
  // held_ is raised and announced before waiting, which is how WaitHeld sees a stuck writer.
  // Returning size tells stdio that all bytes were taken.
  static ssize_t Write(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<GatedStream*>(cookie);
    std::unique_lock lk(self->mu_);
    ++self->held_;
    self->cv_.notify_all();
    self->cv_.wait(lk, [&] { return !self->shut_; });
    --self->held_;
    self->text_.append(data, size);
    // Counts newlines per calling thread, so the tests can show which thread did the writing.
    self->writers_[std::this_thread::get_id()] += static_cast<std::size_t>(std::count(data, data + size, '\n'));
    return static_cast<ssize_t>(size);
  }

  std::FILE* file_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
  int held_ = 0;
  std::string text_;
  std::map<std::thread::id, std::size_t> writers_;
};

void LogTo(StreamSink& sink, spdlog::level::level_enum level, const std::string& line) {
  // Goes straight to the sink with the raw text, bypassing the logger's formatter, so each line
  // comes out as given.
  sink.log(spdlog::details::log_msg("t", level, spdlog::string_view_t(line.data(), line.size())));
}

// A logging call only hands its line over: the caller that finds the output idle does not stay
// to write the lines that others log while the output is slow.
TEST(StreamSinkTest, ALoggingCallWritesNoOtherCallersLines) {
  GatedStream out;
  out.Shut();
  StreamSink sink(out.File());
  std::thread first([&] { LogTo(sink, spdlog::level::info, "first"); });
  const std::thread::id firstId = first.get_id();
  // Once a write is held, the sink's writer is stuck and the 1000 lines below can only queue.
  ASSERT_TRUE(out.WaitHeld());
  for (int i = 0; i < 1000; ++i) LogTo(sink, spdlog::level::info, "line " + std::to_string(i));
  out.Open();
  LogTo(sink, spdlog::level::err, "an error");
  first.join();
  ASSERT_TRUE(sink.Flush(10s));
  EXPECT_EQ(out.Lines().size(), 1002u);
  // Neither logging thread appears among the writers, so only the sink's own thread wrote, and all
  // 1002 lines still arrived.
  EXPECT_EQ(out.LinesWrittenOn(firstId), 0u) << "the first caller wrote others' lines";
  EXPECT_EQ(out.LinesWrittenOn(std::this_thread::get_id()), 0u);
}

// A blocked output: callers go on (nothing waits for it, errors neither), the queue stops at its
// bound, error lines are dropped last, and once the output moves the count of dropped lines
// follows in a line of its own.
TEST(StreamSinkTest, ABlockedOutputDropsLinesAndCountsThem) {
  GatedStream out;
  out.Shut();
  StreamSink::Options o;
  o.max_pending = 4000;  // lines of 100 bytes: 30 info lines fill the part open to them
  StreamSink sink(out.File(), o);
  LogTo(sink, spdlog::level::info, "first");
  ASSERT_TRUE(out.WaitHeld());
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) LogTo(sink, spdlog::level::info, fmt::format("info {:03d} {}", i, std::string(90, 'x')));
    for (int i = 0; i < 15; ++i) LogTo(sink, spdlog::level::err, fmt::format("error {:02d} {}", i, std::string(90, 'x')));
  });
  // A logging call must return even while the output is held.
  ASSERT_EQ(logged.wait_for(10s), std::future_status::ready) << "a logging call waited for the blocked output";
  EXPECT_FALSE(sink.Flush(1ms));  // the bound holds while the output stays blocked
  out.Open();
  ASSERT_TRUE(sink.Flush(10s));
  const auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u + 30 + 10 + 1);
  EXPECT_EQ(lines[0], "first");
  for (int i = 0; i < 30; ++i) EXPECT_EQ(lines[1 + i].substr(0, 8), fmt::format("info {:03d}", i));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[31 + i].substr(0, 8), fmt::format("error {:02d}", i));
  // The count of dropped lines follows the kept lines in a line of its own.
  EXPECT_EQ(lines.back(), "log output fell behind: 75 lines dropped while its queue was full");
  // Lines after it go out as usual.
  LogTo(sink, spdlog::level::info, "moving");
  ASSERT_TRUE(sink.Flush(10s));
  EXPECT_EQ(out.Lines().back(), "moving");
}

// What is pending when the process ends goes out: the exit's flush waits for the writer, and the
// logger's clean-up is that flush.
TEST_F(LoggerTest, ExitFlushesWhatIsPending) {
  GatedStream out;
  struct Restore {
    ~Restore() { SetOutput(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
  } restore;  // the sink goes before its stream
  out.Shut();
  SetFormatter("");
  SetOutput(std::make_shared<StreamSink>(out.File()));
  std::thread first([] { Infof("first"); });
  ASSERT_TRUE(out.WaitHeld());
  // first is held inside the write, so these 50 lines stay queued and the 1 ms flush cannot
  // finish.
  for (int i = 0; i < 50; ++i) Infof("pending %d", std::int64_t{i});
  EXPECT_FALSE(Flush(std::chrono::milliseconds(1)));  // bounded while the output is blocked
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);  // lets the flush begin while the output is still blocked
    out.Open();
  });
  LogOptions o;
  o.Output = "unchanged";
  // Output "unchanged" keeps the current sink. Calling the returned clean-up flushes, and the
  // opener unblocks the stream 50 ms later, so all 51 lines must be written by the time it
  // returns.
  NewLogger(o)();
  const std::size_t written = out.Lines().size();
  opener.join();
  first.join();
  EXPECT_EQ(written, 51u);
}


// A stream to standard error whose first write takes a while (well inside the exit's flush bound).
class SlowStderr {
 public:
  SlowStderr() : file_(WriteOnlyStream(this, &SlowStderr::Write)) {}
  std::FILE* File() const { return file_; }
  void WaitWriting() {
    while (!writing_.load()) std::this_thread::yield();
  }

 private:
  static ssize_t Write(void* cookie, const char* data, size_t size) {
    // exchange returns the old value, so only the first write sleeps. Data goes straight to the
    // stderr descriptor, where the death test matches it.
    if (!static_cast<SlowStderr*>(cookie)->writing_.exchange(true)) std::this_thread::sleep_for(1500ms);
    return ::write(STDERR_FILENO, data, size);
  }
  std::FILE* file_ = nullptr;
  std::atomic<bool> writing_{false};
};

// A process that exits while lines are still on their way to a slow output writes them first.
TEST(StreamSinkDeathTest, LinesPendingAtExitAreWritten) {
  // This style runs the statement in a freshly started process, which suits a test that starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The detached thread's line is held in the slow write while the main thread logs the last line
  // and exits. Both lines must then appear in order on stderr.
  EXPECT_EXIT(
      {
        SlowStderr slow;
        SetFormatter("");
        SetOutput(std::make_shared<StreamSink>(slow.File()));
        std::thread([] { Infof("first line"); }).detach();
        slow.WaitWriting();
        Infof("last line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "first line.*\n.*last line");
}

}  // namespace
}  // namespace kit::logger

// The bounded writer in front of every output: what it reports when it drops lines, that its end
// waits for no output, and that a standard stream's reader going away ends nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "kit/logger/logger.h"
#include "kit/logger/rotating_file_sink.h"
#include "kit/logger/stream_sink.h"

namespace kit::logger {
namespace {

using namespace std::chrono_literals;

// What a gated output keeps; shared with the test, so it outlives the writer that owns the output.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  int held = 0;
  int writes = 0;
  std::string refuse;  // when set, a write takes nothing and fails with this text
  std::string text;

  void Shut() {
    std::lock_guard lk(mu);
    shut = true;
  }
  void Open() {
    std::lock_guard lk(mu);
    shut = false;
    cv.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return held > 0; });
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  bool WaitText(const std::string& want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return text == want; });
  }
};

class GatedOutput final : public LineOutput {
 public:
  explicit GatedOutput(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::size_t Write(std::string_view batch, std::string& error) override {
    Gate& g = *gate_;
    std::unique_lock lk(g.mu);
    ++g.writes;
    ++g.held;
    g.cv.notify_all();
    g.cv.wait(lk, [&] { return !g.shut; });
    --g.held;
    if (!g.refuse.empty()) {
      error = g.refuse;
      return 0;
    }
    g.text.append(batch);
    g.cv.notify_all();
    return batch.size();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

StreamSink::Options Bounded(std::size_t bytes) {
  StreamSink::Options o;
  o.max_pending = bytes;
  o.flush_bound = 10s;
  return o;
}

// Swapping the output drops the last reference to the old sink on whatever thread holds it, a
// logging one as well: its end must not wait for an output that is blocked.
TEST(BoundedWriterTest, ItsEndWaitsForNoBlockedOutput) {
  auto gate = std::make_shared<Gate>();
  gate->Shut();
  auto sink = std::make_unique<StreamSink>(std::make_unique<GatedOutput>(gate), Bounded(1000));
  sink->Write("first", false);
  ASSERT_TRUE(gate->WaitHeld());
  sink->Write("second", false);
  auto ended = std::async(std::launch::async, [&] { sink.reset(); });
  EXPECT_EQ(ended.wait_for(2s), std::future_status::ready) << "the sink's end waited for its blocked output";
  gate->Open();
  ended.wait();
  // The writer finishes what was pending on its own.
  EXPECT_TRUE(gate->WaitText("first\nsecond\n")) << gate->Text();
}

// A line that alone is longer than the queue is dropped; with nothing else to write, its report
// goes out at once rather than with some later line.
TEST(BoundedWriterTest, ALineLongerThanTheQueueIsReportedAtOnce) {
  auto gate = std::make_shared<Gate>();
  StreamSink sink(std::make_unique<GatedOutput>(gate), Bounded(1000));
  EXPECT_FALSE(sink.Write(std::string(2000, 'x'), true));
  EXPECT_TRUE(gate->WaitText("1 log lines dropped: longer than the output's queue of 1000 bytes\n")) << gate->Text();
}

// A report says what happened: an output that did not move for a while was blocked, one that
// took lines slower than they came fell behind.
TEST(BoundedWriterTest, AReportTellsABlockedOutputFromOneThatFellBehind) {
  auto gate = std::make_shared<Gate>();
  gate->Shut();
  StreamSink sink(std::make_unique<GatedOutput>(gate), Bounded(1000));
  sink.Write("first", false);
  ASSERT_TRUE(gate->WaitHeld());
  int dropped = 0;
  for (int i = 0; i < 20; ++i) dropped += sink.Write(std::string(99, 'x'), false) ? 0 : 1;
  EXPECT_EQ(dropped, 13);  // 7 lines of 100 bytes fill the 750 open to them
  std::this_thread::sleep_for(1100ms);
  gate->Open();
  ASSERT_TRUE(sink.Flush(10s));
  const std::string text = gate->Text();
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(last.rfind("log output was blocked for 1.", 0), 0u) << last;
  EXPECT_NE(last.find(" s: 13 lines dropped\n"), std::string::npos) << last;
}

// Lines the output refuses (a full disk, a closed pipe) are counted; the report follows the
// first lines it takes again, and a refusing output is not tried over and over meanwhile.
TEST(BoundedWriterTest, LinesTheOutputRefusesAreCountedAndReportedOnceItMoves) {
  auto gate = std::make_shared<Gate>();
  gate->refuse = "No space left on device";
  StreamSink sink(std::make_unique<GatedOutput>(gate), Bounded(1000));
  sink.Write("lost 1", false);
  ASSERT_TRUE(sink.Flush(10s));
  sink.Write("lost 2\nlost 3", false);
  ASSERT_TRUE(sink.Flush(10s));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(gate->mu);
    EXPECT_EQ(gate->writes, 2);
    gate->refuse.clear();
  }
  sink.Write("kept", false);
  ASSERT_TRUE(sink.Flush(10s));
  EXPECT_TRUE(gate->WaitText("kept\n3 log lines dropped: the output failed (No space left on device)\n"))
      << gate->Text();
}

// A standard stream whose reader went away: with SIGPIPE ignored (as the service has it) the
// writer drops the lines, and later ones still go out once there is a reader again.
TEST(BoundedWriterTest, AReaderThatGoesAwayEndsNothing) {
  struct IgnorePipe {
    IgnorePipe() { old = std::signal(SIGPIPE, SIG_IGN); }
    ~IgnorePipe() { std::signal(SIGPIPE, old); }
    void (*old)(int);
  } ignore;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto sink = std::make_shared<StreamSink>(DescriptorOutput(fds[1]), Bounded(1000));
  EXPECT_TRUE(sink->Write("nobody reads this", false));
  EXPECT_TRUE(sink->Flush(10s));
  EXPECT_TRUE(sink->Write("nor this", true));
  EXPECT_TRUE(sink->Flush(10s));
  ::close(fds[1]);
}

// The log file is written by its writer too: a disk that stalls (a FIFO nobody reads stands in
// for it) holds no logging call.
TEST(BoundedWriterTest, AStalledLogFileHoldsNoLoggingCall) {
  const auto dir = std::filesystem::temp_directory_path() / ("writer-file-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto at = std::chrono::system_clock::now();
  LogOptions o;
  o.Output = "file";
  o.OutputFile = (dir / "app.log").string();
  o.RotationTime = 60;
  o.Clock = [at] { return at; };
  // The file of the period is a FIFO, opened for reading so that the log can open it for writing.
  const std::string current = RotatingFileSink::PeriodName(o.OutputFile, o.RotationTime, at);
  ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0);
  const int reader = ::open(current.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  NewLogger(o);
  auto logged = std::async(std::launch::async, [] {
    for (int i = 0; i < 2000; ++i) Infof("line %d %s", std::int64_t{i}, std::string(100, 'x'));
  });
  EXPECT_EQ(logged.wait_for(10s), std::future_status::ready) << "a logging call waited for the log file";
  // Drained, so that the writer moves again and the test leaves no thread held.
  std::vector<char> buf(1 << 16);
  while (logged.wait_for(0s) != std::future_status::ready || !Flush(10ms)) (void)::read(reader, buf.data(), buf.size());
  SetOutput(std::make_shared<spdlog::sinks::null_sink_mt>());
  ::close(reader);
  std::filesystem::remove_all(dir);
}

// Print and PlainLog go through the standard streams' writers, and the exit's flush covers them
// whatever the log's output: a process that ends at once after it still has written them.
TEST(BoundedWriterDeathTest, PrintedLinesGoOutBeforeAnExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetOutput(std::make_shared<spdlog::sinks::null_sink_mt>());  // the log goes elsewhere
        // Enough that the writer is still at them when the flush begins.
        for (int i = 0; i < 2000; ++i) Print(Stream::kStderr, std::string(1000, 'x'));
        Print(Stream::kStderr, "printed line");
        PlainLog("plain line");
        Flush(10s);
        ::_exit(3);
      },
      ::testing::ExitedWithCode(3), "printed line\n[0-9/]+ [0-9:]+ plain line\n$");
}

}  // namespace
}  // namespace kit::logger

// The bounded writer in front of every output: what it reports when it drops lines, that its end
// waits for no output, and that a standard stream's reader going away ends nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
  int pass = 0;  // writes let through while shut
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
  void Step() {
    std::lock_guard lk(mu);
    ++pass;
    cv.notify_all();
  }
  bool WaitHeld(int write = 1) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return held > 0 && writes >= write; });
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
    g.cv.wait(lk, [&] { return !g.shut || g.pass > 0; });
    if (g.shut) --g.pass;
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

// Lines that are not whole in text written by two writers of `each` lines, one of X's and one of
// Y's (a report of dropped lines, which has neither, counts as whole); -1 when lines are missing.
int CutLines(const std::string& text, int each) {
  int cut = 0, x = 0, y = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t feed = text.find('\n', at);
    const std::string_view line(text.data() + at, (feed == std::string::npos ? text.size() : feed) - at);
    at = feed == std::string::npos ? text.size() : feed + 1;
    const bool xs = line.find_first_not_of('X') == std::string_view::npos;
    const bool ys = line.find_first_not_of('Y') == std::string_view::npos;
    if (!line.empty() && xs) {
      ++x;
    } else if (!line.empty() && ys) {
      ++y;
    } else if (line.find_first_of("XY") != std::string_view::npos || line.find("dropped") == std::string_view::npos) {
      ++cut;
    }
  }
  if (cut == 0 && (x != each || y != each)) {
    ADD_FAILURE() << x << " lines of X and " << y << " of Y, not " << each << " of each";
    return -1;
  }
  return cut;
}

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
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "the sink's end waited for its blocked output";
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
  // Held 1.1 s at least, longer on a busy machine.
  constexpr std::string_view blocked = "log output was blocked for ";
  ASSERT_EQ(last.rfind(blocked, 0), 0u) << last;
  EXPECT_GE(std::stod(last.substr(blocked.size())), 1.0) << last;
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

// A flush covers the report of every line dropped before it, also when that report is queued
// only once the write under way ends: the exit is a flush and then _Exit.
TEST(BoundedWriterTest, AFlushWaitsForTheReportOfLinesDroppedBeforeIt) {
  struct Case {
    const char* name;
    std::function<void(StreamSink&, Gate&)> drop;  // leaves one line dropped and one held at the gate
    const char* report;
  };
  const Case cases[] = {
      {"a line longer than the queue, during a write",
       [](StreamSink& sink, Gate& gate) {
         gate.Shut();
         sink.Write("first", false);
         ASSERT_TRUE(gate.WaitHeld());
         EXPECT_FALSE(sink.Write(std::string(2000, 'x'), false));
       },
       "1 log lines dropped: longer than the output's queue of 1000 bytes\n"},
      {"a line the output refused, then a line it took",
       [](StreamSink& sink, Gate& gate) {
         {
           std::lock_guard lk(gate.mu);
           gate.refuse = "Broken pipe";
         }
         sink.Write("lost", false);
         ASSERT_TRUE(sink.Flush(10s));
         {
           std::lock_guard lk(gate.mu);
           gate.refuse.clear();
           gate.shut = true;
         }
         sink.Write("first", false);
         ASSERT_TRUE(gate.WaitHeld(2));
       },
       "1 log lines dropped: the output failed (Broken pipe)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    StreamSink sink(std::make_unique<GatedOutput>(gate), Bounded(1000));
    c.drop(sink, *gate);
    const int writes = gate->writes;
    auto flushed = std::async(std::launch::async, [&] {
      const bool all = sink.Flush(10s);
      return std::pair(all, gate->Text());
    });
    // The flush must have begun before "first" goes out, or it counts the report in from the
    // start; its wait shows nowhere, so it is given time. (Late, it would only miss the fault.)
    std::this_thread::sleep_for(200ms);
    gate->Step();  // "first" goes out; the report, written after it, is held at the gate
    ASSERT_TRUE(gate->WaitHeld(writes + 1));
    // A flush that ended now would have missed the report; give it time to do so.
    (void)flushed.wait_for(500ms);
    gate->Open();
    const auto [all, text] = flushed.get();
    EXPECT_TRUE(all);
    EXPECT_NE(text.find("first\n" + std::string(c.report)), std::string::npos) << "written when the flush ended: " << text;
  }
}

// Lines long and short from writers that share one pipe (the two standard streams, another
// process), read slowly: each arrives whole, none with a piece of another inside it.
TEST(BoundedWriterTest, WritersSharingAPipeCutNoLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string read;
  std::thread reader([&] {
    std::vector<char> buf(4096);
    for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) {
      read.append(buf.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(100us);
    }
  });
  {
    StreamSink x(DescriptorOutput(fds[1]), Bounded(8 << 20));
    StreamSink y(DescriptorOutput(fds[1]), Bounded(8 << 20));
    for (int i = 0; i < 1000; ++i) {
      x.Write(std::string(50 + i * 37 % 4000, 'X'), false);
      y.Write(std::string(50 + i * 53 % 4000, 'Y'), false);
    }
    EXPECT_TRUE(x.Flush(60s));
    EXPECT_TRUE(y.Flush(60s));
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(CutLines(read, 1000), 0);
}

// The standard streams printed to through one file, read slowly: a pipe (`2>&1 | tee`), or a file
// opened for each stream on its own (`>log 2>log`), where two writers would write over each
// other. Every line arrives, whole. In a process of its own, whose standard streams are set
// before its writers start.
TEST(BoundedWriterDeathTest, StandardStreamsThatShareAFileCutNoLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process that runs the statement runs the test from its start: it finds the folder in
  // its environment.
  if (!std::getenv("WRITER_STREAMS_DIR")) {
    const auto made = std::filesystem::temp_directory_path() / ("writer-streams-" + std::to_string(::getpid()));
    std::filesystem::remove_all(made);
    std::filesystem::create_directories(made);
    ::setenv("WRITER_STREAMS_DIR", made.c_str(), 1);
  }
  const std::filesystem::path dir = std::getenv("WRITER_STREAMS_DIR");
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "one pipe" : "one file opened twice");
    const std::string file = (dir / (pipe ? "pipe.log" : "file.log")).string();
    EXPECT_EXIT(
        {
          std::thread copier;
          if (pipe) {
            int fds[2];
            if (::pipe(fds) != 0) ::_exit(10);
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[1]);
            // The slow reader, copying into the file that the test reads.
            copier = std::thread([&, in = fds[0]] {
              const int to = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
              std::vector<char> buf(4096);
              for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
                if (::write(to, buf.data(), static_cast<std::size_t>(n)) != n) ::_exit(11);
                std::this_thread::sleep_for(100us);
              }
              ::close(to);
            });
          } else {
            ::dup2(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
            ::dup2(::open(file.c_str(), O_WRONLY), STDERR_FILENO);
          }
          for (int i = 0; i < 1000; ++i) {
            Print(Stream::kStdout, std::string(50 + i * 37 % 4000, 'X'));
            Print(Stream::kStderr, std::string(50 + i * 53 % 4000, 'Y'));
          }
          if (!Flush(60s)) ::_exit(12);
          ::close(STDOUT_FILENO);
          ::close(STDERR_FILENO);
          if (copier.joinable()) copier.join();
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(CutLines(text, 1000), 0);
  }
  std::filesystem::remove_all(dir);
  ::unsetenv("WRITER_STREAMS_DIR");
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

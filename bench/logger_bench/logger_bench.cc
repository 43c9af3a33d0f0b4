// How many log lines the bounded writer delivers when 8 threads log a burst at once (160 000
// entries of about 170 bytes, formatted by the logger): into a pipe that a reader empties as fast
// as it can, the same through a C stream (fwrite and fflush, as standard streams were written
// before), and into /dev/null (the writer's own cost). Counters: delivered lines per second and
// the share of lines dropped.
//
// Where it drops, and why: a burst is taken whole while it fits the queue (8 MiB, 6 of them for
// lines below error level); lines are dropped only when the threads log faster than the output
// takes them for longer than the queue holds. A pipe is written in pieces of whole lines of at
// most PIPE_BUF (4 KiB), so that another writer's bytes never land inside a line; a pipe that is
// read still takes lines as fast as /dev/null does, and the loggers' own formatting sets the
// pace: no line of such a burst is dropped. Only an output that is slower than the loggers for as
// long as the queue lasts (a held pipe, a slow reader, a stalled disk) drops, and then the report
// says whether the output fell behind or was blocked.
//
// On the shared 8-core build machine (load 30-55, so the rates are low and noisy), the mean of 5
// repetitions, two runs alternating with the writer that sent each batch in one write(2):
//                        one write per batch   pieces of PIPE_BUF
//   pipe, write(2)       414k, 400k lines/s    371k, 398k lines/s
//   pipe, C stream       466k, 538k lines/s    511k, 415k lines/s
//   /dev/null, write(2)  470k, 514k lines/s    426k, 485k lines/s
// none dropped; the pipe alone over 7 repetitions, three runs each way: 324k, 341k, 349k against
// 340k, 385k, 420k lines/s.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kit/logger/logger.h"
#include "kit/logger/stream_sink.h"

namespace {

// Counts the lines its descriptor took.
class Counting final : public kit::logger::LineOutput {
 public:
  Counting(int fd, std::atomic<std::int64_t>& lines) : out_(kit::logger::DescriptorOutput(fd)), lines_(lines) {}
  std::size_t Write(std::string_view batch, std::string& error) override {
    const std::size_t n = out_->Write(batch, error);
    lines_ += std::count(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n), '\n');
    return n;
  }

 private:
  std::unique_ptr<kit::logger::LineOutput> out_;
  std::atomic<std::int64_t>& lines_;
};

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 20000;

enum class Into { kPipe, kPipeThroughStdio, kDevNull };

void Burst(benchmark::State& state, Into into) {
  const bool pipe = into != Into::kDevNull;
  int fds[2] = {-1, -1};
  std::thread reader;
  std::atomic<std::int64_t> read_lines{0};
  if (pipe) {
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    reader = std::thread([fd = fds[0], &read_lines] {
      std::vector<char> buf(1 << 20);
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) read_lines += std::count(buf.data(), buf.data() + n, '\n');
    });
  } else {
    fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  std::atomic<std::int64_t> delivered{0};
  kit::logger::SetFormatter("");
  kit::logger::SetLevel(4);
  std::FILE* stream = into == Into::kPipeThroughStdio ? ::fdopen(fds[1], "w") : nullptr;
  auto sink = stream ? std::make_shared<kit::logger::StreamSink>(stream)
                     : std::make_shared<kit::logger::StreamSink>(std::make_unique<Counting>(fds[1], delivered),
                                                                 kit::logger::StreamSink::Options{});
  kit::logger::SetOutput(sink);
  std::int64_t offered = 0;
  for (auto _ : state) {
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
      loggers.emplace_back([t] {
        const auto entry = kit::logger::Entry().WithField("thread", t).WithField("trace_id", "trace-id-1234-2024.01.01");
        for (int i = 0; i < kLinesPerThread; ++i) entry.Infof("指令 %d 已下发到设备 %s", std::int64_t{i}, "d1");
      });
    for (auto& l : loggers) l.join();
    sink->Flush(std::chrono::seconds(30));
    offered += kThreads * kLinesPerThread;
  }
  sink->Flush(std::chrono::seconds(30));
  if (stream) {
    std::fclose(stream);  // the reader counts what came through
    fds[1] = -1;
    reader.join();
    delivered = read_lines.load();
  }
  // The reports of dropped lines are delivered lines too: a handful against the burst.
  const double got = static_cast<double>(delivered.load());
  state.counters["lines_per_s"] = benchmark::Counter(got, benchmark::Counter::kIsRate);
  state.counters["dropped_pct"] = offered > 0 ? std::max(0.0, 100.0 * (1.0 - got / static_cast<double>(offered))) : 0;
  kit::logger::SetOutput(std::make_shared<kit::logger::StreamSink>(kit::logger::DescriptorOutput(STDERR_FILENO),
                                                                   kit::logger::StreamSink::Options{}));
  sink.reset();
  if (fds[1] >= 0) ::close(fds[1]);
  if (reader.joinable()) reader.join();
  if (fds[0] >= 0) ::close(fds[0]);
}

void BM_LinesIntoAPipeReadAsFastAsItCan(benchmark::State& state) { Burst(state, Into::kPipe); }
// The same through a C stream (fwrite and fflush), as the writer wrote standard streams before.
void BM_LinesIntoAPipeThroughStdio(benchmark::State& state) { Burst(state, Into::kPipeThroughStdio); }
void BM_LinesIntoDevNull(benchmark::State& state) { Burst(state, Into::kDevNull); }

BENCHMARK(BM_LinesIntoAPipeReadAsFastAsItCan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinesIntoAPipeThroughStdio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinesIntoDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

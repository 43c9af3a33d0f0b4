#include "kit/logger/stream_sink.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kit::logger {
namespace {

std::string ErrnoText(int err) {
  char buf[128];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

class Descriptor final : public LineOutput {
 public:
  explicit Descriptor(int fd) : fd_(fd), pieces_(PipeLike(fd)) {}
  std::size_t Write(std::string_view batch, std::string& error) override {
    if (!pieces_) return WriteAll(batch, error);
    // A pipe, socket or FIFO keeps a write whole only up to PIPE_BUF, and another writer (the
    // other standard stream, another process) may share it: the batch goes out in pieces of
    // whole lines that fit. A single longer line goes alone, as whole as the output keeps it.
    std::size_t done = 0;
    while (done < batch.size()) {
      // Up to the last line end within PIPE_BUF bytes; a longer line up to its own end.
      std::size_t end = batch.size();
      if (end - done > PIPE_BUF) {
        if (const void* feed = ::memrchr(batch.data() + done, '\n', PIPE_BUF)) {
          end = static_cast<std::size_t>(static_cast<const char*>(feed) - batch.data()) + 1;
        } else if (const std::size_t feed = batch.find('\n', done + PIPE_BUF); feed != std::string_view::npos) {
          end = feed + 1;
        }
      }
      const std::size_t want = end - done;
      const std::size_t n = WriteAll(batch.substr(done, want), error);
      done += n;
      if (n < want) break;
    }
    return done;
  }

 private:
  static bool PipeLike(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  }

  std::size_t WriteAll(std::string_view batch, std::string& error) {
    std::size_t done = 0;
    while (done < batch.size()) {
      const ssize_t n = ::write(fd_, batch.data() + done, batch.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Someone made the descriptor non-blocking: wait here, on the writer's thread.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      error = n < 0 ? ErrnoText(errno) : "the output took nothing";
      break;
    }
    return done;
  }

  const int fd_;
  const bool pieces_;  // write in pieces of at most PIPE_BUF
};

class CStream final : public LineOutput {
 public:
  explicit CStream(std::FILE* stream) : stream_(stream) {}
  std::size_t Write(std::string_view batch, std::string& error) override {
    const std::size_t n = std::fwrite(batch.data(), 1, batch.size(), stream_);
    if (std::fflush(stream_) != 0 || n < batch.size()) {
      error = ErrnoText(errno);
      std::clearerr(stream_);
    }
    return n;
  }

 private:
  std::FILE* const stream_;
};

// A write held this long is reported as a blocked output rather than one that fell behind.
constexpr std::chrono::seconds kBlocked{1};

}  // namespace

std::unique_ptr<LineOutput> DescriptorOutput(int fd) { return std::make_unique<Descriptor>(fd); }

struct StreamSink::Shared {
  Shared(std::unique_ptr<LineOutput> out, Options o) : output(std::move(out)), opt(std::move(o)) {}

  void Run();
  void Notice(std::chrono::steady_clock::duration held);
  bool Dropped() const { return full + too_long + failed > 0; }
  // Under mu, for a line just dropped: with the writer idle no write will report it, so the
  // report goes out now.
  void DroppedWhileIdle() {
    if (writing || !pending.empty() || failing) return;
    Notice({});
    work_cv.notify_one();
  }

  const std::unique_ptr<LineOutput> output;
  const Options opt;
  std::mutex mu;
  std::condition_variable work_cv, written_cv;
  std::string pending, spare;  // lines not yet taken by the writer; the writer's spent buffer
  std::uint64_t queued = 0;    // lines queued so far
  std::uint64_t written = 0;   // lines handed to the output so far
  // Lines dropped since the last report of them: the queue was full, the line alone is longer
  // than the queue, the output refused it (and why).
  std::uint64_t full = 0, too_long = 0, failed = 0;
  std::string failure;
  // Lines dropped so far, and how many of them a report written whole has told: a flush waits
  // for the report of every line dropped before it. The last report queued: its place among the
  // queued lines and the drops it tells.
  std::uint64_t dropped = 0, reported = 0;
  std::uint64_t report_line = 0, report_covers = 0;
  bool failing = false;  // the last write failed: a report would fail as well
  bool writing = false;  // the writer is in a write
  std::chrono::steady_clock::time_point write_began;
  bool stopping = false;
  bool ended = false;  // the writer has left: it touches the output no more
};

// Under mu: the count of dropped lines goes out as a line of its own.
void StreamSink::Shared::Notice(std::chrono::steady_clock::duration held) {
  std::vector<std::string> parts;
  if (full > 0) {
    if (held >= kBlocked) {
      parts.push_back(fmt::format("log output was blocked for {:.1f} s: {} lines dropped",
                                  std::chrono::duration<double>(held).count(), full));
    } else {
      parts.push_back(fmt::format("log output fell behind: {} lines dropped while its queue was full", full));
    }
  }
  if (too_long > 0) {
    parts.push_back(fmt::format("{} log lines dropped: longer than the output's queue of {} bytes", too_long,
                                opt.max_pending));
  }
  if (failed > 0) parts.push_back(fmt::format("{} log lines dropped: the output failed ({})", failed, failure));
  full = too_long = failed = 0;
  const std::string message = fmt::format("{}", fmt::join(parts, "; "));
  try {
    pending += opt.notice ? opt.notice(message) : message;
  } catch (...) {
    pending += message;
  }
  pending += '\n';
  ++queued;
  report_line = queued;
  report_covers = dropped;
}

void StreamSink::Shared::Run() {
  std::unique_lock lock(mu);
  for (;;) {
    work_cv.wait(lock, [&] { return stopping || !pending.empty(); });
    if (pending.empty()) break;  // stopping, and everything is out
    std::string batch = std::move(spare);
    batch.clear();
    batch.swap(pending);
    const std::uint64_t upto = queued;
    writing = true;
    write_began = std::chrono::steady_clock::now();
    lock.unlock();
    std::string error;
    std::size_t done = 0;
    try {
      done = output->Write(batch, error);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    const auto held = std::chrono::steady_clock::now() - write_began;
    // Every line not written whole is lost.
    const auto lost = done >= batch.size()
                          ? 0
                          : std::max<std::uint64_t>(1, std::count(batch.begin() + static_cast<std::ptrdiff_t>(done),
                                                                  batch.end(), '\n'));
    lock.lock();
    writing = false;
    // A burst's buffer is not kept for good.
    if (batch.capacity() <= opt.max_pending / 4) spare = std::move(batch);
    written = upto;
    if (lost > 0) {
      failed += lost;
      dropped += lost;
      failure = error.empty() ? "short write" : error;
      failing = true;
    } else {
      failing = false;
      if (report_line <= upto) reported = std::max(reported, report_covers);
      if (Dropped()) Notice(held);  // the output moved again
    }
    written_cv.notify_all();
  }
  ended = true;
  written_cv.notify_all();
}

StreamSink::StreamSink(std::FILE* stream) : StreamSink(stream, Options{}) {}

StreamSink::StreamSink(std::FILE* stream, Options options)
    : StreamSink(std::make_unique<CStream>(stream), std::move(options)) {}

StreamSink::StreamSink(std::unique_ptr<LineOutput> output, Options options)
    : shared_(std::make_shared<Shared>(std::move(output), std::move(options))) {
  // Detached: a writer held by a blocked output must not hold the sink's end; it keeps what it
  // uses alive itself.
  std::thread([s = shared_] { s->Run(); }).detach();
}

StreamSink::~StreamSink() {
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->work_cv.notify_one();
}

void StreamSink::log(const spdlog::details::log_msg& msg) {
  Write(std::string_view(msg.payload.data(), msg.payload.size()), msg.level >= spdlog::level::err);
}

bool StreamSink::Write(std::string_view text, bool urgent) {
  Shared& s = *shared_;
  const bool feed = text.empty() || text.back() != '\n';
  const std::size_t size = text.size() + (feed ? 1 : 0);
  // The last quarter of the bound is kept for urgent lines: they are dropped last.
  const std::size_t bound = urgent ? s.opt.max_pending : s.opt.max_pending - s.opt.max_pending / 4;
  std::unique_lock lock(s.mu);
  if (size > bound || s.pending.size() + size > bound) {
    ++(size > bound ? s.too_long : s.full);
    ++s.dropped;
    s.DroppedWhileIdle();
    return false;
  }
  const bool idle = s.pending.empty();  // the writer may be asleep only while nothing is pending
  s.pending.append(text.data(), text.size());
  if (feed) s.pending += '\n';
  ++s.queued;
  lock.unlock();
  if (idle) s.work_cv.notify_one();
  return true;
}

void StreamSink::flush() { Flush(shared_->opt.flush_bound); }

bool StreamSink::Flush(std::chrono::steady_clock::duration bound) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  const std::uint64_t target = s.queued, told = s.dropped;
  // A failing output takes no report: its lines are counted until it moves again.
  const auto done = [&] { return s.written >= target && (s.reported >= told || s.failing); };
  return s.written_cv.wait_for(lock, bound, [&] { return done() || s.ended; }) && done();
}

}  // namespace kit::logger

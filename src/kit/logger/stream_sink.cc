#include "kit/logger/stream_sink.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace kit::logger {

struct StreamSink::Shared {
  Shared(std::FILE* s, Options o) : stream(s), opt(std::move(o)) {}

  void Run();
  void Notice();

  std::FILE* const stream;
  const Options opt;
  std::mutex mu;
  std::condition_variable work_cv, written_cv;
  std::string pending, spare;  // lines not yet taken by the writer; the writer's spent buffer
  std::uint64_t queued = 0;    // lines queued so far
  std::uint64_t written = 0;   // lines handed to the stream so far
  std::uint64_t dropped = 0;   // lines not taken since the last report of them
  bool stopping = false;
  bool ended = false;          // the writer has left: it touches the stream no more
};

// Under mu: the count of dropped lines goes out as a line of its own.
void StreamSink::Shared::Notice() {
  const std::string message = "log output was blocked: " + std::to_string(dropped) + " lines dropped";
  dropped = 0;
  try {
    pending += opt.notice ? opt.notice(message) : message;
  } catch (...) {
    pending += message;
  }
  pending += '\n';
  ++queued;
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
    lock.unlock();
    std::fwrite(batch.data(), 1, batch.size(), stream);
    std::fflush(stream);
    lock.lock();
    // A burst's buffer is not kept for good.
    if (batch.capacity() <= opt.max_pending / 4) spare = std::move(batch);
    written = upto;
    if (dropped > 0) Notice();  // the output moved again
    written_cv.notify_all();
  }
  ended = true;
  written_cv.notify_all();
}

StreamSink::StreamSink(std::FILE* stream) : StreamSink(stream, Options{}) {}

StreamSink::StreamSink(std::FILE* stream, Options options)
    : shared_(std::make_shared<Shared>(stream, std::move(options))) {
  // Detached: a writer held by a blocked output must not hold the sink's end; it keeps what it
  // uses alive itself.
  std::thread([s = shared_] { s->Run(); }).detach();
}

StreamSink::~StreamSink() {
  std::unique_lock lock(shared_->mu);
  shared_->stopping = true;
  shared_->work_cv.notify_one();
  shared_->written_cv.wait_for(lock, shared_->opt.flush_bound, [&] { return shared_->ended; });
}

void StreamSink::log(const spdlog::details::log_msg& msg) {
  Shared& s = *shared_;
  const std::size_t size = msg.payload.size() + 1;
  // The last quarter of the bound is kept for error lines: they are dropped last.
  const std::size_t bound =
      msg.level >= spdlog::level::err ? s.opt.max_pending : s.opt.max_pending - s.opt.max_pending / 4;
  std::unique_lock lock(s.mu);
  if (s.pending.size() + size > bound) {
    ++s.dropped;
    return;
  }
  const bool idle = s.pending.empty();  // the writer may be asleep only while nothing is pending
  s.pending.append(msg.payload.data(), msg.payload.size());
  s.pending += '\n';
  ++s.queued;
  lock.unlock();
  if (idle) s.work_cv.notify_one();
}

void StreamSink::flush() { Flush(shared_->opt.flush_bound); }

bool StreamSink::Flush(std::chrono::steady_clock::duration bound) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  const std::uint64_t target = s.queued;
  return s.written_cv.wait_for(lock, bound, [&] { return s.written >= target || s.ended; }) &&
         s.written >= target;
}

}  // namespace kit::logger

#include "kit/logger/stream_sink.h"

#include <utility>

namespace kit::logger {

void StreamSink::log(const spdlog::details::log_msg& msg) {
  std::unique_lock lock(mu_);
  pending_.append(msg.payload.data(), msg.payload.size());
  pending_ += '\n';
  const std::uint64_t mine = ++queued_;
  if (writing_) {
    // The writer loops until nothing is pending, so it takes this line too. Only an error line
    // waits for it: the process may be about to end.
    if (msg.level < spdlog::level::err) return;
    ++waiting_;
    written_cv_.wait(lock, [&] { return written_ >= mine; });
    --waiting_;
    return;
  }
  writing_ = true;
  while (!pending_.empty()) {
    std::string batch = std::move(spare_);
    batch.clear();
    batch.swap(pending_);
    const std::uint64_t upto = queued_;
    lock.unlock();
    std::fwrite(batch.data(), 1, batch.size(), stream_);
    std::fflush(stream_);
    lock.lock();
    spare_ = std::move(batch);
    written_ = upto;
    if (waiting_ > 0) written_cv_.notify_all();
  }
  writing_ = false;
}

}  // namespace kit::logger

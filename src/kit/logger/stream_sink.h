#pragma once

// A spdlog sink for a standard stream (stdout, stderr) with a writer thread of its own: a logging
// call hands its line to the writer's queue and returns, and the writer writes the lines that
// gathered meanwhile in one write. The queue has a bound in bytes: past three quarters of it only
// error lines are taken, past the whole bound none. Lines not taken are counted, and once the
// output moves again the count goes out in a line of its own. So an output that stalls (a full
// pipe, a stopped terminal, a log shipper that hangs) neither holds the service nor grows it.
//
// Entries reach it formatted whole (the logger's pattern is "%v"), so it writes the payload and a
// line feed and ignores patterns and formatters.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

namespace kit::logger {

// A logging call never writes and never waits: it queues its line or drops it, and returns.
class StreamSink final : public spdlog::sinks::sink {
 public:
  struct Options {
    std::size_t max_pending = 8 << 20;            // bytes of lines waiting for the writer
    std::chrono::milliseconds flush_bound{2000};  // how long flush() and the end wait at most
    // Makes the line (without line feed) that reports dropped lines from its message; null
    // writes the message as it is.
    std::function<std::string(std::string_view message)> notice;
  };

  explicit StreamSink(std::FILE* stream);
  StreamSink(std::FILE* stream, Options options);
  // Writes what is pending within flush_bound; a writer still held by a blocked output then is
  // left to finish on its own (it touches the stream only while the stream stays blocked).
  ~StreamSink() override;
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;  // Flush(flush_bound)
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Waits until every line queued so far has been handed to the stream, at most `bound`. True
  // when it has; false when the output did not move enough in time.
  bool Flush(std::chrono::steady_clock::duration bound);

 private:
  struct Shared;  // the queue; the writer thread holds it too, so it may outlive the sink
  std::shared_ptr<Shared> shared_;
};

}  // namespace kit::logger

#pragma once

// The process's bounded writer: a spdlog sink with a writer thread of its own in front of an
// output (a standard stream's descriptor, a C stream, the rotating log file). A logging call
// hands its line to the writer's queue and returns, and the writer writes the lines that gathered
// meanwhile in one write (to a pipe, a socket or a FIFO, in pieces of whole lines, see
// DescriptorOutput). The queue has a bound in bytes: past three quarters of it only error
// lines are taken, past the whole bound none. Lines not taken, or that the output refused, are
// counted, and once the output moves again the count goes out in a line of its own saying what
// happened. So an output that stalls (a full pipe, a stopped terminal, a slow disk, a reader that
// went away) neither holds the service nor grows it.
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

// Where a writer's lines go. Used by the writer's thread only, one call at a time.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Writes the batch (whole lines, each ending in a line feed) and returns how many of its bytes
  // were written; when that is not all of them, `error` says why.
  virtual std::size_t Write(std::string_view batch, std::string& error) = 0;
};

// A file descriptor written with write(2) directly: no C stream, so no stdio lock or buffer that
// anything else (an exit's flush) could wait for. A pipe, socket or FIFO keeps a write whole only
// up to PIPE_BUF, and others may write to it too (the other standard stream, another process):
// there a batch goes out in pieces of whole lines no longer than that, a longer line alone.
std::unique_ptr<LineOutput> DescriptorOutput(int fd);

// A logging call never writes and never waits: it queues its line or drops it, and returns. Nor
// does the sink's end wait: the writer finishes what is pending on its own.
class StreamSink final : public spdlog::sinks::sink {
 public:
  struct Options {
    std::size_t max_pending = 8 << 20;            // bytes of lines waiting for the writer
    std::chrono::milliseconds flush_bound{2000};  // how long flush() waits at most
    // Makes the line (without line feed) that reports dropped lines from its message; null
    // writes the message as it is.
    std::function<std::string(std::string_view message)> notice;
  };

  // A C stream, written with fwrite and fflush; it must outlive the writer (Flush first).
  explicit StreamSink(std::FILE* stream);
  StreamSink(std::FILE* stream, Options options);
  StreamSink(std::unique_ptr<LineOutput> output, Options options);
  // Stops the writer once it has written what is pending; waits for nothing.
  ~StreamSink() override;
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;  // Flush(flush_bound)
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Queues text as one line (a line feed is added when it has none); `urgent` lines may use the
  // last quarter of the bound. False when it was dropped.
  bool Write(std::string_view text, bool urgent);

  // Waits until every line queued so far has been handed to the output, and the report of every
  // line dropped so far with them (unless the output is failing, which takes no report), at most
  // `bound`. True when it has; false when the output did not move enough in time.
  bool Flush(std::chrono::steady_clock::duration bound);

 private:
  struct Shared;  // the queue; the writer thread holds it too, so it may outlive the sink
  std::shared_ptr<Shared> shared_;
};

}  // namespace kit::logger

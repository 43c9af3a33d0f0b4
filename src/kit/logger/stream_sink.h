#pragma once

// A spdlog sink for a standard stream (stdout, stderr) that writes the lines logged at the same
// time in one write: while one thread writes, lines that other threads log meanwhile gather and
// go out together with its next write, done by that same thread before it returns. A call that
// finds no writer writes its line itself; one that finds a writer leaves its line to it and
// returns at once, except an error line, which waits until it has been handed to the system. A
// busy log costs one write per batch instead of a lock and a write per line, and no thread waits
// for another's write.
//
// Entries reach it formatted whole (the logger's pattern is "%v"), so it writes the payload and a
// line feed and ignores patterns and formatters.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/sink.h>

namespace kit::logger {

class StreamSink final : public spdlog::sinks::sink {
 public:
  explicit StreamSink(std::FILE* stream) : stream_(stream) {}

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}  // nothing is held back once log returns
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::FILE* stream_;
  std::mutex mu_;
  std::condition_variable written_cv_;
  std::string pending_, spare_;  // lines not yet taken by the writer; the writer's spent buffer
  std::uint64_t queued_ = 0;     // lines appended so far
  std::uint64_t written_ = 0;    // lines handed to the stream so far
  bool writing_ = false;
  int waiting_ = 0;
};

}  // namespace kit::logger

// What the cycle tests share: the text of a failure, and the process log captured.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "kit/logger/logger.h"

namespace cycletest {

// The text of what f throws; empty when it succeeds.
inline std::string FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Captures the process logger's output (debug level and above). Read it only once the work that
// logs has finished.

class LogCapture {
 public:
  LogCapture() : level_(kit::logger::GetLevel()) {
    kit::logger::SetLevel(static_cast<std::int64_t>(kit::logger::Level::kDebug));
    kit::logger::SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  ~LogCapture() {
    kit::logger::SetOutput(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    kit::logger::SetLevel(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return out_.str(); }
  // How often text occurs in the output.
  int Count(const std::string& text) const {
    std::string all = Text();
    int n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }

 private:
  std::int64_t level_;
  std::ostringstream out_;
};

}  // namespace cycletest

#pragma once

// Captures the process logger's output for a test. Read Text() only once the work that logs
// has finished.

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "kit/logger/logger.h"

namespace kit::sync::testing {

class LogCapture {
 public:
  LogCapture() { kit::logger::SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)); }
  ~LogCapture() { kit::logger::SetOutput(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace kit::sync::testing

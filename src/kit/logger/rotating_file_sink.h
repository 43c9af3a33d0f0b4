#pragma once

// A spdlog sink that writes to time-rotated files named "<OutputFile>.<YYYYmmddHHMM>" (the start
// of the period in local time), with a symbolic link named OutputFile to the current file. The
// logger puts it behind its bounded writer (FileOutput), so that only the writer's thread waits for
// the disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include "kit/logger/stream_sink.h"

namespace kit::logger {

struct RotationOptions {
  std::string OutputFile;          // base name and the link's name
  std::int64_t MaxAge = 0;         // minutes; files older are removed on rotation
  std::int64_t RotationTime = 0;   // minutes per period; 0: the name changes every minute
  std::int64_t RotationSize = 0;   // bytes; above 0 a full file continues in "<name>.1", ".2" ..
  std::int64_t RotationCount = 0;  // above 0: only that many newest files are kept
  std::function<std::chrono::system_clock::time_point()> Clock;  // null: real time
};

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Validates the options, creates missing directories and opens the current file; throws
  // std::runtime_error when that fails ("options MaxAge and RotationCount cannot be both set").
  explicit RotatingFileSink(RotationOptions options);

  // Appends one line (with its line feed), rotating first when due; throws when it cannot write.
  // Not flushed: flush() does that.
  void WriteLine(std::string_view line);

  // The file entries go to now.
  std::string CurrentFile();

  // The file name of the period that contains t (without generation suffix).
  static std::string PeriodName(const std::string& base, std::int64_t rotation_minutes,
                                std::chrono::system_clock::time_point t);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void Append(std::string_view line);  // under mutex_
  void Rotate(const std::string& period_name, bool size_full);
  void Link();
  void CleanUp();
  std::chrono::system_clock::time_point Now() const;

  RotationOptions opt_;
  std::filesystem::path base_;
  spdlog::details::file_helper file_;
  std::string period_;   // the period name of the open file
  std::string current_;  // the open file's name (period name plus generation)
  int generation_ = 0;
  std::size_t size_ = 0;
};

// The file as a bounded writer's output: each batch's lines in turn, one flush per batch.
std::unique_ptr<LineOutput> FileOutput(std::unique_ptr<RotatingFileSink> file);

}  // namespace kit::logger

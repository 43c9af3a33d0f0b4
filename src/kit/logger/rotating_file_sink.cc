/*
 * Writes log lines to files named after the local-time period they fall in, and rotates when the
 * period changes or the file reaches RotationSize, in which case writing goes on in numbered
 * generations of the same period. Each rotation opens the new file, points the OutputFile link at
 * it, then removes rotated files older than MaxAge or beyond the RotationCount newest. Append is
 * the one write path. spdlog's sink_it_ reaches it under the base sink's mutex_, and WriteLine
 * reaches it under that same mutex for RotatingOutput, which writes each batch line by line and
 * flushes once per batch.
 */
#include "kit/logger/rotating_file_sink.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kit::logger {

namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(RotationOptions options) : opt_(std::move(options)) {
  if (opt_.OutputFile.empty()) throw std::runtime_error("log output file is empty");
  if (opt_.MaxAge < 0) opt_.MaxAge = 0;
  if (opt_.RotationCount < 0) opt_.RotationCount = 0;
  if (opt_.RotationTime < 0) opt_.RotationTime = 0;
  if (opt_.RotationSize < 0) opt_.RotationSize = 0;
  if (opt_.MaxAge > 0 && opt_.RotationCount > 0) {
    throw std::runtime_error("options MaxAge and RotationCount cannot be both set");
  }
  // With neither limit set, files are kept for a week (7*24*60 = 10080 minutes). After this,
  // exactly one of MaxAge and RotationCount is positive, so CleanUp applies exactly one rule.
  if (opt_.MaxAge == 0 && opt_.RotationCount == 0) opt_.MaxAge = 7 * 24 * 60;
  base_ = fs::path(opt_.OutputFile);
  std::error_code ec;
  if (base_.has_parent_path()) {
    fs::create_directories(base_.parent_path(), ec);
    if (ec) {
      throw std::runtime_error("cannot create log directory " + base_.parent_path().string() +
                               ": " + ec.message());
    }
  }
  // The link's name must not be taken by a real file: replacing it would lose that file.
  auto st = fs::symlink_status(base_, ec);
  // A missing name gives a not-found status and passes. An existing link is later replaced by
  // Link.
  if (!ec && fs::exists(st) && !fs::is_symlink(st)) {
    throw std::runtime_error("log link name " + opt_.OutputFile + " exists and is not a link");
  }
  try {
    // This call is not size-full, but the loop in Rotate still skips generations of this period
    // that an earlier run already filled.
    Rotate(PeriodName(opt_.OutputFile, opt_.RotationTime, Now()), false);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot open log file: ") + e.what());
  }
}

std::chrono::system_clock::time_point RotatingFileSink::Now() const {
  return opt_.Clock ? opt_.Clock() : std::chrono::system_clock::now();
}

std::string RotatingFileSink::PeriodName(const std::string& base, std::int64_t rotation_minutes,
                                         std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round toward zero; stepping back one second when the result lies after t gives
  // the floor.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // floor for instants before 1970
  std::tm local{};
  localtime_r(&secs, &local);
  // Truncate the local wall-clock time to a multiple of the period (a minute when 0).
  std::int64_t local_secs = static_cast<std::int64_t>(secs) + local.tm_gmtoff;
  std::int64_t period = (rotation_minutes > 0 ? rotation_minutes : 1) * 60;
  // With a 60-minute period, 3600 s and local_secs 7384 give 7384 % 3600 = 184, so start is 7200.
  // The double modulo keeps the remainder non-negative: -100 gives 3500, so start is -3600.
  std::int64_t start = local_secs - ((local_secs % period) + period) % period;
  std::time_t start_t = static_cast<std::time_t>(start);
  std::tm fields{};
  gmtime_r(&start_t, &fields);
  char buf[32];
  // The result is always 12 digits, and ParseRotated depends on that.
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &fields);
  return base + "." + buf;
}

std::string RotatingFileSink::CurrentFile() {
  std::lock_guard lk(mutex_);
  return current_;
}

void RotatingFileSink::Rotate(const std::string& period_name, bool size_full) {
  // A new period restarts at generation 0. A full file in the same period moves to the next
  // generation. Otherwise the generation stays.
  if (period_name != period_) {
    generation_ = 0;
  } else if (size_full) {
    ++generation_;
  }
  std::string name;
  std::error_code ec;
  for (;;) {
    name = generation_ == 0 ? period_name : period_name + "." + std::to_string(generation_);
    // With limit 100, if the period file holds 200 bytes and ".1" holds 50, ".1" is opened. A name
    // whose size cannot be read counts as free.
    if (opt_.RotationSize <= 0) break;
    auto sz = fs::file_size(name, ec);
    if (ec) break;  // free
    if (static_cast<std::int64_t>(sz) < opt_.RotationSize) break;  // room left in it
    ++generation_;
  }
  // The file is opened without truncation, so it appends, and size_ starts at the existing length.
  file_.open(name, false);
  period_ = period_name;
  current_ = name;
  size_ = file_.size();
  Link();
  CleanUp();
}

void RotatingFileSink::Link() {
  // A relative target keeps the link valid when the directory moves.
  fs::path target = fs::path(current_).filename();
  fs::path tmp = base_;
  tmp += "_symlink";
  std::error_code ec;
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  if (ec) return;
  // The rename puts the new link over the old one in a single step. If it fails, the old link
  // stays.
  fs::rename(tmp, base_, ec);
  if (ec) fs::remove(tmp, ec);
}

namespace {

// "<base>.<12 digits>" or "<base>.<12 digits>.<n>": the period and generation, else false.
bool ParseRotated(const std::string& name, const std::string& base, std::string& period,
                  long& gen) {
  // The shortest match is the base name, a dot and 12 digits: base.size() + 13.
  if (name.size() < base.size() + 13 || name.compare(0, base.size() + 1, base + ".") != 0) {
    return false;
  }
  std::string rest = name.substr(base.size() + 1);
  if (rest.size() < 12 || !std::all_of(rest.begin(), rest.begin() + 12, ::isdigit)) return false;
  period = rest.substr(0, 12);
  gen = 0;
  if (rest.size() == 12) return true;
  if (rest[12] != '.' || rest.size() == 13) return false;
  std::string g = rest.substr(13);
  // At most 9 digits, so stol cannot overflow.
  if (!std::all_of(g.begin(), g.end(), ::isdigit) || g.size() > 9) return false;
  gen = std::stol(g);
  return true;
}

}  // namespace

void RotatingFileSink::CleanUp() {
  struct Old {
    fs::path path;
    std::string period;
    long gen;
    std::chrono::system_clock::time_point mtime;
  };
  std::vector<Old> files;
  fs::path dir = base_.has_parent_path() ? base_.parent_path() : fs::path(".");
  std::string base_name = base_.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    // is_regular_file follows links, so links, including the OutputFile link, are excluded by the
    // second test.
    if (!it->is_regular_file(ec2) || it->is_symlink(ec2)) continue;
    std::string period;
    long gen = 0;
    if (!ParseRotated(it->path().filename().string(), base_name, period, gen)) continue;
    auto ft = fs::last_write_time(it->path(), ec2);
    if (ec2) continue;
    files.push_back({it->path(), period, gen,
                     std::chrono::file_clock::to_sys(ft)});
  }
  fs::path current = fs::path(current_).filename();
  if (opt_.MaxAge > 0) {
    // Age is taken from the last write time, not from the period in the name.
    auto cutoff = Now() - std::chrono::minutes(opt_.MaxAge);
    for (const auto& f : files) {
      if (f.path.filename() != current && f.mtime < cutoff) fs::remove(f.path, ec);
    }
  }
  if (opt_.RotationCount > 0 && files.size() > static_cast<std::size_t>(opt_.RotationCount)) {
    std::sort(files.begin(), files.end(), [](const Old& a, const Old& b) {
      // Newest first. Fixed-width digit periods compare as text in time order, and within a period
      // a higher generation is newer.
      return a.period != b.period ? a.period > b.period : a.gen > b.gen;
    });
    // The current file always stays and counts as one of the kept.
    std::size_t others = static_cast<std::size_t>(opt_.RotationCount) - 1;
    for (const auto& f : files) {
      if (f.path.filename() == current) continue;
      if (others > 0) {
        --others;
        continue;
      }
      fs::remove(f.path, ec);
    }
  }
}

void RotatingFileSink::Append(std::string_view line) {
  std::string period = PeriodName(opt_.OutputFile, opt_.RotationTime, Now());
  // The size is checked before writing, so a file can pass RotationSize by one line.
  bool full = opt_.RotationSize > 0 && static_cast<std::int64_t>(size_) >= opt_.RotationSize;
  if (period != period_ || full) Rotate(period, full);
  spdlog::memory_buf_t buf;
  buf.append(line.data(), line.data() + line.size());
  file_.write(buf);
  size_ += buf.size();
}

void RotatingFileSink::WriteLine(std::string_view line) {
  std::lock_guard lk(mutex_);
  Append(line);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  try {
    Append(std::string_view(buf.data(), buf.size()));
    // Errors are swallowed, so a failed rotation or write loses only this entry.
    file_.flush();  // each entry reaches the file as it is written
  } catch (...) {
    // A write failure is the writer's concern; the caller's work goes on.
  }
}

void RotatingFileSink::flush_() {
  try {
    file_.flush();
  } catch (...) {
  }
}

namespace {

class RotatingOutput final : public LineOutput {
 public:
  explicit RotatingOutput(std::unique_ptr<RotatingFileSink> file) : file_(std::move(file)) {}
  // On a throw, done covers only the lines written whole before it, which tells the caller how far
  // the batch got. A last line without a line feed is written as it is.
  std::size_t Write(std::string_view batch, std::string& error) override {
    std::size_t done = 0;
    try {
      while (done < batch.size()) {
        std::size_t end = batch.find('\n', done);
        end = end == std::string_view::npos ? batch.size() : end + 1;
        file_->WriteLine(batch.substr(done, end - done));
        done = end;
      }
      file_->flush();
    } catch (const std::exception& e) {
      error = e.what();
    }
    return done;
  }

 private:
  std::unique_ptr<RotatingFileSink> file_;
};

}  // namespace

std::unique_ptr<LineOutput> FileOutput(std::unique_ptr<RotatingFileSink> file) {
  return std::make_unique<RotatingOutput>(std::move(file));
}

}  // namespace kit::logger

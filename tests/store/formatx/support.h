/*
 * Builds the expected JSON values and the test conditions used by the formatx tests. Times are
 * made in the process's local zone, which the tests assume is Asia/Shanghai. Point wraps a parsed
 * text through TimeValue, and the range helpers pair two operands under $gte and $lt in the shape
 * the rewrite produces. A FixedNow or a LogCapture changes clock or logger state for as long as
 * the object lives.
 */
#pragma once

// Fixed clocks, local times and log capture for the formatx tests (TZ=Asia/Shanghai).

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "kit/logger/logger.h"
#include "kit/util/timex/time.h"
#include "store/formatx/time_value.h"

namespace formatx::testing {

inline kit::timex::Time Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
  return kit::timex::Time::Date(y, mo, d, h, mi, s, ns, kit::timex::Location::Local());
}

// "2024-05-15 14:37:25" as a point-in-time value.
inline nlohmann::json Point(std::string_view text) {
  return TimeValue(kit::timex::ParseDateTime(text));
}

inline nlohmann::json Range(nlohmann::json gte, nlohmann::json lt) {
  return nlohmann::json{{"$gte", std::move(gte)}, {"$lt", std::move(lt)}};
}
// Both ends are parsed as points, so PointRange("a", "b") is {"$gte": Point(a), "$lt": Point(b)}.
inline nlohmann::json PointRange(std::string_view gte, std::string_view lt) { return Range(Point(gte), Point(lt)); }
inline nlohmann::json NullRange() { return Range(nullptr, nullptr); }

// The clock stands still at `now` for the life of the object.
class FixedNow {
 public:
  // The stored Time and the held clock come from the same instant, so now() always matches what
  // the code under test reads.
  explicit FixedNow(const kit::timex::Time& now) : now_(now), clock_(now.TimePoint()) {}
  const kit::timex::Time& now() const { return now_; }

 private:
  kit::timex::Time now_;
  kit::timex::ScopedClock clock_;
};

class LogCapture {
 public:
  LogCapture() { kit::logger::SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)); }
  // Destruction installs a new stderr sink rather than restoring whatever output was set before.
  ~LogCapture() { kit::logger::SetOutput(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
  std::string Text() const { return out_.str(); }
  int Count(std::string_view what) const {
    std::string s = Text();
    int n = 0;
    // Counts matches that do not overlap, because the search resumes after each match. In "aaa",
    // the pattern "aa" counts once.
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
};

}  // namespace formatx::testing

// Cron schedules and their parser.
//
// An expression has six fields, seconds first, separated by blanks:
//
//   field          values
//   second         0-59
//   minute         0-59
//   hour           0-23
//   day of month   1-31
//   month          1-12 or jan-dec
//   day of week    0-6 (0 = Sunday) or sun-sat
//
// Each field is "*" or "?" (any), a value, a range "a-b", either followed by a step "/n", or a
// comma-separated list of these; names match without regard to case. When neither day field is
// a bare "*" or "?", a day matches when either day field matches; otherwise both must match.
// Descriptors: "@yearly"/"@annually", "@monthly", "@weekly", "@daily"/"@midnight", "@hourly",
// and "@every <duration>" (Go duration syntax such as "90s", "1h30m"; at least one second,
// fractions of a second are dropped), counted from the time the entry is added.
//
// Times are wall-clock times in the process's zone (TZ, read through libc). Across a daylight-
// saving change: a wall-clock time skipped by a forward change runs at the first instant after
// the change, once; a wall-clock time that occurs twice in a backward change runs once (at its
// first occurrence) when the hour field names particular hours, and at both occurrences when the
// hour field is any hour, so that interval schedules keep their pace.
//
// Every refused expression throws kit::errors::ResponseError (status 400, code 400) whose text
// says which field is wrong and why.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace kit::cron {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// When an entry runs next.
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first run time strictly after t, in whole seconds; nullopt when there is none within
  // five years (an expression such as 30 February).
  virtual std::optional<TimePoint> Next(TimePoint t) const = 0;
};

// A schedule of the six cron fields.
class SpecSchedule final : public Schedule {
 public:
  // Bit i of a field is set when value i matches.
  std::uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  // The day field was written as a bare "*" or "?".
  bool dom_any = false, dow_any = false;

  std::optional<TimePoint> Next(TimePoint t) const override;
  bool DayMatches(int day_of_month, int weekday) const;
};

// "@every": a fixed interval from the previous run.
class ConstantDelaySchedule final : public Schedule {
 public:
  explicit ConstantDelaySchedule(std::chrono::seconds delay) : delay_(delay) {}
  std::chrono::seconds Delay() const { return delay_; }
  std::optional<TimePoint> Next(TimePoint t) const override;

 private:
  std::chrono::seconds delay_;
};

// Which fields an expression has; fields left out take their default (second 0, others any).
enum ParseOption : unsigned {
  kSecond = 1u << 0,
  kMinute = 1u << 1,
  kHour = 1u << 2,
  kDom = 1u << 3,
  kMonth = 1u << 4,
  kDow = 1u << 5,
  kDescriptor = 1u << 6,
};

class Parser {
 public:
  explicit Parser(unsigned options);
  // Throws kit::errors::ResponseError for an expression it refuses.
  std::shared_ptr<const Schedule> Parse(std::string_view spec) const;

 private:
  unsigned options_;
};

// The scheduler's parser: six fields beginning with seconds, descriptors allowed.
Parser SecondsParser();

// Go's duration syntax ("1h30m", "1.5s", "300ms"); throws std::invalid_argument.
std::chrono::nanoseconds ParseGoDuration(std::string_view text);

}  // namespace kit::cron

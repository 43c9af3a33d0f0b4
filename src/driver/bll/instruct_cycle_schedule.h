// The plan scheduler's interval schedules: every n days, every n weeks on a weekday, or every n
// months on a day of the month, each at a local time of day. They run on the kit's cron
// scheduler beside its cron-expression entries (Cron::Schedule).
//
//   auto s = IntervalSchedule::Days(2, "10:30:00", now);  // throws a plain error
//   cron->Schedule(s, job);
//
// The first run is the next occurrence of the time from the moment the schedule is made; the
// later ones follow at whole intervals from it. Next() counts from the first run rather than
// from the previous one, so a firing that was missed (the process asleep, the clock set
// forward) runs once and the pace stays.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "kit/cron/schedule.h"

namespace drvsvc::bll {

class IntervalSchedule final : public kit::cron::Schedule {
 public:
  using TimePoint = kit::cron::TimePoint;

  // hms: "hh:mm:ss" or "hh:mm" (hours 0-23, minutes and seconds 0-59). n below 1 and a time of
  // day that does not read throw a plain error.
  static std::shared_ptr<const IntervalSchedule> Days(long long n, std::string_view hms, TimePoint from);
  // weekday 0-6, 0 = Sunday.
  static std::shared_ptr<const IntervalSchedule> Weeks(long long n, int weekday, std::string_view hms,
                                                       TimePoint from);
  // day of the month 1-28.
  static std::shared_ptr<const IntervalSchedule> Months(long long n, int day, std::string_view hms,
                                                        TimePoint from);

  std::optional<TimePoint> Next(TimePoint t) const override;
  TimePoint First() const;

 private:
  enum class Unit { kDay, kMonth };
  IntervalSchedule(Unit unit, long long step, int y, int m, int d, int hh, int mm, int ss)
      : unit_(unit), step_(step), year_(y), month_(m), day_(d), hh_(hh), mm_(mm), ss_(ss) {}
  TimePoint At(long long k) const;  // the k-th run, 0 the first

  Unit unit_;
  long long step_;         // days or months between runs
  int year_, month_, day_;  // local date of the first run
  int hh_, mm_, ss_;
};

}  // namespace drvsvc::bll

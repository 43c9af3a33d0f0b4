// The grammar of relative-time texts, resolved against a reference time into bounds that are
// points in time. What a caller writes for each outcome (points in time, date-time texts, null,
// nothing) and what it logs is its own business: the store's filter rewriting writes texts for
// most forms, the operator-map rewriting points in time, the flow-filter rewriting texts.
//
// Forms, tried in this order (the first that applies decides):
//   1. the eight fixed words "今天" "昨天" "明天" "本周" "上周" "今年" "去年" "明年"
//   2. the empty text
//   3. "now" forms (only when asked for): now d, now - 2h, nowzero + 1M ...
//   4. 前NU, 前NU当前: N units back, aligned on unit boundaries or (当前) counted from now
//   5. 后NU, 后NU当前: N units forward
//   6. 当前U: the unit that holds the reference time
//   7. an absolute date-time text in the layout that timex::FormatTimeFormat guesses
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/util/timex/time.h"

namespace formatx {

enum class TimeUnit { kYear, kQuarter, kMonth, kWeek, kDay, kHour, kMinute, kSecond };

// "年" "季度" "月" "周" "天" "时" "分" "秒", exactly.
std::optional<TimeUnit> UnitFromWord(std::string_view word);
// "Y" "Q" "M" "w" "d" "h" "m" "s", exactly (case matters: "M" month, "m" minute).
std::optional<TimeUnit> UnitFromLetter(std::string_view letter);

struct RelativeTime {
  enum class Form {
    kFixedWord,   // form 1: start and end set
    kEmpty,       // form 2
    kRange,       // forms 3-6: start and end both set, or both absent for an unknown unit
    kPoint,       // form 7: point set
    kNoValue,     // a "now" form that names nothing (operator not "+"/"-", wrong count of parts)
    kBadCount,    // the count is not a whole number; reason says why
    kUnreadable,  // no form applies and the text is no date-time
  };
  Form form = Form::kUnreadable;
  std::optional<kit::timex::Time> start;  // included
  std::optional<kit::timex::Time> end;    // excluded
  std::optional<kit::timex::Time> point;
  std::string reason;
};

struct ResolveOptions {
  bool now_forms = true;  // form 3
};

// Resolves text (taken as it stands: no trimming, no case folding) against reference, which is
// read in local time. The fixed words and the aligned forms read the clock themselves through
// the calendar functions of timex; the exact and current-period forms count from reference.
// Bounds built from calendar fields have no fraction of a second; a bound that is the
// reference itself keeps its fraction. Never throws.
RelativeTime ResolveRelativeTime(std::string_view text, const kit::timex::Time& reference,
                                 const ResolveOptions& options = {});

// The count of a 前/后/now form read as a signed decimal whole number, or none with the reason
// in Go's strconv wording. Counts so large that the calendar arithmetic would overflow are out
// of range too.
std::optional<std::int64_t> ParseCount(std::string_view text, std::string& reason);

}  // namespace formatx

// Relative-time values in query filters, and the texts of lists of values.
//
// Before a query filter becomes SQL, FormatDynamicTimeRangeMap replaces, in place, the
// relative-time texts its users write where a time belongs ("今天", 前3天, now - 2h ...) by time
// ranges {"$gte": start, "$lt": end} or by normalised date-time texts. A bound or value is either
// a point in time (see time_value.h) or a text "2006-01-02 15:04:05" in local time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"
#include "kit/util/timex/time.h"
#include "store/formatx/convert.h"
#include "store/formatx/relative.h"
#include "store/formatx/time_value.h"

namespace formatx {

// Column descriptors by column name.
using ColumnMap = std::map<std::string, kit::entitys::ExcelColNameTypeExt>;

// What one text of a filter resolves to.
struct DynamicTimeResult {
  enum class Kind {
    Range,  // timeMap: a new map {"$gte": startPoint, "$lt": endPoint} takes the text's place
    Value,  // queryTime: a date-time text or null takes the text's place
    Keep,   // the text stays
  };
  Kind kind = Kind::Keep;
  nlohmann::json timeMap;
  nlohmann::json queryTime;

  // Stores the result in place of the text (nothing for Keep).
  void ApplyTo(nlohmann::json& place) const;
};

// Resolves one text against timeNow (local time). The eight fixed words give ranges of points
// in time, every other form texts; an unknown unit gives a range of two nulls, the empty text and
// a "now" form that names nothing a null value; an unreadable count is logged ("时间周期转数字失败:%s")
// and kept; a text that is no date-time is kept silently.
DynamicTimeResult FormatDynamicTimeText(std::string_view originTime, const kit::timex::Time& timeNow);

// Rewrites in place every text operand of an operator map ({"$gte": "前3天", "$ne": 5}): ranges
// and absolute date-times become points in time, the empty text null; "now" forms are not known
// here and stay, as does an unreadable text. Operands that are not texts, and a value that is no
// map, are left alone. Reads the clock once for its reference time.
void FormatDynamicTimeLoopMap(nlohmann::json& innerTimeMap);

// Weekday names by day-of-week number ("1" Sunday to "7" Saturday) and by three-letter day name
// ("SUN" to "SAT").
extern const std::map<std::string, std::string> WeekEnumMap;

// The fourteen built-in time field names ("time", "createTime", ...), for keys that are not
// columns.
bool IsBuiltinTimeField(std::string_view key);

// Rewrites the relative-time values of the filter's time fields in place, on the top level, in
// the element maps of a top-level "$or" list and in the maps of the "$and" lists inside those
// elements. A key is a time field when it is a column whose Format is not empty, or, when it is
// no column, a built-in time field name. No key is added or removed; a filter that is no map is
// left alone. The clock is read once, so every exact "now" form of one call counts from the same
// instant. Rewriting an already rewritten filter changes no instant.
void FormatDynamicTimeRangeMap(nlohmann::json& filterMap, const ColumnMap& excelColNameTypeExtMap = {});

// The texts of a list of values (InterfaceTypeToString): a value without a text is dropped, but
// an empty text stays as an empty entry. A value that is no list gives an empty list.
std::vector<std::string> InterfaceListToStringList(const nlohmann::json& params);

}  // namespace formatx

/*
 * Rewrites filter maps in place, replacing relative time texts in time fields with a JSON value or
 * a $gte/$lt range, chosen by the form ResolveRelativeTime returns. A key is a time field when its
 * column entry has a non-empty Format or, with no column entry, when it is a built-in time name.
 * FormatDynamicTimeRangeMap walks the top level and the $or and $and nesting, passing one local
 * now to each field. A JSON list can also be turned into texts.
 */
#include "store/formatx/format.h"

#include <array>

#include "kit/logger/logger.h"

namespace formatx {
namespace {

using kit::timex::Time;
using Form = RelativeTime::Form;

// One %s, filled with the resolver's reason when a count cannot be read.
constexpr std::string_view kCountFailure = "时间周期转数字失败:%s";

nlohmann::json TextOf(const std::optional<Time>& t) {
  // Texts are written in the process's local zone, whatever the zone of t.
  return t ? nlohmann::json(t->Local().FormatDateTime()) : nlohmann::json(nullptr);
}

nlohmann::json PointOf(const std::optional<Time>& t) { return t ? TimeValue(*t) : nlohmann::json(nullptr); }

// The start is inclusive and the end exclusive.
nlohmann::json RangeMap(nlohmann::json start, nlohmann::json end) {
  nlohmann::json m = nlohmann::json::object();
  m["$gte"] = std::move(start);
  m["$lt"] = std::move(end);
  return m;
}

enum class Route { kNone, kColumn, kName };

Route RouteOf(const std::string& key, const ColumnMap& columns) {
  // A column entry wins over a built-in name: a column with an empty Format is skipped even if its
  // key is built-in.
  if (auto it = columns.find(key); it != columns.end()) return it->second.Format.empty() ? Route::kNone : Route::kColumn;
  return IsBuiltinTimeField(key) ? Route::kName : Route::kNone;
}

void ResolveOperands(nlohmann::json& operatorMap, const Time& timeNow) {
  for (auto& operand : operatorMap) {
    if (operand.is_string()) FormatDynamicTimeText(operand.get_ref<const std::string&>(), timeNow).ApplyTo(operand);
  }
}

// One entry of a time field. On the top level and in "$or" elements a built-in name's operator
// map goes to FormatDynamicTimeLoopMap and a column's is resolved operand by operand; in the
// "$and" lists inside "$or" elements the two are the other way round.
void TreatTimeField(nlohmann::json& value, Route route, bool inAnd, const Time& timeNow) {
  // A plain text is resolved the same way at every level.
  if (value.is_string()) {
    FormatDynamicTimeText(value.get_ref<const std::string&>(), timeNow).ApplyTo(value);
  } else if (value.is_object()) {
    if ((route == Route::kName) != inAnd) {
      // This path reads its own now from the clock instead of using timeNow.
      FormatDynamicTimeLoopMap(value);
    } else {
      ResolveOperands(value, timeNow);
    }
  }
}

void TreatEntries(nlohmann::json& map, bool inAnd, const ColumnMap& columns, const Time& timeNow) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    Route route = RouteOf(it.key(), columns);
    if (route != Route::kNone) TreatTimeField(it.value(), route, inAnd, timeNow);
  }
}

}  // namespace

// Digit keys count from 1 for Sunday, so "1" and "SUN" share one value.
const std::map<std::string, std::string> WeekEnumMap = {
    {"1", "星期天"},   {"2", "星期一"},   {"3", "星期二"},   {"4", "星期三"},   {"5", "星期四"},
    {"6", "星期五"},   {"7", "星期六"},   {"SUN", "星期天"}, {"MON", "星期一"}, {"TUE", "星期二"},
    {"WED", "星期三"}, {"THU", "星期四"}, {"FRI", "星期五"}, {"SAT", "星期六"},
};

void DynamicTimeResult::ApplyTo(nlohmann::json& place) const {
  switch (kind) {
    case Kind::Range: place = timeMap; break;
    case Kind::Value: place = queryTime; break;
    // Keep leaves the JSON at place as it was.
    case Kind::Keep: break;
  }
}

DynamicTimeResult FormatDynamicTimeText(std::string_view originTime, const Time& timeNow) {
  RelativeTime r = ResolveRelativeTime(originTime, timeNow);
  DynamicTimeResult out;
  switch (r.form) {
    case Form::kFixedWord:
      out.kind = DynamicTimeResult::Kind::Range;
      // A fixed word yields a range of time values, while an explicit range yields local date-time
      // texts.
      out.timeMap = RangeMap(PointOf(r.start), PointOf(r.end));
      break;
    case Form::kRange:
      out.kind = DynamicTimeResult::Kind::Range;
      out.timeMap = RangeMap(TextOf(r.start), TextOf(r.end));
      break;
    case Form::kPoint:
      out.kind = DynamicTimeResult::Kind::Value;
      out.queryTime = TextOf(r.point);
      break;
    case Form::kEmpty:
    case Form::kNoValue:
      out.kind = DynamicTimeResult::Kind::Value;
      out.queryTime = nullptr;
      break;
    case Form::kBadCount:
      // Only logged; out is returned with nothing set here.
      kit::logger::Errorf(kCountFailure, r.reason);
      break;
    case Form::kUnreadable: break;
  }
  return out;
}

void FormatDynamicTimeLoopMap(nlohmann::json& innerTimeMap) {
  if (!innerTimeMap.is_object()) return;
  const Time timeNow = Time::Now().Local();
  for (auto& operand : innerTimeMap) {
    if (!operand.is_string()) continue;
    // now_forms is off here, and both word and range forms become ranges of time values. kNoValue
    // leaves the operand unchanged, where FormatDynamicTimeText gives null.
    RelativeTime r = ResolveRelativeTime(operand.get_ref<const std::string&>(), timeNow, {.now_forms = false});
    switch (r.form) {
      case Form::kFixedWord:
      case Form::kRange: operand = RangeMap(PointOf(r.start), PointOf(r.end)); break;
      case Form::kPoint: operand = PointOf(r.point); break;
      case Form::kEmpty: operand = nullptr; break;
      case Form::kBadCount: kit::logger::Errorf(kCountFailure, r.reason); break;
      case Form::kNoValue:
      case Form::kUnreadable: break;
    }
  }
}

bool IsBuiltinTimeField(std::string_view key) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "time",        "endTime",     "startTime",   "printTime",   "createTime",
      "modifyTime",  "updateTime",  "exportTime",  "handleTime",  "confirmTime",
      "connectTime", "processTime", "timeoutTime", "createTime_default"};
  // An exact, case-sensitive match against the fourteen names.
  for (auto n : kNames)
    if (n == key) return true;
  return false;
}

void FormatDynamicTimeRangeMap(nlohmann::json& filterMap, const ColumnMap& excelColNameTypeExtMap) {
  if (!filterMap.is_object()) return;
  const Time timeNow = Time::Now().Local();
  const ColumnMap& columns = excelColNameTypeExtMap;
  for (auto it = filterMap.begin(); it != filterMap.end(); ++it) {
    Route route = RouteOf(it.key(), columns);
    if (route != Route::kNone) TreatTimeField(it.value(), route, false, timeNow);
    // Looked at whatever the step above did: "$or" may also be a column name.
    if (it.key() != "$or" || !it.value().is_array()) continue;
    // Each $or element's own keys are treated as on the top level. Only the objects inside its
    // $and list are treated with the routes swapped.
    for (auto& element : it.value()) {
      if (!element.is_object()) continue;
      for (auto e = element.begin(); e != element.end(); ++e) {
        if (e.key() != "$and") {
          route = RouteOf(e.key(), columns);
          if (route != Route::kNone) TreatTimeField(e.value(), route, false, timeNow);
          continue;
        }
        if (!e.value().is_array()) continue;
        for (auto& inner : e.value()) {
          if (inner.is_object()) TreatEntries(inner, true, columns, timeNow);
        }
      }
    }
  }
}

std::vector<std::string> InterfaceListToStringList(const nlohmann::json& params) {
  std::vector<std::string> out;
  if (!params.is_array()) return out;
  for (const auto& v : params) {
    // An empty text is kept as an empty entry, while values whose text is empty, such as null or
    // objects, are dropped: ["a", "", null, 3] gives "a", "", "3".
    if (v.is_string() && v.get_ref<const std::string&>().empty()) {
      out.emplace_back();
      continue;
    }
    std::string s = InterfaceTypeToString(v);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace formatx

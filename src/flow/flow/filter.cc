/*
 * Rewrites relative-time texts in a table-data filter into concrete times before the filter is
 * queried. FormatTableDataFilterInMapAt walks the top-level keys, the objects of a "$or" array and
 * the objects of "$and" arrays inside them. For each key that IsTimeKey accepts, it rewrites the
 * value in place through ResolveRelativeTime against a single reference time.
 * FormatTableDataFilterInMap supplies the current local time as that reference.
 */
#include "flow/flow/filter.h"

#include "kit/logger/logger.h"
#include "store/formatx/relative.h"

namespace flowx {
namespace {

using formatx::RelativeTime;
using kit::timex::Time;
using Form = RelativeTime::Form;

std::string TextOf(const std::optional<Time>& t) { return t ? t->Local().Format("2006-01-02 15:04:05") : ""; }

bool IsTimeKey(const std::string& key, const ColumnMap& columns) {
  // A known column is a time column exactly when it has a Format; the built-in time names count
  // only when they are not among the columns.
  if (auto it = columns.find(key); it != columns.end()) return !it->second.Format.empty();
  return key == "createTime" || key == "modifyTime" || key == "createTime_default";
}

// Replaces the text at place by what it resolves to.
void ResolveText(nlohmann::json& place, const Time& reference, const std::string& flowID) {
  const std::string text = place.get<std::string>();
  const RelativeTime r = formatx::ResolveRelativeTime(text, reference);
  switch (r.form) {
    case Form::kFixedWord:
    // A fixed word or a range becomes a half-open interval object {"$gte": start, "$lt": end}; a
    // missing bound becomes "".
    case Form::kRange: {
      nlohmann::json m = nlohmann::json::object();
      m["$gte"] = TextOf(r.start);
      m["$lt"] = TextOf(r.end);
      place = std::move(m);
      return;
    }
    case Form::kEmpty:
    case Form::kNoValue:
      place = "";
      return;
    case Form::kPoint:
      place = TextOf(r.point);
      return;
    // An uncountable period is logged and its text left as it is; texts starting with "now" are
    // logged without the flow id.
    case Form::kBadCount:
      if (text.rfind("now", 0) == 0)
        kit::logger::Errorf("时间周期转数字失败:%s", r.reason);
      else
        kit::logger::Errorf("流程(%s)时间周期转数字失败:%s", flowID, r.reason);
      return;
    case Form::kUnreadable:
      return;
  }
}

void RewriteValue(nlohmann::json& value, const Time& reference, const std::string& flowID) {
  if (value.is_string()) {
    ResolveText(value, reference, flowID);
  } else if (value.is_object()) {
    // Inside an operator object each text operand is resolved on its own, so a range operand
    // becomes a nested interval object.
    for (auto& operand : value)
      if (operand.is_string()) ResolveText(operand, reference, flowID);
  }
}

}  // namespace

void FormatTableDataFilterInMapAt(nlohmann::json& filterM, const ColumnMap& columns, const std::string& flowID,
                                  const Time& reference) {
  if (!filterM.is_object()) return;
  for (auto it = filterM.begin(); it != filterM.end(); ++it) {
    if (IsTimeKey(it.key(), columns)) RewriteValue(it.value(), reference, flowID);
    // "$or" is searched one level down, and "$and" only within "$or" elements; time keys nested
    // deeper stay unchanged.
    if (it.key() != "$or" || !it.value().is_array()) continue;
    for (auto& element : it.value()) {
      if (!element.is_object()) continue;
      for (auto e = element.begin(); e != element.end(); ++e) {
        if (e.key() != "$and") {
          if (IsTimeKey(e.key(), columns)) RewriteValue(e.value(), reference, flowID);
          continue;
        }
        if (!e.value().is_array()) continue;
        for (auto& inner : e.value()) {
          if (!inner.is_object()) continue;
          for (auto f = inner.begin(); f != inner.end(); ++f)
            if (IsTimeKey(f.key(), columns)) RewriteValue(f.value(), reference, flowID);
        }
      }
    }
  }
}

void FormatTableDataFilterInMap(nlohmann::json& filterM, const ColumnMap& columns, const std::string& flowID) {
  // One reference time for the whole filter keeps every rewritten bound consistent with the
  // others.
  FormatTableDataFilterInMapAt(filterM, columns, flowID, Time::Now().Local());
}

}  // namespace flowx

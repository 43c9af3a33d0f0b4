// Resolving the relative times of a flow's record filter into time texts before the filter goes
// to the platform's data service.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"

namespace flowx {

// The column descriptor of a platform table; a non-empty Format marks a time column.
using ExcelColNameTypeExt = kit::entitys::ExcelColNameTypeExt;
using ColumnMap = std::map<std::string, ExcelColNameTypeExt>;

// Rewrites in place, on the top level, in the element maps of a top-level "$or" list and in the
// maps of the "$and" lists inside them, the values of time keys (columns with a Format; when no
// column, "createTime", "modifyTime" and "createTime_default"): a relative time becomes
// {"$gte": start, "$lt": end}, an absolute time one text, both as "2006-01-02 15:04:05" in local
// time. No key is added or removed. A shared filter must be deep-copied first. flowID only names
// the flow in log lines.
void FormatTableDataFilterInMap(nlohmann::json& filterM, const ColumnMap& excelColNameTypeExtMap,
                                const std::string& flowID);

// The same against a given reference instant.
void FormatTableDataFilterInMapAt(nlohmann::json& filterM, const ColumnMap& excelColNameTypeExtMap,
                                  const std::string& flowID, const kit::timex::Time& reference);

}  // namespace flowx

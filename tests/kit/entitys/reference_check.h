// Column-table check for rows with reference columns: a reference column `catalog` carries the
// JSON key `catalogID` (the role with ID appended; `dashboardId` for a site's home dashboard),
// which the plain check reports as a mismatch.
#pragma once

#include <string>
#include <vector>

#include "kit/entitys/common.h"

namespace entitys_test {

template <kit::entitys::Row R>
std::vector<std::string> CheckTableWithReferences() {
  std::vector<std::string> kept;
  for (const std::string& p : kit::entitys::CheckTable<R>()) {
    // "column <c> has JSON key <k>"
    const std::string head = "column ";
    const std::string mid = " has JSON key ";
    size_t m = p.find(mid);
    if (p.rfind(head, 0) == 0 && m != std::string::npos) {
      std::string column = p.substr(head.size(), m - head.size());
      std::string key = p.substr(m + mid.size());
      if (key == column + "ID" || key == column + "Id") continue;
    }
    kept.push_back(p);
  }
  return kept;
}

}  // namespace entitys_test

/*
 * Rewrites the text operator values under a list filter's "time" key as RFC 3339 times, read in
 * local time.
 */
#include "driver/model/driver_instruct_store.h"

#include "kit/util/timex/time.h"

namespace drvsvc::model {

void ReadTimeFilter(gormdb::Map& filter) {
  auto it = filter.find("time");
  if (it == filter.end() || !it->second.is_object()) return;
  for (auto& [op, value] : it->second.items()) {
    if (!value.is_string()) continue;
    // The reference edits the filter in place, so an unreadable text throws after earlier
    // operators were already rewritten.
    value = kit::timex::ParseDateTime(value.get<std::string>(), kit::timex::Location::Local()).FormatRFC3339Nano();
  }
}

}  // namespace drvsvc::model

/*
 * Implements the driver event store by handing each record operation to the row store built with
 * code 130020008. Query is the only method with logic of its own: it checks the filter's time
 * range before the read.
 */
#include "driver/model/driver_event.h"

#include <stdexcept>

#include "kit/util/timex/time.h"

namespace drvsvc::model {

void DriverEvent::Create(const Context& ctx, const std::string& project, entity::DriverEvent* row) const {
  rows_.Create(ctx, project, row);
}
std::int64_t DriverEvent::Update(const Context& ctx, const std::string& project, const std::string& id,
                                 entity::DriverEvent& row) const {
  return rows_.UpdateAtID(ctx, project, id, row);
}
std::int64_t DriverEvent::Replace(const Context& ctx, const std::string& project, const std::string& id,
                                  entity::DriverEvent& row) const {
  return rows_.Replace(ctx, project, id, row);
}
void DriverEvent::Delete(const Context& ctx, const std::string& project, const std::string& id) const {
  rows_.Delete(ctx, project, id);
}
entity::DriverEvent DriverEvent::Get(const Context& ctx, const std::string& project, const std::string& id) const {
  return rows_.Get(ctx, project, id);
}
std::pair<std::int64_t, std::vector<entity::DriverEvent>> DriverEvent::Query(const Context& ctx,
                                                                             const std::string& project,
                                                                             gormdb::QueryOption query) const {
  // ReadTimeFilter works on Query's own copy of the option, so the caller's filter is never
  // changed. Only a kit::timex::ParseError is rewrapped with the Chinese prefix; any other
  // exception passes through unchanged.
  try {
    ReadTimeFilter(query.Filter);
  } catch (const kit::timex::ParseError& e) {
    throw std::runtime_error(std::string("时间范围字段格式错误:") + e.what());
  }
  return rows_.Find(ctx, project, query);
}

}  // namespace drvsvc::model

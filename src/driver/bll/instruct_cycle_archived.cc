// The archived instruction records of InstructCycle: the joined list and the reads and changes by id.
#include "driver/bll/driver_instruct_join.h"
#include "driver/bll/instruct_cycle.h"
#include "driver/model/driver_instruct_store.h"
#include "kit/errors/errors.h"

namespace drvsvc::bll {

// Counts and reads the archived rows for projectId, then fills each row in through
// join::Instructs, which is given the platform client and readers for the archived relation and
// log records.
std::pair<std::int64_t, std::vector<entity::DriverInstructSchema>> InstructCycle::Query(const Context& ctx,
                                                                                        const std::string& projectId,
                                                                                        gormdb::QueryOption query) {
  // ReadTimeFilter works on query.Filter before QueryArcInstruct reads with query, so the count
  // and the rows both see the filter it leaves.
  join::Coded(130040017, [&] { model::ReadTimeFilter(query.Filter); });
  auto [count, rows] = Model->QueryArcInstruct(ctx, projectId, query);
  // The client check comes after the archived read, so without a client the rows are fetched and
  // then dropped with this error.
  if (!Model->ApiClient()) throw kit::errors::PlainError("归档指令记录查询缺少平台客户端");
  model::InstructCycle& store = *Model;
  // Both readers capture ctx, projectId and store by reference, so they hold only while
  // join::Instructs runs; each returns only the rows half (.second) of its pair.
  join::ReportSource archived{
      [&](const gormdb::QueryOption& q) { return store.QueryArcInstructRelation(ctx, projectId, q).second; },
      [&](const gormdb::QueryOption& q) { return store.QueryArcInstructLog(ctx, projectId, q).second; }};
  // count is the total QueryArcInstruct reported, not the size of the joined list.
  return {count, join::Instructs(ctx, projectId, *Model->ApiClient(), rows, archived)};
}

entity::DriverInstruct InstructCycle::Get(const Context& ctx, const std::string& projectId, const std::string& id) {
  return Model->QueryArcLogById(ctx, projectId, id);
}

void InstructCycle::RestoreById(const Context& ctx, const std::string& projectId,
                                const std::vector<std::string>& ids) {
  Model->RestoreLogByIDs(ctx, projectId, ids);
}

std::int64_t InstructCycle::Delete(const Context& ctx, const std::string& projectId,
                                   const std::vector<std::string>& ids) {
  // Returns the number DeleteArcLogs reports for ids.
  return Model->DeleteArcLogs(ctx, projectId, ids);
}

}  // namespace drvsvc::bll

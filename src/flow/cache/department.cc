/*
 * Reads one department by id through the shared stored-record path, backed by a process-wide local
 * cache of DeptSchema objects.
 */
#include "flow/cache/department.h"

#include "flow/cache/record.h"

namespace cache::department {

using kit::entitys::DeptSchema;

// The function-local static is built once, on first use, even with concurrent callers.
Local<DeptSchema>& LocalCache() {
  static Local<DeptSchema> local;
  return local;
}

std::shared_ptr<const DeptSchema> Get(const Context& ctx, kit::redisdb::Client& redis,
                                      interfaces::DataAquisitionClient& dac, const std::string& project,
                                      const std::string& id) {
  return detail::ReadStoredRecord(ctx, redis, dac, LocalCache(), project, id, "dept", "dept");
}

}  // namespace cache::department

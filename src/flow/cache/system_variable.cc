/*
 * Reads system variables through the shared record path: the local cache, then the decoded Redis
 * field, then the platform, with the fetched bytes written back into the Redis hash.
 */
#include "flow/cache/system_variable.h"

#include "flow/cache/record.h"

namespace cache::system_variable {

using kit::entitys::SystemVariableSchema;

// A function-local static, so the one cache is built on first use and shared by Get and the sweep.
Local<SystemVariableSchema>& LocalCache() {
  static Local<SystemVariableSchema> local;
  return local;
}

std::shared_ptr<const SystemVariableSchema> Get(const Context& ctx, kit::redisdb::Client& redis,
                                                interfaces::DataAquisitionClient& dac, const std::string& project,
                                                const std::string& id) {
  // The hash is named with an underscore, the platform's kind without.
  return detail::ReadStoredRecord(ctx, redis, dac, LocalCache(), project, id, "system_variable", "systemVariable");
}

}  // namespace cache::system_variable

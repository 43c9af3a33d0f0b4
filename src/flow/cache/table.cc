/*
 * Reads table definitions through the kept-bytes path and decodes them into the caller's target; a
 * fetched definition is written back with Update.
 */
#include "flow/cache/table.h"

namespace cache::table {

Local<Table>& LocalCache() {
  static Local<Table> local;
  return local;
}

void Get(const Context& ctx, kit::redisdb::Client& redis, interfaces::DataAquisitionClient& dac,
         const std::string& project, const std::string& tableId, Target target) {
  // With refetchNull set, a Redis field holding null counts as a miss and goes to the platform;
  // the fetch passes no record, so only the returned bytes are kept.
  detail::ReadKept(ctx, redis,
                   {.local = LocalCache(),
                    .localKey = GetKey({project, tableId}),
                    .hash = GetKey({project, "table"}),
                    .field = tableId,
                    .refetchNull = true,
                    .fetch = [&] { return dac.Get(ctx, "table", project, tableId, nullptr); },
                    .writeBack = [&](const std::string& bytes) { Update(ctx, redis, project, "table", tableId, bytes); },
                    .decodeFailure = detail::kTableDecode},
                   target);
}

}  // namespace cache::table

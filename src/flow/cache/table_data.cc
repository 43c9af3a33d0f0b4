/*
 * Reads the records of user-defined tables through the kept-bytes path, and writes a fetched
 * record back with a confirmed HMSet rather than Update.
 */
#include "flow/cache/table_data.h"

namespace cache::table_data {
namespace {

// The write-back of a fetched record; unlike Update, Redis must confirm it.
void set(const Context& ctx, kit::redisdb::Client& redis, const std::string& project, const std::string& tableName,
         const std::string& id, std::string_view bytes) {
  // The hash is (project, tableName), the same one GetByText reads, so the next miss in another
  // process finds this record in Redis.
  detail::HMSet(ctx, redis, GetKey({project, tableName}), id, bytes, detail::kCacheWrite, true);
}

}  // namespace

Local<TableData>& LocalCache() {
  static Local<TableData> local;
  return local;
}

void GetByText(const Context& ctx, kit::redisdb::Client& redis, interfaces::DataAquisitionClient& dac,
               const std::string& project, const std::string& tableName, const std::string& id, Target target) {
  // With refetchNull false, a stored null is decoded as it stands rather than fetched again; the
  // local key includes the record id because every record of a table shares one hash.
  detail::ReadKept(ctx, redis,
                   {.local = LocalCache(),
                    .localKey = GetKey({project, tableName, id}),
                    .hash = GetKey({project, tableName}),
                    .field = id,
                    .refetchNull = false,
                    .fetch = [&] { return dac.GetData(ctx, project, tableName, id, nullptr); },
                    .writeBack = [&](const std::string& bytes) { set(ctx, redis, project, tableName, id, bytes); },
                    .decodeFailure = "解序列化工作表记录错误,%s"},
                   target);
}

}  // namespace cache::table_data

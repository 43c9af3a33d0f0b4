// The read of the kinds kept as decoded records (users, departments, system variables): local
// level, then the Redis field decoded, then the platform with write-back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "flow/cache/cache.h"
#include "flow/cache/local.h"
#include "flow/interfaces/interfaces.h"
#include "kit/json/codec.h"

namespace cache::detail {

template <class V>
struct RecordRead {
  Local<V>& local;
  std::string localKey;
  std::string hash;
  std::string field;
  std::function<std::string(V&)> fetch;                           // into a fresh record; the raw bytes
  std::function<void(const V&, const std::string&)> writeBack;    // the record and those bytes
};

template <class V>
std::shared_ptr<const V> ReadRecord(const Context& ctx, kit::redisdb::Client& redis, const RecordRead<V>& read) {
  if (auto hit = read.local.Get(read.localKey)) return hit;
  auto stored = HGet(ctx, redis, read.hash, read.field);
  auto record = std::make_shared<V>();
  if (stored) {
    Wrap(kRedisDecode, [&] { kit::json::Unmarshal(*stored, *record); });
  } else {
    const std::string bytes = Wrap(kFetch, [&] { return read.fetch(*record); });
    Wrap(kWriteBack, [&] { read.writeBack(*record, bytes); });
  }
  std::shared_ptr<const V> kept = std::move(record);
  read.local.Set(read.localKey, kept, kLifetime);
  return kept;
}

// The kinds whose write-back is Update of the platform's raw bytes into (project, hashPart);
// fetched by Get with the platform's name of the kind.
template <class V>
std::shared_ptr<const V> ReadStoredRecord(const Context& ctx, kit::redisdb::Client& redis,
                                          interfaces::DataAquisitionClient& dac, Local<V>& local,
                                          const std::string& project, const std::string& id,
                                          const std::string& hashPart, const std::string& platformName) {
  return ReadRecord<V>(ctx, redis,
                       {.local = local,
                        .localKey = GetKey({project, id}),
                        .hash = GetKey({project, hashPart}),
                        .field = id,
                        .fetch = [&](V& v) { return dac.Get(ctx, platformName, project, id, &v); },
                        .writeBack = [&](const V&, const std::string& bytes) {
                          Update(ctx, redis, project, hashPart, id, bytes);
                        }});
}

}  // namespace cache::detail

/*
 * Serves one read of a kept kind from three levels: the local Kept entry, then the Redis field,
 * then the platform fetch written back to Redis.
 */
#include "flow/cache/kept.h"

namespace cache::detail {

void ReadKept(const Context& ctx, kit::redisdb::Client& redis, const KeptRead& read, const Target& target) {
  if (auto kept = read.local.Get(read.localKey)) {
    // A target of the kept type gets a copy with no decoding; any other type decodes the kept
    // bytes.
    if (kept->type == target.Type()) {
      target.Assign(kept->Data.get());
      return;
    }
    Wrap(kTableDecode, [&] { target.Decode(kept->Bs); });
    return;
  }
  auto stored = HGet(ctx, redis, read.hash, read.field);
  std::string bytes;
  if (!stored || (read.refetchNull && *stored == "null")) {
    bytes = Wrap(kFetch, read.fetch);
    Wrap(kWriteBack, [&] { read.writeBack(bytes); });
  } else {
    bytes = std::move(*stored);
  }
  Wrap(read.decodeFailure, [&] { target.Decode(bytes); });
  // The entry is stored only after decoding succeeded, so a failed read leaves no local entry.
  read.local.Set(read.localKey, std::make_shared<const Kept>(Kept{target.Type(), target.Keep(), std::move(bytes)}),
                 kLifetime);
}

}  // namespace cache::detail

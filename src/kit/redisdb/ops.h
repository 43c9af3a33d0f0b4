// Internal: each operation as wire commands plus the step that turns their outcomes into the
// typed result. The client runs one at once; a pipeline runs many in one batch.
#pragma once

#include <functional>
#include <span>

#include "kit/redisdb/backend.h"
#include "kit/redisdb/client.h"

namespace kit::redisdb::detail {

struct Op {
  std::vector<Command> cmds;
  std::function<void(std::span<Outcome>)> finish;  // gets exactly cmds.size() outcomes
};

// Multi-key commands are split into groups the backend can carry in one command each (one per
// slot in a cluster); their counts are summed.
Op DelOp(const Backend& b, const std::vector<std::string>& keys, IntCmd* out);
Op ExistsOp(const Backend& b, const std::vector<std::string>& keys, IntCmd* out);
Op GetOp(const std::string& key, StringCmd* out);
Op HDelOp(const std::string& key, const std::vector<std::string>& fields, IntCmd* out);
Op HGetOp(const std::string& key, const std::string& field, StringCmd* out);
Op HGetAllOp(const std::string& key, StringStringMapCmd* out);
Op HMGetOp(const std::string& key, const std::vector<std::string>& fields, SliceCmd* out);
Op HMSetOp(const std::string& key, const FieldValues& values, BoolCmd* out);
Op HSetOp(const std::string& key, const FieldValues& values, IntCmd* out);
Op HSetNXOp(const std::string& key, const std::string& field, const Arg& value, BoolCmd* out);
Op SetOp(const std::string& key, const Arg& value, Duration expiration, StatusCmd* out);
Op SetNXOp(const std::string& key, const Arg& value, Duration expiration, BoolCmd* out);
Op PingOp(StatusCmd* out);
// Any command; key_pos routes it in a cluster.
Op DoOp(Args args, size_t key_pos, ReplyCmd* out);

}  // namespace kit::redisdb::detail

/*
 * Builds the Op for each typed command: argument lists with their key position, plus a finish
 * callback that turns each Outcome into the caller's Cmd. One covers single-command operations: an
 * error from ErrorOf is stored as is, otherwise a take function checks the reply type and a wrong
 * type becomes an "unexpected reply type" error. CountOp splits DEL and EXISTS into one command
 * per key group from the Backend and sums the integer replies. Nil replies of GET and HGET become
 * the shared Nil() error.
 */
#include "kit/redisdb/ops.h"

namespace kit::redisdb::detail {

namespace {

// The text carries the enum's numeric value, e.g. an Array reply shows as 5.
std::exception_ptr Unexpected(const Reply& r) {
  return std::make_exception_ptr(
      Error("redis: unexpected reply type " + std::to_string(static_cast<int>(r.type))));
}

// One command; `take` reads the reply (no error reply) and returns false for a reply of the
// wrong type.
template <class T, class Take>
Op One(Args args, size_t key_pos, Cmd<T>* out, Take take) {
  Op op;
  op.cmds.push_back(Command{std::move(args), key_pos});
  // The callback writes through out, so the Cmd must still exist when finish runs.
  op.finish = [out, take](std::span<Outcome> o) {
    // o[0] is the only outcome, since the Op holds one command.
    if (auto e = ErrorOf(o[0])) return out->SetErr(e);
    if (!take(o[0].reply, *out)) out->SetErr(Unexpected(o[0].reply));
  };
  return op;
}

bool TakeInt(const Reply& r, IntCmd& out) {
  if (r.type != Reply::Type::Integer) return false;
  out.Set(r.integer);
  return true;
}

bool TakeBulk(const Reply& r, StringCmd& out) {
  // A nil reply counts as handled: Nil() lets callers tell an absent key or field from a failure.
  if (r.type == Reply::Type::Nil) {
    out.SetErr(Nil());
    return true;
  }
  if (r.type != Reply::Type::String && r.type != Reply::Type::Status) return false;
  out.Set(r.str);
  return true;
}

bool TakeStatus(const Reply& r, StatusCmd& out) {
  if (r.type != Reply::Type::Status && r.type != Reply::Type::String) return false;
  out.Set(r.str);
  return true;
}

bool TakeIntBool(const Reply& r, BoolCmd& out) {
  if (r.type != Reply::Type::Integer) return false;
  // Only 1 is true, e.g. HSETNX answers 0 when the field already existed, giving false.
  out.Set(r.integer == 1);
  return true;
}

Args KeyAnd(const char* name, const std::string& key, const std::vector<std::string>& rest) {
  Args a;
  a.reserve(rest.size() + 2);
  a.emplace_back(name);
  a.push_back(key);
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

Args KeyAndValues(const char* name, const std::string& key, const FieldValues& values) {
  Args a;
  a.reserve(values.Args().size() + 2);
  a.emplace_back(name);
  a.push_back(key);
  // Each value goes through Arg::Str, so integers are sent in decimal and bools as 1/0.
  for (const auto& v : values.Args()) a.push_back(v.Str());
  return a;
}

// EX in seconds when the expiry is whole seconds, else PX in milliseconds; nothing for 0.
void AppendExpiry(Args& a, Duration expiration) {
  if (expiration <= Duration::zero()) return;
  // E.g. 90 s gives "ex 90"; a value with a fraction of a second is sent as "px" with Duration's
  // count.
  if (expiration % std::chrono::seconds(1) == Duration::zero()) {
    a.emplace_back("ex");
    a.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiration).count()));
  } else {
    a.emplace_back("px");
    a.push_back(std::to_string(expiration.count()));
  }
}

// One command per key group; the first group with an error or a non-integer reply fails the whole
// count. E.g. two groups answering 2 and 1 give 3; when GroupKeys yields no groups, finish sets 0.
Op CountOp(const char* name, const Backend& b, const std::vector<std::string>& keys, IntCmd* out) {
  Op op;
  for (auto& group : b.GroupKeys(keys)) {
    Args a;
    a.reserve(group.size() + 1);
    a.emplace_back(name);
    for (auto& k : group) a.push_back(std::move(k));
    op.cmds.push_back(Command{std::move(a), 1});
  }
  op.finish = [out](std::span<Outcome> o) {
    int64_t sum = 0;
    for (const auto& x : o) {
      if (auto e = ErrorOf(x)) return out->SetErr(e);
      if (x.reply.type != Reply::Type::Integer) return out->SetErr(Unexpected(x.reply));
      sum += x.reply.integer;
    }
    out->Set(sum);
  };
  return op;
}

}  // namespace

Op DelOp(const Backend& b, const std::vector<std::string>& keys, IntCmd* out) {
  return CountOp("del", b, keys, out);
}

Op ExistsOp(const Backend& b, const std::vector<std::string>& keys, IntCmd* out) {
  return CountOp("exists", b, keys, out);
}

Op GetOp(const std::string& key, StringCmd* out) { return One({"get", key}, 1, out, TakeBulk); }

Op HDelOp(const std::string& key, const std::vector<std::string>& fields, IntCmd* out) {
  return One(KeyAnd("hdel", key, fields), 1, out, TakeInt);
}

Op HGetOp(const std::string& key, const std::string& field, StringCmd* out) {
  return One({"hget", key, field}, 1, out, TakeBulk);
}

Op HGetAllOp(const std::string& key, StringStringMapCmd* out) {
  return One({"hgetall", key}, 1, out, [](const Reply& r, StringStringMapCmd& c) {
    if (r.type != Reply::Type::Array || r.elements.size() % 2 != 0) return false;
    std::map<std::string, std::string> m;
    // Elements alternate field and value; a field that appears twice keeps its last value.
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) m[r.elements[i].str] = r.elements[i + 1].str;
    c.Set(std::move(m));
    return true;
  });
}

Op HMGetOp(const std::string& key, const std::vector<std::string>& fields, SliceCmd* out) {
  return One(KeyAnd("hmget", key, fields), 1, out, [](const Reply& r, SliceCmd& c) {
    if (r.type != Reply::Type::Array) return false;
    std::vector<std::optional<std::string>> v;
    v.reserve(r.elements.size());
    for (const auto& e : r.elements) {
      if (e.type == Reply::Type::Nil) {
        // An absent field stays as an empty entry, so positions still match the requested fields.
        v.emplace_back();
      } else {
        v.emplace_back(e.str);
      }
    }
    c.Set(std::move(v));
    return true;
  });
}

Op HMSetOp(const std::string& key, const FieldValues& values, BoolCmd* out) {
  return One(KeyAndValues("hmset", key, values), 1, out, [](const Reply& r, BoolCmd& c) {
    if (r.type != Reply::Type::Status) return false;
    // Any status other than "OK" gives false, not an error.
    c.Set(r.str == "OK");
    return true;
  });
}

Op HSetOp(const std::string& key, const FieldValues& values, IntCmd* out) {
  return One(KeyAndValues("hset", key, values), 1, out, TakeInt);
}

Op HSetNXOp(const std::string& key, const std::string& field, const Arg& value, BoolCmd* out) {
  return One({"hsetnx", key, field, value.Str()}, 1, out, TakeIntBool);
}

Op SetOp(const std::string& key, const Arg& value, Duration expiration, StatusCmd* out) {
  Args a{"set", key, value.Str()};
  AppendExpiry(a, expiration);
  return One(std::move(a), 1, out, TakeStatus);
}

Op SetNXOp(const std::string& key, const Arg& value, Duration expiration, BoolCmd* out) {
  // Without an expiry SETNX answers an integer; with one, SET .. NX answers a status or nil, so it
  // needs its own take.
  if (expiration <= Duration::zero()) return One({"setnx", key, value.Str()}, 1, out, TakeIntBool);
  Args a{"set", key, value.Str()};
  AppendExpiry(a, expiration);
  a.emplace_back("nx");
  return One(std::move(a), 1, out, [](const Reply& r, BoolCmd& c) {
    // SET .. NX answers OK when it set the key and a null when the key existed.
    if (r.type == Reply::Type::Nil) {
      c.Set(false);
      return true;
    }
    if (r.type != Reply::Type::Status) return false;
    c.Set(r.str == "OK");
    return true;
  });
}

// PING has no key argument, so it passes position 0.
Op PingOp(StatusCmd* out) { return One({"ping"}, 0, out, TakeStatus); }

Op DoOp(Args args, size_t key_pos, ReplyCmd* out) {
  // Any reply type is kept as it came; error replies were already taken by ErrorOf in One.
  return One(std::move(args), key_pos, out, [](const Reply& r, ReplyCmd& c) {
    c.Set(r);
    return true;
  });
}

}  // namespace kit::redisdb::detail

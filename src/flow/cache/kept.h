// What the table-definition and table-record caches keep: the object a filling read decoded,
// beside the JSON bytes it came from, so that a later hit with a target of the same type costs
// one copy instead of a decoding.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "flow/cache/cache.h"
#include "flow/cache/local.h"
#include "kit/json/codec.h"

namespace cache {

// A caller's object that a read decodes into (a record, a map, an untyped value ...). It refers to
// the object without owning it: build it in the call's argument list.
class Target {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, Target> && !std::is_const_v<T> && kit::json::Encodable<T> &&
             std::is_copy_assignable_v<T>)
  Target(T& obj)  // NOLINT: a target is any decodable object
      : type_(typeid(T)),
        obj_(&obj),
        decode_([](void* o, std::string_view bytes) { kit::json::Unmarshal(bytes, *static_cast<T*>(o)); }),
        keep_([](const void* o) -> std::shared_ptr<const void> {
          return std::make_shared<const T>(*static_cast<const T*>(o));
        }),
        assign_([](void* o, const void* kept) { *static_cast<T*>(o) = *static_cast<const T*>(kept); }) {}

  std::type_index Type() const { return type_; }
  // Decodes bytes into the object; throws the decoder's error (the object as far as it got).
  void Decode(std::string_view bytes) const { decode_(obj_, bytes); }
  // A copy of the object as it is now.
  std::shared_ptr<const void> Keep() const { return keep_(obj_); }
  // Copies a kept object of the same type into the object.
  void Assign(const void* kept) const { assign_(obj_, kept); }

 private:
  std::type_index type_;
  void* obj_;
  void (*decode_)(void*, std::string_view);
  std::shared_ptr<const void> (*keep_)(const void*);
  void (*assign_)(void*, const void*);
};

// A kept entry: the decoded object (of type `type`) and its bytes.
struct Kept {
  std::type_index type;
  std::shared_ptr<const void> Data;
  std::string Bs;
};

namespace detail {

// One read of a kept kind.
struct KeptRead {
  Local<Kept>& local;
  std::string localKey;
  std::string hash;
  std::string field;
  bool refetchNull;  // a stored "null" counts as missing
  std::function<std::string()> fetch;                   // the platform's raw bytes
  std::function<void(const std::string&)> writeBack;    // the fetched bytes to Redis
  std::string_view decodeFailure;                       // decoding the bytes
};

// Local hit (copy into a target of the kept type, else decode the kept bytes), else Redis, else
// the platform with write-back; then decode and keep.
void ReadKept(const Context& ctx, kit::redisdb::Client& redis, const KeptRead& read, const Target& target);

inline constexpr std::string_view kTableDecode = "解序列化工作表详情错误,%s";

}  // namespace detail

}  // namespace cache

// Values that go to and come from Redis: command arguments, raw replies and typed results.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/redisdb/errors.h"

namespace kit::redisdb {

// One command argument: texts and byte strings as they are, integers in decimal, bool as 1/0.
class Arg {
 public:
  Arg(std::string s) : v_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  Arg(std::string_view s) : v_(s) {}        // NOLINT
  Arg(const char* s) : v_(s) {}             // NOLINT
  Arg(bool b) : v_(b ? "1" : "0") {}        // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T n) : v_(std::to_string(n)) {}  // NOLINT

  const std::string& Str() const& { return v_; }
  std::string Str() && { return std::move(v_); }

 private:
  std::string v_;
};

// A reply as the server sent it.
struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;  // Status, Error, String
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return type == Type::Error; }
};

// The result of one command: the reply value, or an error (no error on success).
template <class T>
class [[nodiscard]] Cmd {
 public:
  Cmd() = default;
  static Cmd Ok(T v) {
    Cmd c;
    c.val_ = std::move(v);
    return c;
  }
  static Cmd Fail(std::exception_ptr err) {
    Cmd c;
    c.err_ = std::move(err);
    return c;
  }

  // The value; the zero value when the command failed.
  const T& Val() const { return val_; }
  // The error; null on success. An absent key or field gives Nil().
  const std::exception_ptr& Err() const { return err_; }
  // The value, or the error thrown.
  const T& Result() const {
    if (err_) std::rethrow_exception(err_);
    return val_;
  }
  bool IsNil() const { return redisdb::IsNil(err_); }

  // Used by the client to fill a queued command.
  void Set(T v) { val_ = std::move(v); }
  void SetErr(std::exception_ptr e) { err_ = std::move(e); }

 private:
  T val_{};
  std::exception_ptr err_;
};

using StringCmd = Cmd<std::string>;  // GET, HGET
using StatusCmd = Cmd<std::string>;  // SET ("OK"), PING ("PONG")
using IntCmd = Cmd<int64_t>;
using BoolCmd = Cmd<bool>;
using StringStringMapCmd = Cmd<std::map<std::string, std::string>>;
// HMGET: one entry per field, empty for an absent field.
using SliceCmd = Cmd<std::vector<std::optional<std::string>>>;
using ReplyCmd = Cmd<Reply>;  // any command (Do)

}  // namespace kit::redisdb

// Errors of the Redis client.
//
// Every failure of a command is an `Error` (server error replies keep the server's text, e.g.
// "WRONGTYPE Operation against a key holding the wrong kind of value"). An absent key or hash
// field is the one distinguished value `Nil()`, text "redis: nil": callers compare with it (or use
// IsNil) to tell an absent entry from a failure.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace kit::redisdb {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply of the server that is an error reply ("ERR ...", "MOVED ...", "WRONGPASS ...").
class ServerError : public Error {
 public:
  using Error::Error;
};

// The connection failed (dial, read, write, time-out, closed by the server, protocol error).
class NetError : public Error {
 public:
  using Error::Error;
  // True when the request never left this process (nothing was sent), so that a retry on
  // another node cannot run the command twice.
  bool NotSent() const { return not_sent_; }
  NetError& SetNotSent() {
    not_sent_ = true;
    return *this;
  }

 private:
  bool not_sent_ = false;
};

class NilError final : public Error {
 public:
  NilError() : Error("redis: nil") {}
};

// The absent-value error. Always the same exception object, so `err == Nil()` holds.
const std::exception_ptr& Nil();

bool IsNil(const std::exception_ptr& err);

// The text of an error held in an exception_ptr ("" for none); errors::Text.
std::string ErrorText(const std::exception_ptr& err);

}  // namespace kit::redisdb

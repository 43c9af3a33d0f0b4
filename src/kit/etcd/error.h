// The error the etcd client throws.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "kit/errors/stack.h"

namespace kit::etcd {

class Error : public std::runtime_error, public kit::errors::Wrapper {
 public:
  enum class Kind {
    kConfig,       // the settings cannot work (no endpoint, an https endpoint)
    kUnavailable,  // no endpoint answered; the text names the endpoints
    kContext,      // the caller's context ended first; the cause is the context's error
    kAuth,         // authentication with the configured user failed
    kServer,       // the server answered with an error (grpc_code says which)
    kClosed,       // the client was closed
  };

  Error(Kind kind, std::string text, int grpc_code = 0, std::exception_ptr cause = nullptr)
      : std::runtime_error(std::move(text)), kind_(kind), grpc_code_(grpc_code), cause_(std::move(cause)) {}

  Kind kind() const noexcept { return kind_; }
  // The gRPC status code of the failed call (grpc::StatusCode values); 0 when none.
  int grpc_code() const noexcept { return grpc_code_; }
  // For kContext the context's shared error, so errors::Is(err, contextx::DeadlineExceeded())
  // holds; else null.
  std::exception_ptr Unwrap() const noexcept override { return cause_; }

 private:
  Kind kind_;
  int grpc_code_;
  std::exception_ptr cause_;
};

}  // namespace kit::etcd

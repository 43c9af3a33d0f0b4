// How errors thrown by unary handlers leave a call as gRPC statuses.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace kit::grpcserver {

// An error that leaves the call as exactly this status (code, message and details).
class StatusError : public std::runtime_error {
 public:
  explicit StatusError(grpc::Status status)
      : std::runtime_error(status.error_message()), status_(std::move(status)) {}
  const grpc::Status& Status() const noexcept { return status_; }

 private:
  grpc::Status status_;
};

// The status with its message made valid UTF-8 (each invalid byte becomes U+FFFD): messages
// quote texts that peers sent, and a peer's decoder may refuse a status that is not valid text.
grpc::Status WithValidMessage(const grpc::Status& status);

// A status whose details carry the reason as google.rpc.ErrorInfo inside google.rpc.Status, the
// form the platform's peers read a reason from.
grpc::Status StatusWithReason(grpc::StatusCode code, std::string message, std::string_view reason);

// The reason that StatusWithReason put into the details; "" when there is none.
std::string ReasonOf(const grpc::Status& status);

// The status an error leaves the call with: a StatusError its own; an ended Context
// DEADLINE_EXCEEDED or CANCELLED; any other error UNKNOWN (code 2) with its text (for a
// ResponseError its Error() text).
grpc::Status ToStatus(const std::exception_ptr& err);

}  // namespace kit::grpcserver

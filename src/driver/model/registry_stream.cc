/*
 * Holds the end state that StreamBase shares with every handle, and builds the errors that a send
 * or a write can end with. Close records the first error under mu_ and clears the derived handle's
 * queue in that same locked section. Only then does it signal the end token, so a callback on
 * EndToken already sees Closed() and Error() set.
 */
#include "driver/model/registry_stream.h"

#include <stdexcept>
#include <string>

namespace drvsvc::model {

bool StreamBase::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::exception_ptr StreamBase::Error() const {
  std::lock_guard lk(mu_);
  return error_;
}

void StreamBase::Close(std::exception_ptr err) {
  // A null err becomes a generic error, so Error() is never null after Close and a later Send
  // always has an error to rethrow.
  if (!err) err = std::make_exception_ptr(std::runtime_error("stream closed"));
  {
    std::lock_guard lk(mu_);
    // Only the first Close counts: its error stays and the token is signalled once.
    if (closed_) return;
    closed_ = true;
    error_ = std::move(err);
    DropQueued();
  }
  // Outside the lock: the callbacks fail the waiters of this stream, which read Error().
  ended_.request_stop();
}

std::exception_ptr WriteFailedError() {
  static const std::exception_ptr err =
      std::make_exception_ptr(std::runtime_error("writing to the driver stream failed"));
  return err;
}

std::exception_ptr QueueFullError() {
  static const std::exception_ptr err = std::make_exception_ptr(
      std::runtime_error("the driver is not keeping up: its stream's send queue is full"));
  return err;
}

std::exception_ptr TooLargeError(std::size_t bytes, std::size_t limit) {
  return std::make_exception_ptr(std::runtime_error("the request of " + std::to_string(bytes) +
                                                    " bytes is larger than the driver stream's send limit of " +
                                                    std::to_string(limit) + " bytes"));
}

}  // namespace drvsvc::model

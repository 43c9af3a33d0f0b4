// The server end of one driver stream as the registry and the request senders see it.
//
// The gRPC reactor of a stream (or a test's fake) derives from StreamHandle<Request> and
// implements WriteMessage, which starts writing one message; it reports the end of that write
// with WriteDone and the end of the stream with Close. The handle keeps the stream's write queue,
// which is its send guard: Send may be called from any thread and never waits, and at most one
// write is in flight at a time, in the order of the Send calls. The queue is bounded (count and
// bytes), and a request whose sender gave up (its Context ended, or it withdrew the request)
// before its write began is never written: a driver does not act on a request whose caller was
// told it failed.
//
// Close marks the stream ended, drops what is still queued and signals EndToken(), so that
// requests sent on this stream fail at once instead of waiting for an answer that cannot come. It
// never waits for the write in flight (which may be held up by flow control for as long as the
// peer reads nothing): that message stays owned by the handle until WriteDone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "kit/contextx/context.h"

namespace drvsvc::model {

// What every stream shares whatever its message type.
class StreamBase {
 public:
  StreamBase() = default;
  StreamBase(const StreamBase&) = delete;
  StreamBase& operator=(const StreamBase&) = delete;
  virtual ~StreamBase() = default;

  bool Closed() const;
  // Why the stream ended; null while it is open.
  std::exception_ptr Error() const;
  // Signalled once, when the stream ends (after Error() is set).
  std::stop_token EndToken() const noexcept { return ended_.get_token(); }

  // Ends the stream with err (a generic error when null). Later calls change nothing.
  void Close(std::exception_ptr err);

 protected:
  // Called under mu_ by Close, for the queue of the derived handle.
  virtual void DropQueued() = 0;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::exception_ptr error_;

 private:
  std::stop_source ended_;
};

// The error a handle closes with when a write fails.
std::exception_ptr WriteFailedError();

// The error of a send refused because the stream's queue is at its bound.
std::exception_ptr QueueFullError();

// The error of a request larger than the stream's send limit; its text names both sizes.
std::exception_ptr TooLargeError(std::size_t bytes, std::size_t limit);

// How much may wait behind a stream's write in flight. A send past either bound fails at once:
// the driver is not reading, and a queue without a bound would grow as long as it does not.
// message is the largest request the stream's transport sends: a larger one would end the whole
// stream when its write began, so it is refused before it is queued.
struct QueueLimits {
  std::size_t count = 256;
  std::size_t bytes = 16u * 1024 * 1024;
  std::size_t message = 16u * 1024 * 1024;
  friend bool operator==(const QueueLimits&, const QueueLimits&) = default;
};

template <class Request>
class StreamHandle : public StreamBase {
 public:
  // Names a queued request, for Withdraw.
  using Ticket = std::uint64_t;

  // Queues msg and starts writing it when no write is in flight. A request whose ctx has ended
  // by the time its write would begin is dropped unwritten. Throws the stream's end error once
  // it is closed, TooLargeError() for a request above the send limit (the stream stays open),
  // and QueueFullError() when the queue is at its bound (an empty queue takes any one message
  // within the send limit).
  Ticket Send(Request msg, const kit::contextx::Context& ctx = {}) {
    const std::size_t bytes = msg.ByteSizeLong();
    Ticket ticket = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) std::rethrow_exception(error_);
      if (bytes > limits_.message) std::rethrow_exception(TooLargeError(bytes, limits_.message));
      if (!queue_.empty() &&
          (queue_.size() >= limits_.count || queued_bytes_ + bytes > limits_.bytes))
        std::rethrow_exception(QueueFullError());
      ticket = ++last_ticket_;
      queue_.push_back(Entry{ticket, bytes, ctx, std::move(msg)});
      queued_bytes_ += bytes;
      if (busy_) return ticket;  // the write in flight, or the thread starting one, takes it in turn
      busy_ = true;
    }
    Pump();
    return ticket;
  }

  // Takes the request out of the queue unless its write has begun (or it is gone already). True
  // when it was still queued: the driver never receives it.
  bool Withdraw(Ticket ticket) {
    std::lock_guard lk(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->ticket != ticket) continue;
      queued_bytes_ -= it->bytes;
      queue_.erase(it);
      return true;
    }
    return false;
  }

  // The end of the write that WriteMessage started; ok false (the transport failed) ends the
  // stream. The written message is released here, so WriteMessage must not touch it afterwards.
  void WriteDone(bool ok) {
    bool pump = false;
    {
      std::lock_guard lk(mu_);
      if (starting_) {
        done_while_starting_ = true;  // the starting thread goes on with the next message
      } else {
        writing_.reset();
        pump = true;
      }
    }
    if (!ok) Close(WriteFailedError());
    if (pump) Pump();
  }

  // Messages waiting behind the write in flight, and their encoded size.
  std::size_t Queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
  }
  std::size_t QueuedBytes() const {
    std::lock_guard lk(mu_);
    return queued_bytes_;
  }

  // Before the first Send.
  void SetQueueLimits(QueueLimits limits) {
    std::lock_guard lk(mu_);
    limits_ = limits;
  }
  QueueLimits Limits() const {
    std::lock_guard lk(mu_);
    return limits_;
  }

 protected:
  // Starts writing msg, which stays alive until WriteDone. Called from Send's or WriteDone's
  // thread, never for two messages at once.
  virtual void WriteMessage(const Request& msg) = 0;

 private:
  struct Entry {
    Ticket ticket;
    std::size_t bytes;
    kit::contextx::Context ctx;  // the sender's; once it ends the request is not written
    Request msg;
  };

  void DropQueued() override {
    queue_.clear();
    queued_bytes_ = 0;
  }

  // Runs while busy_ is set by this thread: starts the next write, or gives busy_ up when there
  // is nothing (more) to write. A write that completes inside WriteMessage loops here instead of
  // recursing.
  void Pump() {
    for (;;) {
      const Request* next = nullptr;
      {
        std::lock_guard lk(mu_);
        // Requests whose senders gave up meanwhile go unwritten.
        while (!queue_.empty() && queue_.front().ctx.Done()) {
          queued_bytes_ -= queue_.front().bytes;
          queue_.pop_front();
        }
        if (closed_ || queue_.empty()) {
          busy_ = false;
          return;
        }
        queued_bytes_ -= queue_.front().bytes;
        writing_.emplace(std::move(queue_.front().msg));
        queue_.pop_front();
        starting_ = true;
        done_while_starting_ = false;
        next = &*writing_;
      }
      WriteMessage(*next);
      std::lock_guard lk(mu_);
      starting_ = false;
      if (!done_while_starting_) return;  // WriteDone comes later and pumps on
      writing_.reset();
    }
  }

  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  QueueLimits limits_;
  Ticket last_ticket_ = 0;
  std::optional<Request> writing_;  // the one write in flight
  bool busy_ = false;               // a write is in flight or being started
  bool starting_ = false;           // WriteMessage is running
  bool done_while_starting_ = false;
};

}  // namespace drvsvc::model

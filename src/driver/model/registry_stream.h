// The server end of one driver stream as the registry and the request senders see it.
//
// The gRPC reactor of a stream (or a test's fake) derives from StreamHandle<Request> and
// implements WriteMessage, which starts writing one message; it reports the end of that write
// with WriteDone and the end of the stream with Close. The handle keeps the stream's write queue,
// which is its send guard: Send may be called from any thread and never waits, and at most one
// write is in flight at a time, in the order of the Send calls.
//
// Close marks the stream ended, drops what is still queued and signals EndToken(), so that
// requests sent on this stream fail at once instead of waiting for an answer that cannot come. It
// never waits for the write in flight (which may be held up by flow control for as long as the
// peer reads nothing): that message stays owned by the handle until WriteDone.
#pragma once

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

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

template <class Request>
class StreamHandle : public StreamBase {
 public:
  // Queues msg and starts writing it when no write is in flight. Throws the stream's end error
  // once it is closed.
  void Send(Request msg) {
    {
      std::lock_guard lk(mu_);
      if (closed_) std::rethrow_exception(error_);
      queue_.push_back(std::move(msg));
      if (busy_) return;  // the write in flight, or the thread starting one, takes it in turn
      busy_ = true;
    }
    Pump();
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

  // Messages waiting behind the write in flight.
  std::size_t Queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 protected:
  // Starts writing msg, which stays alive until WriteDone. Called from Send's or WriteDone's
  // thread, never for two messages at once.
  virtual void WriteMessage(const Request& msg) = 0;

 private:
  void DropQueued() override { queue_.clear(); }

  // Runs while busy_ is set by this thread: starts the next write, or gives busy_ up when there
  // is nothing (more) to write. A write that completes inside WriteMessage loops here instead of
  // recursing.
  void Pump() {
    for (;;) {
      const Request* next = nullptr;
      {
        std::lock_guard lk(mu_);
        if (closed_ || queue_.empty()) {
          busy_ = false;
          return;
        }
        writing_.emplace(std::move(queue_.front()));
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

  std::deque<Request> queue_;
  std::optional<Request> writing_;  // the one write in flight
  bool busy_ = false;               // a write is in flight or being started
  bool starting_ = false;           // WriteMessage is running
  bool done_while_starting_ = false;
};

}  // namespace drvsvc::model

#pragma once

// Context: deadline, cancellation and request-scoped values, handed as the first argument to
// every operation that can block. A Context is immutable and cheap to copy (a shared chain of
// nodes); WithCancel, WithTimeout, WithDeadline and the value setters derive a new one.
//
// Ending: a context ends when its cancel function is called, when its deadline passes or when
// its parent ends. Waiters are woken at once (see wait.h), and callbacks registered with OnDone()
// run once, on the thread that ended the context: the canceller's, or, for a deadline, one of
// the deadline runners. Done() and Err() only observe (a deadline that has passed reads as ended
// before a runner gets to it), so asking them under a lock never runs a callback there.

#include <any>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace kit::contextx {

using Clock = std::chrono::steady_clock;

// Why a context ended.
enum class ErrKind { kNone = 0, kCanceled, kDeadlineExceeded };

// "context canceled", "context deadline exceeded", or "" for kNone.
const char* ErrText(ErrKind kind) noexcept;

// The exception a caller throws when its context ended. The two shared values below are the only
// instances, so errors::Is() can compare them by identity.
class ContextError : public std::runtime_error {
 public:
  explicit ContextError(ErrKind kind) : std::runtime_error(ErrText(kind)), kind_(kind) {}
  ErrKind Kind() const noexcept { return kind_; }

 private:
  ErrKind kind_;
};

const std::exception_ptr& Canceled();          // the shared "context canceled" error
const std::exception_ptr& DeadlineExceeded();  // the shared "context deadline exceeded" error

// Contexts whose deadline passed are ended on up to this many threads at once: a slow callback
// delays no other context's end unless this many are slow at the same time.
inline constexpr std::size_t kDeadlineRunners = 16;

namespace detail {
struct Node;
struct CancelState;
struct Access;
}  // namespace detail

// RAII handle of a callback registered with Context::OnDone(). Destroying (or Reset()) it
// unregisters the callback; when the callback is running on another thread at that moment, the
// destructor waits for it to finish, so the callback may safely refer to the handle's owner.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept = default;
  ~Registration() = default;
  void Reset() { cb_.reset(); }

  // The callable a registration holds (exceptions are swallowed).
  struct Callback {
    std::function<void()> fn;
    void operator()() noexcept;
  };

 private:
  friend class Context;
  std::unique_ptr<std::stop_callback<Callback>> cb_;
};

class Context {
 public:
  Context() = default;  // the background context
  // Never ends, has no deadline and no values.
  static Context Background() { return Context(); }

  // True once the context has ended (cancelled, deadline passed, or parent ended). Observes
  // only: it never ends the context nor runs a callback.
  bool Done() const;
  // Why the context ended; kNone while it has not.
  ErrKind Err() const;
  // Canceled() or DeadlineExceeded() once ended, else null.
  std::exception_ptr Error() const;
  // Rethrows Error() when the context has ended.
  void ThrowIfDone() const;

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // The same deadline on the wall clock (for APIs such as gRPC that take system time).
  std::optional<std::chrono::system_clock::time_point> SystemDeadline() const;
  // Time left until the deadline (zero when passed); none without a deadline.
  std::optional<Clock::duration> Remaining() const;

  // A stop token that is signalled when the context ends; one that can never stop for a context
  // without cancellation (Background and its value children).
  std::stop_token StopToken() const;

  // Runs fn once when the context ends: at once, on this thread, when it has been ended already;
  // on a deadline runner when only its deadline has passed.
  // fn must be short and must not throw (a throw is caught and dropped). Keep the handle alive
  // as long as fn may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Raw value look-up by key identity (the address of a key object); null when absent. The
  // typed setters and getters in values.h are the normal way in.
  const std::any* Value(const void* key) const;

 private:
  friend struct detail::Access;
  explicit Context(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::Node> node_;
};

using CancelFunc = std::function<void()>;

// A derived context and the function that cancels it (idempotent, safe from any thread).
// Structured bindings work: auto [ctx, cancel] = WithTimeout(parent, 5s);
struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

WithCancelResult WithCancel(const Context& parent);
WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
WithCancelResult WithDeadline(const Context& parent, std::chrono::system_clock::time_point deadline);
WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);

// A child that holds value under key (the address of any object of static storage).
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace kit::contextx

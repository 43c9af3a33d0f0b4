// Stopping a running statement when its caller's Context ends (used by the drivers only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "kit/contextx/context.h"

namespace gormdb::driver {

// While alive, an end of ctx runs `interrupt` once on a thread of its own (a Context's callbacks
// must be short, and a cancel request or KILL QUERY is a network round trip). Stop waits for
// that interrupt at most `wait` after the end of ctx (the time at which the statement's
// connection is dropped): the caller never waits for a server that does not answer. An
// interrupt still running then finishes alone, so `interrupt` must own everything it uses (its
// copies and shared pointers live on its thread until it returns); a late interrupt only reaches
// a connection that is broken already (Fired).
// The name of an interrupt's thread, as the system shows it.
inline constexpr char kInterruptThread[] = "db-interrupt";

class InterruptGuard {
 public:
  InterruptGuard(const kit::contextx::Context& ctx, std::chrono::steady_clock::duration wait,
                 std::function<void()> interrupt);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Ends the watch on ctx and waits for an interrupt that was started, within its bound:
  // Fired() is final afterwards. The destructor does the same.
  void Stop();
  // True once the interrupt was started.
  bool Fired() const;
  // Rethrows the context's error when the interrupt was started.
  void ThrowIfFired() const;

 private:
  struct Run;  // shared by the guard and the interrupt's thread
  const kit::contextx::Context& ctx_;
  std::chrono::steady_clock::duration wait_;
  std::function<void()> interrupt_;
  mutable std::mutex mu_;
  std::shared_ptr<Run> run_;  // set once the interrupt was started
  std::chrono::steady_clock::time_point fired_at_;
  kit::contextx::Registration reg_;
};

// While alive, an end of ctx is followed `grace` later by `drop` on a thread of its own (drop
// shuts the connection's socket, so that a call blocked on it returns). The destructor wakes that
// thread at once and waits for it; `drop` does not run once the destructor has begun.
class DropGuard {
 public:
  DropGuard(const kit::contextx::Context& ctx, std::chrono::steady_clock::duration grace,
            std::function<void()> drop);
  ~DropGuard();
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;

  // Ends the watch on ctx and waits for a drop that was started; drop does not run once Stop has
  // begun, so Fired() is final afterwards. The destructor does the same.
  void Stop();
  // True once drop was started.
  bool Fired() const;

 private:
  std::chrono::steady_clock::duration grace_;
  std::function<void()> drop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool fired_ = false;
  std::thread worker_;
  kit::contextx::Registration reg_;
};

// True when sql (the first word after blanks, comments and parentheses) only reads: SELECT,
// SHOW, EXPLAIN, VALUES, TABLE. Anything else, WITH included (a PostgreSQL WITH may write), is
// taken as a write.
bool ReadsOnly(std::string_view sql) noexcept;

// Shuts both directions of a socket (it stays open until its owner closes it): a call blocked on
// it returns as if the peer had gone.
void ShutSocket(int fd) noexcept;

}  // namespace gormdb::driver

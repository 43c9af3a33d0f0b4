/*
 * Delivers signals through a self-pipe. A single Hub that is never destroyed owns a pipe: OnSignal
 * writes the signal number as one byte to the non-blocking write end, and a detached thread reads
 * the blocking end and calls each matching subscriber's callback under mu_. Subscriptions add
 * Entry pointers to the Hub, and per-signal counts install the handler for the first subscriber
 * and restore the saved action when the last one leaves. SignalQueue is built on a subscription
 * and keeps at most one pending signal in a slot guarded by its own mutex.
 */
#include "kit/app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <map>
#include <stdexcept>
#include <thread>

namespace kit::app {

struct SignalSubscription::Entry {
  std::vector<int> signals;
  std::function<void(int)> callback;
};

namespace {

// Atomic so the handler can read it without a lock; it stays -1 until the Hub's pipe exists.
std::atomic<int> g_write_fd{-1};

void OnSignal(int sig) {
  // write may change errno, and the interrupted code must see its own value again.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    ssize_t n = ::write(fd, &b, 1);  // a full pipe drops the signal, as a full queue would
    (void)n;
  }
  errno = saved;
}

// The process's one signal hub; never destroyed, so that a signal during exit finds it.
class Hub {
 public:
  static Hub& Get() {
    static Hub* hub = new Hub();
    return *hub;
  }

  void Add(SignalSubscription::Entry* e) {
    std::lock_guard lk(mu_);
    entries_.push_back(e);
    for (int sig : e->signals) {
      // For example, two SIGINT subscriptions install the handler on the first and restore the
      // saved action only when the count falls from 2 to 0.
      if (counts_[sig]++ == 0) Install(sig);
    }
  }

  void Remove(SignalSubscription::Entry* e) {
    std::lock_guard lk(mu_);
    entries_.remove(e);
    for (int sig : e->signals) {
      if (--counts_[sig] == 0) Restore(sig);
    }
  }

 private:
  Hub() {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of exec'd children. A failure throws out of Hub::Get.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::runtime_error(std::string("signal pipe: ") + std::strerror(errno));
    }
    read_fd_ = fds[0];
    // The reading end blocks; only the handler's end must never block.
    ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) & ~O_NONBLOCK);
    g_write_fd.store(fds[1]);
    std::thread([this] { Dispatch(); }).detach();
  }

  void Install(int sig) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets interrupted system calls resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    ::sigaction(sig, &sa, &old);
    // Saved so Restore can put back whatever action was set before.
    previous_[sig] = old;
  }

  void Restore(int sig) {
    auto it = previous_.find(sig);
    if (it == previous_.end()) return;
    ::sigaction(sig, &it->second, nullptr);
    previous_.erase(it);
  }

  void Dispatch() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(read_fd_, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // EOF or a read error ends the dispatcher.
      if (n <= 0) return;
      // Held while callbacks run: Add and Remove take the same non-recursive mutex, so a callback
      // that subscribes would deadlock, and a returning Remove guarantees no callback is still
      // running.
      std::lock_guard lk(mu_);
      for (auto* e : entries_) {
        for (int sig : e->signals) {
          if (sig == b) {
            try {
              e->callback(sig);
            } catch (...) {
              // A subscriber's failure must not end the dispatcher.
            }
            // An entry that lists the same signal twice is called only once.
            break;
          }
        }
      }
    }
  }

  std::mutex mu_;  // entries_, counts_, previous_; held while callbacks run
  std::list<SignalSubscription::Entry*> entries_;
  std::map<int, int> counts_;
  std::map<int, struct sigaction> previous_;
  int read_fd_ = -1;
};

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      break;
  }
  // A glibc extension; it returns null for numbers it has no description for.
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string out = d;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

SignalSubscription::SignalSubscription(std::vector<int> signals, std::function<void(int)> callback)
    : entry_(std::make_unique<Entry>(Entry{std::move(signals), std::move(callback)})) {
  Hub::Get().Add(entry_.get());
}

SignalSubscription::~SignalSubscription() { Hub::Get().Remove(entry_.get()); }

SignalQueue::SignalQueue(std::vector<int> signals)
    : sub_(std::move(signals), [this](int sig) {
        std::lock_guard lk(mu_);
        // A full slot drops the new signal.
        if (slot_) return;
        slot_ = sig;
        cv_.notify_all();
      }) {}

int SignalQueue::Wait() {
  std::unique_lock lk(mu_);
  // The predicate covers spurious wake-ups and a signal that arrived before Wait.
  cv_.wait(lk, [&] { return slot_.has_value(); });
  int sig = *slot_;
  slot_.reset();
  return sig;
}

std::optional<int> SignalQueue::TryPop() {
  std::lock_guard lk(mu_);
  auto sig = slot_;
  slot_.reset();
  return sig;
}

}  // namespace kit::app

// Process signals as events: a subscription runs a callback for each signal of its set, a queue
// keeps one pending signal. The process's handler only writes the signal number to a pipe; a
// dispatcher thread hands it to every subscriber of that signal, so callbacks run on an ordinary
// thread and may lock.
//
// While a signal has a subscriber its default action (ending the process) is replaced; when the
// last subscriber of a signal goes, the earlier action comes back.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kit::app {

// The lower-case names the platform's services log: "hangup", "interrupt", "terminated", "quit";
// other signals by the C library's description, lower-cased ("signal 34" when it has none).
std::string SignalName(int sig);

class SignalSubscription {
 public:
  // Subscribes at once. The callback runs on the dispatcher thread, one signal at a time; it
  // must be short and must not subscribe or unsubscribe.
  SignalSubscription(std::vector<int> signals, std::function<void(int)> callback);
  ~SignalSubscription();  // unsubscribes; no callback runs after it returns
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  struct Entry;

 private:
  std::unique_ptr<Entry> entry_;
};

// A queue of one slot: a signal that arrives while the slot is full is dropped.
class SignalQueue {
 public:
  explicit SignalQueue(std::vector<int> signals);
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Waits for the next signal.
  int Wait();
  // The pending signal, if any, without waiting.
  std::optional<int> TryPop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
  SignalSubscription sub_;  // last: unsubscribed before the slot goes
};

}  // namespace kit::app

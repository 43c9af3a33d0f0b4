// Waiting, in the kit's tests, for a state that the code under test reaches on its own (a thread
// parked or gone, a link up, a key lapsed, a line logged).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kittest {

// The bound of a wait for a state that even a loaded two-core machine, under a sanitizer too,
// reaches within a few seconds: only a hang, or a wake-up that never comes, runs into it.
inline constexpr std::chrono::seconds kStateBound{30};

// Polls pred every `every` until it holds or `bound` passes; returns its last value.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = kStateBound,
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace kittest

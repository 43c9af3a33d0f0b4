// What the registry tests share: a driver stream played in-process, which records what the
// service writes and lets the test (or a played driver) answer through the service's
// pending-request table, and the helpers that build identities and answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/model/registry.h"
#include "driver/operation/failure.h"
#include "kit/errors/errors.h"

namespace registry_test {

// The bound of a wait for a state that normally comes at once: far above what a sanitizer build
// on a busy two-core machine takes, so that only a state that never comes fails.
inline constexpr std::chrono::seconds kStateBound{30};

// Polls cond until it holds or the bound passes; its last value.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = kStateBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

template <class Request>
class FakeStream : public drvsvc::model::StreamHandle<Request> {
 public:
  // Runs inside each write, on the writing thread (a driver that answers at once).
  using OnWrite = std::function<void(const Request&)>;
  explicit FakeStream(OnWrite on_write = {}, bool complete_writes = true)
      : on_write_(std::move(on_write)), complete_writes_(complete_writes) {}

  std::vector<Request> Written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  // Waits until n requests were written; false after kStateBound.
  bool WaitWritten(std::size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kStateBound, [&] { return written_.size() >= n; });
  }
  // Ends the write in flight when the stream does not complete its writes itself.
  void Complete(bool ok) { this->WriteDone(ok); }

 protected:
  void WriteMessage(const Request& msg) override {
    {
      std::lock_guard lk(mu_);
      written_.push_back(msg);
    }
    cv_.notify_all();
    if (on_write_) on_write_(msg);
    if (complete_writes_) this->WriteDone(true);
  }

 private:
  OnWrite on_write_;
  bool complete_writes_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> written_;
};

// The answer document of a driver.
inline std::string Doc(int code, const std::string& error, const nlohmann::json& result) {
  nlohmann::json d = {{"code", code}, {"error", error}};
  if (!result.is_null()) d["result"] = result;
  return d.dump();
}

// An answer message for request id carrying doc where its kind carries the document.
template <class Result>
Result Answer(const std::string& id, std::string doc) {
  Result r;
  r.set_request(id);
  if constexpr (requires { r.set_message(doc); }) {
    r.set_message(std::move(doc));
  } else {
    r.set_data(std::move(doc));
  }
  return r;
}

inline drvsvc::metadata::MetaData Meta(std::string project, std::string service,
                                       std::string driver = "modbus", std::string name = "Modbus") {
  return {std::move(project), std::move(driver), std::move(name), std::move(service)};
}

using drvsvc::testsupport::Failure;

}  // namespace registry_test

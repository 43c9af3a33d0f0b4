// The synchronous form of the calls that end with a done callback instead of a waiting thread
// (GrpcStartThen, ReloadThen): their done always comes, since their waits end with their Context.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>

namespace drvsvc::bll {

// Runs start with a done callback and waits for it; rethrows the failure done was given.
inline void WaitDone(const std::function<void(std::function<void(std::exception_ptr)>)>& start) {
  // Shared with the callback, so a done that runs on another thread never outlives its promise.
  auto done = std::make_shared<std::promise<std::exception_ptr>>();
  auto outcome = done->get_future();
  start([done](std::exception_ptr err) { done->set_value(std::move(err)); });
  if (auto err = outcome.get()) std::rethrow_exception(err);
}

}  // namespace drvsvc::bll

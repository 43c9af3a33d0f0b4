// A running watch of one key or prefix, made by Client::Watch.
//
// Resumption: the watcher remembers the revision after the last one it delivered (or, before any
// event, after the revision at which the server accepted it). When the stream breaks (member
// restarted, connection lost, token refused) it reconnects with back-off, on the next member when
// the current one is unreachable, and asks for changes from that revision, so nothing is missed
// and nothing is delivered twice. When that revision has been compacted away it delivers one
// answer with `compacted` set and goes on from the oldest revision the server still holds. When
// the server it resumes on is at a revision behind the ones already delivered (wiped, or restored
// from an older snapshot), the old revision would hide every change until the new history passes
// it; when the new history has passed it already, the server holds other records at that
// revision than the watch followed (it keeps the keys and revisions of its range to compare), or
// it belongs to another cluster (another cluster id). Either way the watch reads the range
// afresh, delivers it as one answer with `reset` set and goes on from the revision after that
// read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "kit/etcd/client.h"

namespace kit::etcd {

class Watcher {
 public:
  ~Watcher();  // stops the watch and waits for its thread (unless called from the callback)
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends the watch; no callback starts after it returns (one running on another thread is
  // waited for). Idempotent; may be called from the callback.
  void Stop();

  // The revision the watch asks for when it reconnects.
  int64_t NextRevision() const;

  struct State;

 private:
  friend class Client;
  explicit Watcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kit::etcd

// A running watch of one key or prefix, made by Client::Watch.
//
// Resumption: the watcher remembers the revision after the last one it delivered (or, before any
// event, after the revision at which the server accepted it). When the stream breaks (member
// restarted, connection lost, token refused) it reconnects with back-off, on the next member when
// the current one is unreachable, and asks for changes from that revision, so nothing is missed
// and nothing is delivered twice. A resumed watch checks that the server continues the history it
// followed: a server at a revision behind the ones already delivered (wiped, or restored from an
// older snapshot) would hide every change until the new history passes it; a server whose new
// history has passed it already holds other records at that revision than the watch followed (it
// keeps the keys and revisions of its range to compare); a server of another cluster has another
// cluster id. When any of these shows, or the watch cannot compare at all (that revision is
// compacted away, or it holds no records), it reads the range afresh, delivers it as one answer
// with `reset` set and goes on from the revision after that read. A start revision that is
// compacted away (or a compaction that overtakes a running stream) gets one answer with
// `compacted` set, and the watch goes on from the oldest revision the server still holds; holding
// no records then, it starts over when it next resumes.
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

// Server-assisted invalidation of the keys under one prefix, for local copies that must stay
// exact (client tracking in broadcast mode).
//
// The tracker keeps one link per node that holds keys (the single node, or every master of a
// cluster): a connection of its own that turns tracking on for the prefix with itself as the
// redirect target and subscribes to "__redis__:invalidate", so that the node reports every change
// of a key under the prefix, whoever made it. A background thread reads the links, pings them,
// reconnects them with a back-off and follows the cluster's masters.
//
// What the links hear goes to the Sink. Every change of the links' state (one went down or came
// up, the set of masters changed) flushes the sink, because changes may have gone unreported; so
// does a failure while the sink applies what a link heard, which drops that link.
//
// A local answer for a key under the prefix is exact when it was recorded under the epoch that
// Begin() returns (not 0) and Settled() holds afterwards:
//
//   auto at = tracker.Begin();
//   if (at.epoch != 0 && view_has(key, at.epoch) && tracker.Settled(at)) -> local answer
//   else -> ask Redis; mark the entry with Begin().epoch before the read, keep it after the read
//           only when no invalidation removed the mark meanwhile
//
// Settled() fails while a link has bytes that the thread has not applied yet, so an invalidation
// that reached this host before the request began is never missed. A link that has not answered a
// ping within the lease counts as down. Neither gives a local answer while the client knows of a
// master the links do not follow yet (one named by a redirect or a new slot map), until the
// thread has linked it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/contextx/context.h"

namespace kit::redisdb {

namespace detail {
class Backend;
}

struct TrackerOptions {
  std::chrono::milliseconds ping_interval{250};
  // A link not heard from this long counts as down (bounds a silently dead link); it bounds the
  // handshake of a new link as well, so that no node holds the tracker's thread longer.
  std::chrono::milliseconds lease{1000};
  std::chrono::milliseconds retry_min{50};
  std::chrono::milliseconds retry_max{1000};
  // How often a cluster's masters are read again.
  std::chrono::milliseconds topology_interval{1000};
  // CLIENT SETNAME of the links (no blanks), so that they can be told apart on the server.
  std::string client_name = "invalidation-link";
};

class Tracker {
 public:
  // Called on the tracker's thread, never with a lock of the tracker held that a caller of
  // Begin/Settled/Epoch could wait for.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Keys under the prefix (full names) that changed.
    virtual void Invalidated(const std::vector<std::string>& keys) = 0;
    // Anything under the prefix may have changed.
    virtual void Flushed() = 0;
  };

  struct Snapshot {
    uint64_t seq = 0;
    uint64_t epoch = 0;  // 0: no local answer now
  };

  // Starts the thread; the links come up in the background (epoch 0 until then).
  Tracker(std::shared_ptr<detail::Backend> backend, std::string prefix, Sink& sink, TrackerOptions opts = {});
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  Snapshot Begin() const;
  // Nothing happened since Begin: no change of the links, no unread bytes on any of them.
  bool Settled(const Snapshot& at) const;

  static constexpr size_t kMaxLinks = 64;

 private:
  struct Link;
  void Run();
  void Loop();
  void Follow(std::vector<std::string> nodes);
  void Connect(Link& link);
  // The links follow every master the backend knows of.
  bool Following() const;
  void Read(Link& link);
  void Drop(Link& link, const std::string& why);
  // Publishes the links' state, new epoch, flushes the sink. Inside a change only.
  void Publish();
  template <class F>
  void Change(F&& f);

  const std::shared_ptr<detail::Backend> backend_;
  const std::string prefix_;
  Sink& sink_;
  const TrackerOptions opts_;

  // Read by the request path; written by the thread inside a change (seq_ odd meanwhile).
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<int64_t> lease_until_{0};  // steady clock, ns
  std::atomic<bool> partial_{false};
  std::array<std::atomic<int>, kMaxLinks> fds_{};
  std::atomic<size_t> nfds_{0};
  std::atomic<uint64_t> followed_version_{0};  // the backend's NodesVersion() the links follow

  // The thread's own.
  std::vector<std::unique_ptr<Link>> links_;
  uint64_t epochs_ = 0;
  std::chrono::steady_clock::time_point next_topology_{};
  uint64_t tried_version_ = 0;
  bool topology_reported_ = false;

  contextx::Context life_;
  std::function<void()> end_life_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kit::redisdb

/*
 * Runs one background thread that keeps an invalidation link per node, reads what the links hear
 * into the sink, and publishes through atomics the state that request threads read without a lock.
 * Every change of that state runs inside Change, which keeps seq_ odd while the change runs. Begin
 * hands out an epoch only while seq_ is even, the lease holds and the links follow the backend's
 * nodes; Settled then checks that seq_ has not moved and that no link has unread bytes. Loop
 * follows the topology, connects due links, polls, reads, and drops or pings links in that order.
 */
#include "kit/redisdb/tracking.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "kit/logger/logger.h"
#include "kit/redisdb/backend.h"
#include "kit/redisdb/ctx.h"

namespace kit::redisdb {

using detail::Clock;

namespace {

constexpr char kChannel[] = "__redis__:invalidate";

// Steady-clock time as nanoseconds, so that lease_until_ fits in an atomic int64.
int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Reads element 0 without a size check before the comparison; the callers here always pass n = 3.
bool IsArrayOf(const Reply& r, std::string_view kind, size_t n) {
  return r.type == Reply::Type::Array && r.elements.size() == n && r.elements[0].str == kind;
}

}  // namespace

struct Tracker::Link {
  std::string addr;
  std::unique_ptr<Conn> conn;  // null while down
  // Set when the link comes up and on every read, including the replies to its pings; the lease is
  // measured from it.
  Clock::time_point heard{};
  Clock::time_point next_ping{};
  Clock::time_point retry_at{};
  std::chrono::milliseconds backoff{0};
  bool reported = false;  // the outage is logged once
};

template <class F>
void Tracker::Change(F&& f) {
  // seq_ goes odd before f and even after it, even when f throws. For example 4 becomes 5 during
  // the change and 6 after, so a reader that took 4 never matches again.
  seq_.fetch_add(1);
  try {
    f();
  } catch (...) {
    seq_.fetch_add(1);
    throw;
  }
  seq_.fetch_add(1);
}

Tracker::Tracker(std::shared_ptr<detail::Backend> backend, std::string prefix, Sink& sink, TrackerOptions opts)
    : backend_(std::move(backend)), prefix_(std::move(prefix)), sink_(sink), opts_(opts) {
  // life_ bounds every dial and send of the thread; the destructor cancels it, so a handshake in
  // flight ends.
  auto [life, end] = contextx::WithCancel(contextx::Context::Background());
  life_ = std::move(life);
  end_life_ = std::move(end);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw Error("redis: eventfd failed");
  thread_ = std::thread([this] { Run(); });
}

Tracker::~Tracker() {
  stopping_ = true;
  // stopping_ is set first and the eventfd is written after the cancel, so a poll wakes and the
  // loop sees that it must stop.
  end_life_();
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
}

bool Tracker::Following() const { return backend_->NodesVersion() == followed_version_.load(); }

Tracker::Snapshot Tracker::Begin() const {
  Snapshot at;
  at.seq = seq_.load();
  // An odd seq means a change is running, and the epoch stays 0.
  if ((at.seq & 1) != 0) return at;
  const uint64_t e = epoch_.load();
  // A local answer needs all links up (epoch not 0), an unexpired lease, and links that follow the
  // latest node list.
  if (e != 0 && Nanos(Clock::now()) < lease_until_.load() && Following()) at.epoch = e;
  return at;
}

bool Tracker::Settled(const Snapshot& at) const {
  if (at.epoch == 0 || partial_.load()) return false;
  std::array<pollfd, kMaxLinks> p{};
  const size_t n = std::min(nfds_.load(), kMaxLinks);
  for (size_t i = 0; i < n; ++i) p[i] = pollfd{fds_[i].load(), POLLIN, 0};
  // A readable descriptor may carry an invalidation not applied yet, so any non-zero poll result,
  // an error included, refuses the answer.
  if (n > 0 && ::poll(p.data(), n, 0) != 0) return false;
  return seq_.load() == at.seq && Following();
}

void Tracker::Publish() {
  size_t n = 0;
  // More links than kMaxLinks cannot all be polled by Settled, so that state never counts as all
  // up.
  bool all_up = !links_.empty() && links_.size() <= kMaxLinks;
  bool partial = false;
  auto oldest = Clock::time_point::max();
  for (const auto& l : links_) {
    if (!l->conn) {
      all_up = false;
      continue;
    }
    if (n < kMaxLinks) fds_[n++].store(l->conn->Fd());
    partial = partial || l->conn->Partial();
    oldest = std::min(oldest, l->heard);
  }
  nfds_.store(n);
  partial_.store(partial);
  // The lease runs from the link heard from longest ago. For links heard at 10.0 s and 10.2 s with
  // a 1000 ms lease, it ends at 11.0 s.
  lease_until_.store(all_up ? Nanos(oldest + opts_.lease) : 0);
  // A fresh epoch on every publish makes entries recorded under the old one unusable; while any
  // link is down the epoch is 0.
  epoch_.store(all_up ? ++epochs_ : 0);
  sink_.Flushed();
}

void Tracker::Drop(Link& link, const std::string& why) {
  Change([&] {
    link.conn.reset();
    Publish();
  });
  // The first retry comes after retry_min; Connect doubles the wait on each failure after that.
  link.backoff = opts_.retry_min;
  link.retry_at = Clock::now() + link.backoff;
  // reported stays set until Connect succeeds, so one outage logs once.
  if (!link.reported) {
    link.reported = true;
    logger::Warnf("redis: invalidation link to %s lost: %s; checks go to the server until it is back", link.addr,
                  why);
  }
}

void Tracker::Connect(Link& link) {
  try {
    // The handshake is bounded by the lease, as a link not heard from is: a node that accepts
    // the connection but does not answer must not hold the one thread that serves every link.
    auto [ctx, cancel] = contextx::WithTimeout(life_, opts_.lease);
    // The whole handshake shares ctx, so its total time is bounded by the lease.
    auto conn = Conn::Dial(ctx, backend_->NodeOptions(link.addr));
    if (!opts_.client_name.empty()) {
      const Reply named = conn->Do(ctx, {"CLIENT", "SETNAME", opts_.client_name});
      if (named.IsError()) throw ServerError(named.str);
    }
    const Reply id = conn->Do(ctx, {"CLIENT", "ID"});
    if (id.type != Reply::Type::Integer) throw Error("CLIENT ID: " + id.str);
    // Tracking in broadcast mode is redirected to this same connection's id, so its own
    // subscription receives the invalidations.
    Args tracking{"CLIENT", "TRACKING", "on", "REDIRECT", std::to_string(id.integer), "BCAST"};
    if (!prefix_.empty()) {
      tracking.emplace_back("PREFIX");
      tracking.push_back(prefix_);
    }
    const Reply on = conn->Do(ctx, tracking);
    if (on.IsError()) throw ServerError(on.str);
    const Reply sub = conn->Subscribe(ctx, {"SUBSCRIBE", kChannel});
    // Ends the handshake deadline, so it cannot cut off the link's later reads.
    cancel();
    if (!IsArrayOf(sub, "subscribe", 3)) throw Error("SUBSCRIBE: " + sub.str);
    const auto now = Clock::now();
    link.heard = now;
    link.next_ping = now + opts_.ping_interval;
    link.backoff = std::chrono::milliseconds(0);
    // The connection is published only after the subscribe is confirmed; publishing bumps the
    // epoch and flushes the sink.
    Change([&] {
      link.conn = std::move(conn);
      Publish();
    });
    if (link.reported) {
      link.reported = false;
      logger::Infof("redis: invalidation link to %s is back", link.addr);
    }
  } catch (const std::exception& e) {
    if (stopping_) return;
    // From a backoff of 0 the clamp gives retry_min. With retry_min 50 ms and retry_max 1000 ms,
    // the waits are 50, 100, 200, 400, 800, then 1000 ms.
    link.backoff = std::clamp(link.backoff * 2, opts_.retry_min, opts_.retry_max);
    link.retry_at = Clock::now() + link.backoff;
    if (!link.reported) {
      link.reported = true;
      logger::Warnf("redis: cannot open the invalidation link to %s: %s; checks go to the server until it is up",
                    link.addr, std::string(e.what()));
    }
  }
}

void Tracker::Read(Link& link) {
  std::string failure;
  Change([&] {
    std::vector<Reply> msgs;
    try {
      // A read failure only records the reason; the drop runs after this change ends, as a change
      // of its own.
      msgs = link.conn->ReadAvailable();
    } catch (const std::exception& e) {
      failure = e.what();
      return;
    }
    // Bytes of any kind, ping replies included, prove the link alive.
    link.heard = Clock::now();
    try {
      for (const auto& m : msgs) {
        if (!IsArrayOf(m, "message", 3) || m.elements[1].str != kChannel) continue;
        const auto& payload = m.elements[2];
        if (payload.type == Reply::Type::Array) {
          std::vector<std::string> keys;
          keys.reserve(payload.elements.size());
          for (const auto& k : payload.elements) keys.push_back(k.str);
          sink_.Invalidated(keys);
        } else {
          // A flush of the database: every key may be gone.
          sink_.Flushed();
        }
      }
    } catch (const std::exception& e) {
      // Part of what the link heard was not applied: it is lost as a dropped link is, within this
      // change, so that no answer can rest on the half-applied view.
      failure = std::string("applying an invalidation failed: ") + e.what();
      // Reset and published within the same change, so seq_ never turns even on a view where part
      // of the messages was applied.
      link.conn.reset();
      Publish();
      return;
    }
    // Only partial_ and the lease are refreshed. The set of links is unchanged, so the epoch
    // stays.
    partial_.store(std::any_of(links_.begin(), links_.end(),
                               [](const auto& l) { return l->conn && l->conn->Partial(); }));
    auto oldest = Clock::time_point::max();
    bool all_up = true;
    for (const auto& l : links_) {
      all_up = all_up && l->conn;
      if (l->conn) oldest = std::min(oldest, l->heard);
    }
    // When a link is down the lease is left as published (0), not extended.
    if (all_up) lease_until_.store(Nanos(oldest + opts_.lease));
  });
  if (!failure.empty()) Drop(link, failure);
}

void Tracker::Follow(std::vector<std::string> nodes) {
  std::vector<std::string> have;
  for (const auto& l : links_) have.push_back(l->addr);
  // The lists are compared in order, so the same nodes in another order still rebuild the links.
  if (have == nodes) return;
  Change([&] {
    std::vector<std::unique_ptr<Link>> next;
    for (auto& addr : nodes) {
      // Existing links are reused by address. The null check skips entries already moved into next
      // when an address repeats. Links whose node is gone are destroyed with the old vector, which
      // closes their connections.
      auto it = std::find_if(links_.begin(), links_.end(), [&](const auto& l) { return l && l->addr == addr; });
      if (it != links_.end()) {
        next.push_back(std::move(*it));
      } else {
        auto l = std::make_unique<Link>();
        l->addr = std::move(addr);
        next.push_back(std::move(l));
      }
    }
    links_ = std::move(next);
    Publish();
  });
}

void Tracker::Run() {
  while (!stopping_) {
    try {
      Loop();
    } catch (const std::exception& e) {
      // Whatever failed left every change complete (Change), so the state is consistent.
      logger::Errorf("redis: invalidation tracking: %s", std::string(e.what()));
      // Waits retry_max before running the loop again, so a failure that repeats does not spin.
      std::this_thread::sleep_for(opts_.retry_max);
    }
  }
}

void Tracker::Loop() {
  while (!stopping_) {
    auto now = Clock::now();
    // The backend has heard of a change of the masters (a new one named by a redirect, say):
    // read them now rather than at the next interval.
    const uint64_t version = backend_->NodesVersion();
    // tried_version_ is stored before the attempt, so a failed read is retried at the next
    // interval rather than on every pass.
    if (now >= next_topology_ || version != tried_version_) {
      next_topology_ = now + opts_.topology_interval;
      tried_version_ = version;
      try {
        auto [ctx, cancel] = contextx::WithTimeout(life_, opts_.topology_interval * 5);
        Follow(backend_->Nodes(ctx));
        // Stored only after Follow succeeds; until then Following() is false and no local answers
        // are given.
        followed_version_.store(version);
        topology_reported_ = false;
      } catch (const std::exception& e) {
        // Keep the links there are: each is up or reconnecting on its own.
        if (!stopping_ && !topology_reported_) {
          topology_reported_ = true;
          logger::Warnf("redis: cannot read the cluster's masters for invalidation: %s", std::string(e.what()));
        }
      }
    }
    for (auto& l : links_) {
      if (stopping_) return;
      if (!l->conn && Clock::now() >= l->retry_at) Connect(*l);
    }

    now = Clock::now();
    auto until = next_topology_;
    // Slot 0 is the wake eventfd, so polled[i] matches p[i + 1].
    std::vector<pollfd> p{{wake_fd_, POLLIN, 0}};
    std::vector<Link*> polled;
    for (auto& l : links_) {
      if (l->conn) {
        until = std::min(until, l->next_ping);
        p.push_back(pollfd{l->conn->Fd(), POLLIN, 0});
        polled.push_back(l.get());
      } else {
        until = std::min(until, l->retry_at);
      }
    }
    // Rounded up to whole milliseconds so that poll does not return just before the deadline, and
    // clamped to at least 0 and at most INT_MAX.
    const auto wait = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    const int n = ::poll(p.data(), p.size(), static_cast<int>(std::min<int64_t>(wait, INT_MAX)));
    // An unexpected poll error waits retry_min instead of turning the loop into a busy spin.
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(opts_.retry_min);
    if (stopping_) return;
    for (size_t i = 0; n > 0 && i < polled.size(); ++i) {
      if (p[i + 1].revents != 0 && polled[i]->conn) Read(*polled[i]);
    }

    now = Clock::now();
    for (auto& l : links_) {
      if (!l->conn) continue;
      // A link silent for longer than the lease, pings included, is treated as dead even when its
      // socket stays open.
      if (now - l->heard > opts_.lease) {
        Drop(*l, "no answer to the keep-alive ping");
        continue;
      }
      if (now >= l->next_ping) {
        // The next ping is scheduled before the send, so a failed send is not retried on every
        // pass.
        l->next_ping = now + opts_.ping_interval;
        try {
          l->conn->Send(life_, {{"PING"}});
        } catch (const std::exception& e) {
          Drop(*l, e.what());
        }
      }
    }
  }
}

}  // namespace kit::redisdb

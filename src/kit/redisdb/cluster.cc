/*
 * Routes Redis commands across a cluster, with one connection pool per node and a shared slot map
 * that a background refresher thread reloads. Run and RunTx read the current map, group commands
 * by owning node and send each group through that node's pool. They then classify every outcome:
 * MOVED patches the map at once, ASK re-sends to the named node, TRYAGAIN and CLUSTERDOWN pause,
 * and unsent commands wait for a fresher map. Callers ask for rounds through want_ and wait on the
 * rounds_started_/rounds_done_ counters under mu_. Install swaps in each map read and retires the
 * pools of nodes it no longer names.
 */
#include "kit/redisdb/cluster.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <thread>

#include "kit/contextx/wait.h"

namespace kit::redisdb::detail {

namespace {

using namespace std::chrono_literals;

constexpr auto kReloadGap = 100ms;       // the least time between two rounds
constexpr auto kQuickRefresh = 250ms;    // between rounds while a node is silent or rounds fail
constexpr auto kSteadyRefresh = 5s;      // between rounds otherwise
constexpr auto kSuspectFor = 5s;         // how long a node that failed to answer counts as silent
constexpr auto kProbeBound = 2s;         // for one node's CLUSTER SLOTS in a round
// Paused before re-sending after TRYAGAIN or CLUSTERDOWN, cut short by the caller's Context in
// Pause.
constexpr auto kRetryPause = 50ms;

// kRetry re-sends along the same route after a pause; kResend is for a command that never left
// this side, so nothing ran and it can be sent again.
enum class Redirect { kNone, kMoved, kAsk, kRetry, kResend };

// What one outcome asks the router to do; slot and addr are set only for kMoved and kAsk.
struct Classified {
  Redirect kind = Redirect::kNone;
  int slot = -1;
  std::string addr;
  bool stale = false;  // the slot map should be reloaded
};

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381"; an empty host means the host of the
// node that answered.
bool ParseRedirect(const std::string& text, std::string_view word, const std::string& from,
                   int& slot, std::string& addr) {
  // rfind(word, 0) is a prefix test, and the word must be followed by a space, so "MOVEDX 1 a:1"
  // or a bare "MOVED" fails.
  if (text.rfind(word, 0) != 0 || text.size() <= word.size() || text[word.size()] != ' ') return false;
  const auto rest = std::string_view(text).substr(word.size() + 1);
  const auto sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  const auto num = rest.substr(0, sp);
  // from_chars rejects a non-numeric slot; a negative one parses and is rejected by the range
  // check below.
  if (std::from_chars(num.data(), num.data() + num.size(), slot).ec != std::errc{}) return false;
  addr = std::string(rest.substr(sp + 1));
  if (!addr.empty() && addr[0] == ':') {
    try {
      addr = SplitHostPort(from).first + addr;
    } catch (const Error&) {
      return false;
    }
  }
  return slot >= 0 && slot < kSlotCount && !addr.empty();
}

// A transport error (NetError) marks the map stale, and only an unsent one is re-sent; any other
// exception, and any error reply not matched below, is kNone and reaches the caller as is. MOVED
// and CLUSTERDOWN mark the map stale, while ASK and TRYAGAIN leave it.
Classified Classify(const Outcome& o, const std::string& from) {
  Classified c;
  if (o.err) {
    try {
      std::rethrow_exception(o.err);
    } catch (const NetError& e) {
      c.stale = true;
      if (e.NotSent()) c.kind = Redirect::kResend;
    } catch (...) {
    }
    return c;
  }
  if (!o.reply.IsError()) return c;
  const auto& t = o.reply.str;
  if (ParseRedirect(t, "MOVED", from, c.slot, c.addr)) {
    c.kind = Redirect::kMoved;
    c.stale = true;
  } else if (ParseRedirect(t, "ASK", from, c.slot, c.addr)) {
    c.kind = Redirect::kAsk;
  } else if (t.rfind("TRYAGAIN", 0) == 0) {
    c.kind = Redirect::kRetry;
  } else if (t.rfind("CLUSTERDOWN", 0) == 0) {
    c.kind = Redirect::kRetry;
    c.stale = true;
  }
  return c;
}

// "host:port", "[v6]:port".
std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A host containing a colon is taken as IPv6 and bracketed: ("::1", "6379") gives "[::1]:6379".
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// The masters a CLUSTER NODES answer lists: "<id> <ip:port@bus[,hostname]> <flags> ..." per
// line. One that failed for good is left out; one only suspected is kept, as a master with slots
// would be. An empty ip is the answering node's host.
std::vector<std::string> ListedMasters(const Reply& nodes, const std::string& from_host) {
  std::vector<std::string> out;
  if (nodes.type != Reply::Type::String) return out;
  std::istringstream lines(nodes.str);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, where, flags;
    // A short line leaves the missing fields empty; empty flags lack "master", so the line is
    // skipped.
    fields >> id >> where >> flags;
    std::vector<std::string> fl;
    std::istringstream fls(flags);
    for (std::string f; std::getline(fls, f, ',');) fl.push_back(f);
    auto has = [&](const char* f) { return std::find(fl.begin(), fl.end(), f) != fl.end(); };
    if (!has("master") || has("fail") || has("noaddr") || has("handshake")) continue;
    where = where.substr(0, where.find('@'));
    const auto colon = where.rfind(':');
    if (colon == std::string::npos || colon + 1 == where.size()) continue;
    const std::string host = where.substr(0, colon);
    out.push_back(JoinHostPort(host.empty() ? from_host : host, where.substr(colon + 1)));
  }
  return out;
}

// Sleeps until the point Until derives from ctx and kRetryPause, or not at all when that point has
// already passed.
void Pause(const contextx::Context& ctx) {
  const auto until = Until(ctx, kRetryPause);
  const auto now = Clock::now();
  if (until > now) std::this_thread::sleep_for(until - now);
}

}  // namespace

// The refresher starts at once but loads nothing until a round is wanted, because with no map and
// want_ false its due time is max. The first Map call therefore triggers the first load. Close,
// called by the destructor, must join the thread before this object goes away.
ClusterBackend::ClusterBackend(std::vector<std::string> seeds, ConnOptions opts, size_t pool_size,
                               std::chrono::milliseconds pool_timeout)
    : seeds_(std::move(seeds)), opts_(std::move(opts)), pool_size_(pool_size), pool_timeout_(pool_timeout) {
  auto [life, end] = contextx::WithCancel(contextx::Context::Background());
  life_ = life;
  end_life_ = end;
  refresher_ = std::thread([this] { Refresher(); });
}

ClusterBackend::~ClusterBackend() { Close(); }

// Creates a node's pool lazily under mu_. Callers keep the shared_ptr, so a pool that Install or
// Close removes from pools_ stays usable until they drop it.
std::shared_ptr<Pool> ClusterBackend::PoolFor(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (closed_) throw Error("redis: client is closed");
  auto& p = pools_[addr];
  if (!p) {
    ConnOptions o = opts_;
    o.addr = addr;
    p = Pool::Make(std::move(o), pool_size_, pool_timeout_);
  }
  return p;
}

void ClusterBackend::Install(const Reply& slots, const Reply& nodes, const std::string& from) {
  if (slots.type != Reply::Type::Array) throw Error("redis: unexpected CLUSTER SLOTS reply");
  auto map = std::make_shared<SlotMap>();
  map->owner.fill(-1);
  const std::string from_host = SplitHostPort(from).first;
  for (const auto& range : slots.elements) {
    if (range.type != Reply::Type::Array || range.elements.size() < 3) continue;
    const auto& master = range.elements[2];
    if (range.elements[0].type != Reply::Type::Integer || range.elements[1].type != Reply::Type::Integer ||
        master.type != Reply::Type::Array || master.elements.size() < 2 ||
        master.elements[1].type != Reply::Type::Integer) {
      continue;
    }
    std::string host = master.elements[0].str;
    if (host.empty() || host == "?") host = from_host;
    const std::string port = std::to_string(master.elements[1].integer);
    const std::string addr = JoinHostPort(host, port);
    auto it = std::find(map->nodes.begin(), map->nodes.end(), addr);
    // Computed before push_back: when addr is new, it - begin equals the old size, which is
    // exactly the index it gets.
    const auto idx = static_cast<int16_t>(it - map->nodes.begin());
    if (it == map->nodes.end()) map->nodes.push_back(addr);
    // Clamping keeps out-of-range bounds from writing past owner; a range with lo > hi assigns
    // nothing.
    const auto lo = std::max<int64_t>(0, range.elements[0].integer);
    const auto hi = std::min<int64_t>(kSlotCount - 1, range.elements[1].integer);
    for (auto s = lo; s <= hi; ++s) map->owner[static_cast<size_t>(s)] = idx;
  }
  // A read that assigns no slot at all is rejected instead of replacing a working map.
  if (map->nodes.empty()) throw Error("redis: the cluster serves no slots");
  for (auto& addr : ListedMasters(nodes, from_host)) {
    if (!map->Names(addr)) map->idle_masters.push_back(std::move(addr));
  }
  std::vector<std::shared_ptr<Pool>> retired;
  {
    std::lock_guard lock(mu_);
    // A redirect that came while the map was read may be newer than the node's view: it goes on
    // top (a later MOVED corrects it if not), and the next round reads the map again.
    for (const auto& [slot, addr] : moved_meanwhile_) SetOwner(*map, slot, addr);
    for (auto& addr : asked_meanwhile_) {
      if (!map->Names(addr)) map->idle_masters.push_back(addr);
    }
    moved_meanwhile_.clear();
    asked_meanwhile_.clear();
    // nodes_version_ moves only when the sorted set of masters changes, not when slots merely
    // change owners.
    if (!map_ || map_->Named() != map->Named()) ++nodes_version_;
    map_ = std::move(map);
    // Pools for addresses the new map does not name are removed under the lock and retired after
    // it is released.
    for (auto it = pools_.begin(); it != pools_.end();) {
      if (map_->Names(it->first)) {
        ++it;
        continue;
      }
      retired.push_back(std::move(it->second));
      it = pools_.erase(it);
    }
  }
  // Their leased connections close as they come back.
  for (const auto& p : retired) p->Retire();
}

// Same index trick as in Install; slot must lie in [0, kSlotCount), which ParseRedirect guarantees
// for MOVED.
void ClusterBackend::SetOwner(SlotMap& map, int slot, const std::string& addr) {
  auto it = std::find(map.nodes.begin(), map.nodes.end(), addr);
  const auto idx = static_cast<int16_t>(it - map.nodes.begin());
  if (it == map.nodes.end()) map.nodes.push_back(addr);
  map.owner[static_cast<size_t>(slot)] = idx;
}

// Candidates are the current map's nodes followed by the seeds not already among them.
// stable_partition moves nodes silent within kSuspectFor to the end while keeping the order of
// both parts. Each probe pipelines CLUSTER SLOTS and CLUSTER NODES within kProbeBound, derived
// from life_ so Close cancels it. The first map that installs ends the round.
bool ClusterBackend::LoadOnce(std::string& err) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mu_);
    if (map_) candidates = map_->nodes;
    for (const auto& s : seeds_) {
      if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) candidates.push_back(s);
    }
    // The nodes that have just failed to answer go last.
    const auto now = Clock::now();
    std::stable_partition(candidates.begin(), candidates.end(), [&](const std::string& a) {
      const auto it = silent_.find(a);
      return it == silent_.end() || now - it->second >= kSuspectFor;
    });
    // What the map read below cannot know yet is what comes from now on.
    moved_meanwhile_.clear();
    asked_meanwhile_.clear();
  }
  // Stays as the error only when there are no candidates at all.
  err = "no seed address";
  for (const auto& addr : candidates) {
    if (life_.Done()) {
      err = "redis: client is closed";
      return false;
    }
    auto [ctx, cancel] = contextx::WithTimeout(life_, kProbeBound);
    Reply reply, nodes;
    try {
      auto conn = PoolFor(addr)->Get(ctx);
      auto replies = conn->Roundtrip(ctx, {{"CLUSTER", "SLOTS"}, {"CLUSTER", "NODES"}});
      reply = std::move(replies[0]);
      nodes = std::move(replies[1]);
    } catch (const std::exception& e) {
      cancel();
      err = e.what();
      // Once life_ has ended, the failure comes from Close, not from the node, so the node is not
      // marked silent.
      if (!life_.Done()) NoteNode(addr, false);
      continue;
    }
    cancel();
    NoteNode(addr, true);
    // An error reply still proves the node answered (noted above); only the map from it is
    // unusable.
    if (reply.IsError()) {
      err = reply.str;
      continue;
    }
    try {
      Install(reply, nodes, addr);
      return true;
    } catch (const Error& e) {
      err = e.what();
    }
  }
  return false;
}

// Runs with mu_ held except around LoadOnce, so callers, NoteNode and redirects can proceed during
// a round. A wanted round waits kReloadGap after the last one, which coalesces bursts of requests.
// Otherwise rounds come every kQuickRefresh while a node is suspect or the last round failed, else
// every kSteadyRefresh. last_round_ starts at the epoch, so the first wanted round runs at once.
void ClusterBackend::Refresher() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    const auto now = Clock::now();
    auto due = Clock::time_point::max();
    if (want_) {
      due = last_round_ + kReloadGap;
    } else if (map_) {
      due = last_round_ + (!last_ok_ || SuspectLocked(now) ? kQuickRefresh : kSteadyRefresh);
    }
    if (due > now) {
      if (due == Clock::time_point::max()) {
        // Every wake-up (request, close, timeout, spurious) loops back to recompute due.
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, due);
      }
      continue;
    }
    // Reset before the round, so a request made while it runs sets want_ again and causes another
    // round.
    want_ = false;
    ++rounds_started_;
    lock.unlock();
    std::string err;
    const bool ok = LoadOnce(err);
    lock.lock();
    last_round_ = Clock::now();
    last_ok_ = ok;
    last_error_ = ok ? std::string() : err;
    ++rounds_done_;
    cv_.notify_all();
  }
}

// If rounds_started_ is 5 while round 5 is still running, need is 6: the caller waits for a round
// that starts after its request, not for the one already under way.
uint64_t ClusterBackend::AskRoundLocked() {
  want_ = true;
  cv_.notify_all();
  return rounds_started_ + 1;
}

// Checks in order: close, the awaited round (or any map), then the ctx's own end error; if none
// applies the wait ended for another reason and a generic error is thrown.
void ClusterBackend::AwaitRound(const contextx::Context& ctx, std::unique_lock<std::mutex>& lock, bool any_map) {
  const uint64_t need = AskRoundLocked();
  contextx::Wait(ctx, cv_, lock, [&] { return closed_ || rounds_done_ >= need || (any_map && map_); });
  if (closed_) throw Error("redis: client is closed");
  if (rounds_done_ >= need || (any_map && map_)) return;
  if (auto e = Ended(ctx)) std::rethrow_exception(e);
  throw Error("redis: cannot load the cluster slot map");
}

void ClusterBackend::Reload(const contextx::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) throw Error("redis: client is closed");
  AwaitRound(ctx, lock, false);
  // last_ok_ describes the latest finished round, which is the awaited one or a later one.
  if (!last_ok_) throw Error("redis: cannot load the cluster slot map: " + last_error_);
}

// Returns whatever map exists without waiting, however stale. A map built by Moved before any load
// also satisfies the any_map wait, so it may hold only that one slot.
std::shared_ptr<const ClusterBackend::SlotMap> ClusterBackend::Map(const contextx::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) throw Error("redis: client is closed");
  if (map_) return map_;
  AwaitRound(ctx, lock, true);
  if (map_) return map_;
  throw Error("redis: cannot load the cluster slot map: " + last_error_);
}

// Bounded by kProbeBound as well as ctx and returns silently on timeout or close; the caller
// re-sends either way.
void ClusterBackend::AwaitFresherMap(const contextx::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  const uint64_t need = AskRoundLocked();
  contextx::WaitFor(ctx, cv_, lock, kProbeBound, [&] { return closed_ || rounds_done_ >= need; });
}

void ClusterBackend::WantReload() {
  std::lock_guard lock(mu_);
  AskRoundLocked();
}

// Pops expired entries in key order and stops at the first recent one, so later expired entries
// may remain until a later call. any_silent_ is cleared only once the map is empty.
bool ClusterBackend::SuspectLocked(Clock::time_point now) {
  for (auto it = silent_.begin(); it != silent_.end();) {
    if (now - it->second < kSuspectFor) return true;
    it = silent_.erase(it);
  }
  any_silent_ = false;
  return false;
}

void ClusterBackend::NoteNode(const std::string& addr, bool answered) {
  // The usual case, an answer while no node is silent, takes no lock.
  if (answered && !any_silent_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (answered) {
    silent_.erase(addr);
  } else {
    // A silent node also wants a round, so the map is re-read soon after a failover.
    silent_[addr] = Clock::now();
    want_ = true;
    cv_.notify_all();
  }
  any_silent_ = !silent_.empty();
}

// One answered command outweighs any number of network failures in the same batch; a batch with
// neither leaves the node's state unchanged.
void ClusterBackend::NoteOutcomes(const contextx::Context& ctx, const std::string& addr,
                                  const std::vector<Outcome>& res) {
  bool answered = false;
  bool silent = false;
  for (const auto& o : res) {
    if (!o.err) {
      answered = true;
      continue;
    }
    try {
      std::rethrow_exception(o.err);
    } catch (const ServerError&) {
      answered = true;  // refused at connecting (AUTH): it does answer
    } catch (const NetError&) {
      silent = true;
    } catch (...) {
      // The pool time-out (every connection is stuck) is the node's silence; a caller that gave
      // up waiting is not: its deadline says nothing of the node.
      if (!Ended(ctx)) silent = true;
    }
  }
  if (answered) {
    NoteNode(addr, true);
  } else if (silent) {
    NoteNode(addr, false);
  }
}

// Keyless commands go to the first listed node, which exists in any map Install or Moved builds.
// An unassigned slot yields "", which callers treat as a stale map.
std::string ClusterBackend::AddrFor(const SlotMap& map, const Command& cmd) const {
  if (cmd.key_pos == 0 || cmd.key_pos >= cmd.args.size()) return map.nodes.front();
  const auto idx = map.owner[static_cast<size_t>(KeySlot(cmd.args[cmd.key_pos]))];
  return idx < 0 ? std::string() : map.nodes[static_cast<size_t>(idx)];
}

// slot must be in [0, kSlotCount); no check is made here.
std::string ClusterBackend::NodeForSlot(const contextx::Context& ctx, int slot) {
  const auto m = Map(ctx);
  const auto idx = m->owner[static_cast<size_t>(slot)];
  return idx < 0 ? std::string() : m->nodes[static_cast<size_t>(idx)];
}

// Copies the map rather than mutating it, so readers holding the old shared_ptr are unaffected.
// asked_meanwhile_ keeps the new master in a map that a round already in progress installs. No
// reload is requested.
void ClusterBackend::Asked(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (!map_ || map_->Names(addr)) return;
  asked_meanwhile_.insert(addr);
  // A master the map has not heard of yet: it holds keys of the slot that moves to it.
  auto m = std::make_shared<SlotMap>(*map_);
  m->idle_masters.push_back(addr);
  map_ = std::move(m);
  ++nodes_version_;
}

// Copy-on-write like Asked; recording the slot in moved_meanwhile_ lets Install keep this owner
// over a map read that predates the MOVED.
void ClusterBackend::Moved(int slot, const std::string& addr) {
  std::lock_guard lock(mu_);
  auto m = map_ ? std::make_shared<SlotMap>(*map_) : std::make_shared<SlotMap>();
  if (!map_) m->owner.fill(-1);
  if (!m->Names(addr)) ++nodes_version_;
  SetOwner(*m, slot, addr);
  map_ = std::move(m);
  moved_meanwhile_[slot] = addr;
  want_ = true;
  cv_.notify_all();
}

// Groups keys by slot in order of first appearance: x, y, z with x and z sharing a slot give [[x,
// z], [y]]. An empty input still returns one empty group.
std::vector<std::vector<std::string>> ClusterBackend::GroupKeys(const std::vector<std::string>& keys) const {
  std::vector<std::vector<std::string>> groups;
  std::vector<int> slots;
  for (const auto& k : keys) {
    const int s = KeySlot(k);
    auto it = std::find(slots.begin(), slots.end(), s);
    if (it == slots.end()) {
      slots.push_back(s);
      groups.push_back({k});
    } else {
      groups[static_cast<size_t>(it - slots.begin())].push_back(k);
    }
  }
  if (groups.empty()) groups.emplace_back();
  return groups;
}

// Each attempt re-reads the map, routes every pending command (a pending ASK target overrides the
// owner) and sends one batch per node. Redirected indices go to again for the next attempt. With
// kMaxRedirects 3, attempts 0..3 allow at most three re-sends; any outcome left in out after the
// last attempt is returned as is.
std::vector<Outcome> ClusterBackend::Run(const contextx::Context& ctx, const std::vector<Command>& cmds, bool tx) {
  std::vector<Outcome> out(cmds.size());
  if (cmds.empty()) return out;
  if (tx) {
    RunTx(ctx, cmds, out);
    return out;
  }
  std::vector<std::string> ask(cmds.size());
  std::vector<size_t> pending(cmds.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;

  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<const SlotMap> map;
    try {
      map = Map(ctx);
    } catch (...) {
      for (auto i : pending) out[i].err = std::current_exception();
      return out;
    }
    bool stale = false;
    std::vector<std::pair<std::string, std::vector<size_t>>> groups;
    for (auto i : pending) {
      std::string addr = ask[i].empty() ? AddrFor(*map, cmds[i]) : ask[i];
      // The command fails now without a retry; stale only asks the refresher for a new map.
      if (addr.empty()) {
        stale = true;
        out[i] = Outcome{};
        out[i].err = std::make_exception_ptr(Error("redis: no node serves the slot of the key"));
        continue;
      }
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == addr; });
      if (g == groups.end()) {
        groups.push_back({addr, {i}});
      } else {
        g->second.push_back(i);
      }
    }
    std::vector<size_t> again;
    bool pause = false;
    bool fresher = false;  // the retry needs a map read after the failure
    for (const auto& [addr, idxs] : groups) {
      std::vector<const Command*> ptrs;
      std::vector<bool> asking;
      for (auto i : idxs) {
        ptrs.push_back(&cmds[i]);
        asking.push_back(!ask[i].empty());
      }
      std::vector<Outcome> res;
      try {
        // If the pool or RunOnPool throws, every command of the group carries that exception, and
        // NoteOutcomes then judges the node from it.
        res = RunOnPool(ctx, *PoolFor(addr), ptrs, false, asking);
      } catch (...) {
        res.assign(idxs.size(), Outcome{{}, std::current_exception()});
      }
      NoteOutcomes(ctx, addr, res);
      for (size_t k = 0; k < idxs.size(); ++k) {
        const auto i = idxs[k];
        out[i] = std::move(res[k]);
        // Clearing here limits an ASK to exactly one re-send.
        ask[i].clear();
        const auto c = Classify(out[i], addr);
        if (c.stale) stale = true;
        switch (c.kind) {
          case Redirect::kNone:
            break;
          case Redirect::kMoved:
            Moved(c.slot, c.addr);
            again.push_back(i);
            break;
          case Redirect::kAsk:
            Asked(c.addr);
            ask[i] = c.addr;
            again.push_back(i);
            break;
          case Redirect::kRetry:
            pause = true;
            fresher |= c.stale;
            again.push_back(i);
            break;
          case Redirect::kResend:
            fresher = true;
            again.push_back(i);
            break;
        }
      }
    }
    if (stale) WantReload();
    if (again.empty() || attempt >= kMaxRedirects) return out;
    // The caller's deadline has ended, so every command still due for a retry gets that error
    // instead of its last redirect reply.
    if (auto e = Ended(ctx)) {
      for (auto i : again) out[i] = Outcome{{}, e};
      return out;
    }
    if (pause) Pause(ctx);
    if (fresher) AwaitFresherMap(ctx);
    pending = std::move(again);
  }
}

// Groups commands by key slot and sends each group as one transaction, retried as a whole.
// Example: [SET a, PING, GET b] with a and b in different slots gives groups {0, 1} and {2}. A
// keyless first command starts group -1, which later keyless commands join and which routes to the
// first node.
void ClusterBackend::RunTx(const contextx::Context& ctx, const std::vector<Command>& cmds, std::vector<Outcome>& out) {
  // One transaction per slot; commands without a key join the first group.
  std::vector<int> slots;
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < cmds.size(); ++i) {
    const auto& c = cmds[i];
    const int s = c.key_pos == 0 || c.key_pos >= c.args.size() ? -1 : KeySlot(c.args[c.key_pos]);
    auto it = std::find(slots.begin(), slots.end(), s);
    if (it == slots.end() && s == -1 && !slots.empty()) it = slots.begin();
    if (it == slots.end()) {
      slots.push_back(s);
      groups.push_back({i});
    } else {
      groups[static_cast<size_t>(it - slots.begin())].push_back(i);
    }
  }
  for (const auto& idxs : groups) {
    std::vector<const Command*> ptrs;
    for (auto i : idxs) ptrs.push_back(&cmds[i]);
    std::string ask;
    for (int attempt = 0;; ++attempt) {
      std::vector<Outcome> res;
      std::string addr = ask;
      try {
        // The group is routed by its first command; the others share its slot or have no key.
        if (addr.empty()) addr = AddrFor(*Map(ctx), *ptrs.front());
        if (addr.empty()) {
          WantReload();
          throw Error("redis: no node serves the slot of the key");
        }
        res = RunOnPool(ctx, *PoolFor(addr), ptrs, true, {!ask.empty()});
        NoteOutcomes(ctx, addr, res);
      } catch (...) {
        res.assign(idxs.size(), Outcome{{}, std::current_exception()});
      }
      ask.clear();
      Classified redirect;
      bool stale = false;
      // The first outcome with a redirect decides for the whole group, since the transaction is
      // re-sent complete.
      for (const auto& o : res) {
        const auto c = Classify(o, addr);
        if (c.stale) stale = true;
        if (c.kind != Redirect::kNone) {
          redirect = c;
          break;
        }
      }
      if (stale) WantReload();
      // Written on every attempt, so the outcomes of the last attempt are what the caller sees.
      for (size_t k = 0; k < idxs.size(); ++k) out[idxs[k]] = std::move(res[k]);
      if (redirect.kind == Redirect::kNone || attempt >= kMaxRedirects) break;
      if (auto e = Ended(ctx)) {
        for (auto i : idxs) out[i] = Outcome{{}, e};
        break;
      }
      if (redirect.kind == Redirect::kMoved) Moved(redirect.slot, redirect.addr);
      if (redirect.kind == Redirect::kAsk) {
        Asked(redirect.addr);
        ask = redirect.addr;
      }
      if (redirect.kind == Redirect::kRetry) Pause(ctx);
      if (redirect.kind == Redirect::kResend || (redirect.kind == Redirect::kRetry && redirect.stale)) {
        AwaitFresherMap(ctx);
      }
    }
  }
}

// Forces a fresh round through Reload, so a failed reload reaches the caller as an exception
// instead of an empty list.
std::vector<std::string> ClusterBackend::Nodes(const contextx::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
  }
  Reload(ctx);
  std::lock_guard lock(mu_);
  if (closed_ || !map_) return {};
  return map_->Named();
}

ConnOptions ClusterBackend::NodeOptions(const std::string& addr) const {
  ConnOptions o = opts_;
  o.addr = addr;
  return o;
}

// Idempotent: the second call returns false. Pools are taken out under the lock, so PoolFor now
// throws. end_life_ cancels any probe in flight, letting the refresher finish and be joined before
// the pools are closed outside the lock.
bool ClusterBackend::Close() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    pools.swap(pools_);
    cv_.notify_all();
  }
  end_life_();
  if (refresher_.joinable()) refresher_.join();
  for (auto& [addr, p] : pools) p->Close();
  return true;
}

}  // namespace kit::redisdb::detail

#include "kit/redisdb/cluster.h"

#include <algorithm>
#include <charconv>
#include <thread>

namespace kit::redisdb::detail {

namespace {

constexpr auto kReloadGap = std::chrono::milliseconds(100);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

enum class Redirect { kNone, kMoved, kAsk, kRetry, kResend };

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
  if (text.rfind(word, 0) != 0 || text.size() <= word.size() || text[word.size()] != ' ') return false;
  const auto rest = std::string_view(text).substr(word.size() + 1);
  const auto sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  const auto num = rest.substr(0, sp);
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

void Pause(const contextx::Context& ctx) {
  const auto until = Until(ctx, kRetryPause);
  const auto now = Clock::now();
  if (until > now) std::this_thread::sleep_for(until - now);
}

}  // namespace

ClusterBackend::ClusterBackend(std::vector<std::string> seeds, ConnOptions opts, size_t pool_size,
                               std::chrono::milliseconds pool_timeout)
    : seeds_(std::move(seeds)), opts_(std::move(opts)), pool_size_(pool_size), pool_timeout_(pool_timeout) {}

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

void ClusterBackend::Install(const Reply& slots, const std::string& from) {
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
    const std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    auto it = std::find(map->nodes.begin(), map->nodes.end(), addr);
    const auto idx = static_cast<int16_t>(it - map->nodes.begin());
    if (it == map->nodes.end()) map->nodes.push_back(addr);
    const auto lo = std::max<int64_t>(0, range.elements[0].integer);
    const auto hi = std::min<int64_t>(kSlotCount - 1, range.elements[1].integer);
    for (auto s = lo; s <= hi; ++s) map->owner[static_cast<size_t>(s)] = idx;
  }
  if (map->nodes.empty()) throw Error("redis: the cluster serves no slots");
  std::lock_guard lock(mu_);
  map_ = std::move(map);
}

void ClusterBackend::Reload(const contextx::Context& ctx, bool force) {
  std::unique_lock r(reload_mu_, std::defer_lock);
  std::shared_ptr<const SlotMap> current;
  {
    std::lock_guard lock(mu_);
    current = map_;
  }
  if (current && !force) {
    // Another task reloading, or one did just now: go on with the map there is.
    if (!r.try_lock()) return;
    if (!stale_ || Clock::now() - last_reload_ < kReloadGap) return;
  } else {
    r.lock();
  }
  std::vector<std::string> candidates;
  if (current) candidates = current->nodes;
  for (const auto& s : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) candidates.push_back(s);
  }
  stale_ = false;
  last_reload_ = Clock::now();
  std::string last = "no seed address";
  for (const auto& addr : candidates) {
    if (auto e = Ended(ctx)) std::rethrow_exception(e);
    try {
      auto pool = PoolFor(addr);
      auto conn = pool->Get(ctx);
      const Reply reply = conn->Do(ctx, {"CLUSTER", "SLOTS"});
      if (reply.IsError()) {
        last = reply.str;
        continue;
      }
      Install(reply, addr);
      return;
    } catch (const Error& e) {
      last = e.what();
    }
  }
  stale_ = true;
  if (auto e = Ended(ctx)) std::rethrow_exception(e);
  throw Error("redis: cannot load the cluster slot map: " + last);
}

std::shared_ptr<const ClusterBackend::SlotMap> ClusterBackend::Map(const contextx::Context& ctx) {
  std::shared_ptr<const SlotMap> m;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error("redis: client is closed");
    m = map_;
  }
  if (!m || stale_) {
    try {
      Reload(ctx, false);
    } catch (...) {
      if (!m) throw;
    }
    std::lock_guard lock(mu_);
    if (map_) m = map_;
  }
  if (!m) throw Error("redis: cannot load the cluster slot map");
  return m;
}

std::string ClusterBackend::AddrFor(const SlotMap& map, const Command& cmd) const {
  if (cmd.key_pos == 0 || cmd.key_pos >= cmd.args.size()) return map.nodes.front();
  const auto idx = map.owner[static_cast<size_t>(KeySlot(cmd.args[cmd.key_pos]))];
  return idx < 0 ? std::string() : map.nodes[static_cast<size_t>(idx)];
}

std::string ClusterBackend::NodeForSlot(const contextx::Context& ctx, int slot) {
  const auto m = Map(ctx);
  const auto idx = m->owner[static_cast<size_t>(slot)];
  return idx < 0 ? std::string() : m->nodes[static_cast<size_t>(idx)];
}

void ClusterBackend::Moved(int slot, const std::string& addr) {
  std::lock_guard lock(mu_);
  auto m = map_ ? std::make_shared<SlotMap>(*map_) : std::make_shared<SlotMap>();
  if (!map_) m->owner.fill(-1);
  auto it = std::find(m->nodes.begin(), m->nodes.end(), addr);
  const auto idx = static_cast<int16_t>(it - m->nodes.begin());
  if (it == m->nodes.end()) m->nodes.push_back(addr);
  m->owner[static_cast<size_t>(slot)] = idx;
  map_ = std::move(m);
  stale_ = true;
}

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
    std::vector<std::pair<std::string, std::vector<size_t>>> groups;
    for (auto i : pending) {
      std::string addr = ask[i].empty() ? AddrFor(*map, cmds[i]) : ask[i];
      if (addr.empty()) {
        stale_ = true;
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
    for (const auto& [addr, idxs] : groups) {
      std::vector<const Command*> ptrs;
      std::vector<bool> asking;
      for (auto i : idxs) {
        ptrs.push_back(&cmds[i]);
        asking.push_back(!ask[i].empty());
      }
      std::vector<Outcome> res;
      try {
        res = RunOnPool(ctx, *PoolFor(addr), ptrs, false, asking);
      } catch (...) {
        res.assign(idxs.size(), Outcome{{}, std::current_exception()});
      }
      for (size_t k = 0; k < idxs.size(); ++k) {
        const auto i = idxs[k];
        out[i] = std::move(res[k]);
        ask[i].clear();
        const auto c = Classify(out[i], addr);
        if (c.stale) stale_ = true;
        switch (c.kind) {
          case Redirect::kNone:
            break;
          case Redirect::kMoved:
            Moved(c.slot, c.addr);
            again.push_back(i);
            break;
          case Redirect::kAsk:
            ask[i] = c.addr;
            again.push_back(i);
            break;
          case Redirect::kRetry:
            pause = true;
            again.push_back(i);
            break;
          case Redirect::kResend:
            again.push_back(i);
            break;
        }
      }
    }
    if (again.empty() || attempt >= kMaxRedirects) return out;
    if (auto e = Ended(ctx)) {
      for (auto i : again) out[i] = Outcome{{}, e};
      return out;
    }
    if (pause) Pause(ctx);
    pending = std::move(again);
  }
}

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
        if (addr.empty()) addr = AddrFor(*Map(ctx), *ptrs.front());
        if (addr.empty()) throw Error("redis: no node serves the slot of the key");
        res = RunOnPool(ctx, *PoolFor(addr), ptrs, true, {!ask.empty()});
      } catch (...) {
        res.assign(idxs.size(), Outcome{{}, std::current_exception()});
      }
      ask.clear();
      Classified redirect;
      for (const auto& o : res) {
        const auto c = Classify(o, addr);
        if (c.stale) stale_ = true;
        if (c.kind != Redirect::kNone) {
          redirect = c;
          break;
        }
      }
      for (size_t k = 0; k < idxs.size(); ++k) out[idxs[k]] = std::move(res[k]);
      if (redirect.kind == Redirect::kNone || attempt >= kMaxRedirects) break;
      if (auto e = Ended(ctx)) {
        for (auto i : idxs) out[i] = Outcome{{}, e};
        break;
      }
      if (redirect.kind == Redirect::kMoved) Moved(redirect.slot, redirect.addr);
      if (redirect.kind == Redirect::kAsk) ask = redirect.addr;
      if (redirect.kind == Redirect::kRetry) Pause(ctx);
    }
  }
}

std::vector<std::string> ClusterBackend::Nodes(const contextx::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
  }
  Reload(ctx, true);
  std::vector<std::string> nodes;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    if (map_) nodes = map_->nodes;
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

ConnOptions ClusterBackend::NodeOptions(const std::string& addr) const {
  ConnOptions o = opts_;
  o.addr = addr;
  return o;
}

bool ClusterBackend::Close() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    pools.swap(pools_);
  }
  for (auto& [addr, p] : pools) p->Close();
  return true;
}

}  // namespace kit::redisdb::detail

// Internal: the cluster routing layer over one pool per node.
//
// A command goes to the owner of its key's slot in the slot map. MOVED updates that slot at once
// and asks for a reload; ASK sends the command once to the named node after ASKING; TRYAGAIN and
// CLUSTERDOWN wait briefly and try again; a node that cannot be reached, or does not answer in
// time, asks for a reload as well. A command is re-sent only when the earlier try got a
// redirection or could not be sent at all, at most kMaxRedirects times.
//
// The slot map comes from CLUSTER SLOTS, read by a refresher thread of the backend and never on a
// caller's thread: a command that finds the map out of date goes on with the map there is, and
// only a caller that finds no map at all (the first command) waits for one, no longer than its
// Context. A round asks the known nodes, then the seeds, each within a short bound, and the nodes
// that have just failed to answer last, so one stopped node does not hold up the reload. While
// such a node is recent the map is read again every few hundred milliseconds, so a replica
// promoted in place of a stopped master is reached soon after the failover; otherwise it is read
// every few seconds. Every map read is installed, with the MOVED answers that came during the
// read on top, and the pools of nodes it no longer names are closed. The same round trip reads
// CLUSTER NODES for the masters that own no slot, which hold keys of a slot moving to them.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kit/redisdb/backend.h"
#include "kit/redisdb/ctx.h"
#include "kit/redisdb/slots.h"

namespace kit::redisdb::detail {

class ClusterBackend final : public Backend {
 public:
  static constexpr int kMaxRedirects = 3;

  ClusterBackend(std::vector<std::string> seeds, ConnOptions opts, size_t pool_size,
                 std::chrono::milliseconds pool_timeout);
  ~ClusterBackend() override;

  std::vector<Outcome> Run(const contextx::Context& ctx, const std::vector<Command>& cmds,
                           bool tx) override;
  std::vector<std::vector<std::string>> GroupKeys(
      const std::vector<std::string>& keys) const override;
  bool Close() override;
  std::vector<std::string> Nodes(const contextx::Context& ctx) override;
  ConnOptions NodeOptions(const std::string& addr) const override;
  uint64_t NodesVersion() const override { return nodes_version_.load(); }

  // The address of the node that owns the slot in the current map ("" when unknown); waits for
  // the map when there is none. For tests and diagnostics.
  std::string NodeForSlot(const contextx::Context& ctx, int slot);
  // Has the map read again now and waits for that (bounded by ctx). Throws when no node answers.
  void Reload(const contextx::Context& ctx);

 private:
  struct SlotMap {
    std::vector<std::string> nodes;
    std::array<int16_t, kSlotCount> owner{};  // index into nodes, -1: unassigned
    // Masters that own no slot (yet): a slot being moved to one has keys there.
    std::vector<std::string> idle_masters;
    bool Names(const std::string& addr) const {
      return std::find(nodes.begin(), nodes.end(), addr) != nodes.end() ||
             std::find(idle_masters.begin(), idle_masters.end(), addr) != idle_masters.end();
    }
    // Every master it names, sorted.
    std::vector<std::string> Named() const {
      auto all = nodes;
      all.insert(all.end(), idle_masters.begin(), idle_masters.end());
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      return all;
    }
  };

  // The current map; without one, waits (bounded by ctx) for the refresher's first.
  std::shared_ptr<const SlotMap> Map(const contextx::Context& ctx);
  // With lock held: asks for a round and waits until one that began after the call has ended
  // (any_map: or until there is a map). Throws when ctx ends or the client closes first.
  void AwaitRound(const contextx::Context& ctx, std::unique_lock<std::mutex>& lock, bool any_map);
  // With mu_ held: asks the refresher for a round soon; returns what rounds_done_ reaches once a
  // round that began after the call has ended.
  uint64_t AskRoundLocked();
  void WantReload();
  // Before re-sending a command that could not be sent, or after CLUSTERDOWN: waits briefly
  // (bounded by ctx) for a round that began after the failure.
  void AwaitFresherMap(const contextx::Context& ctx);
  // A node did not answer (unreachable, or timed out by a bound of its own): it is asked last by
  // the next rounds and the map is read again soon. answered: it did answer.
  void NoteNode(const std::string& addr, bool answered);
  // A caller's own deadline or cancel that ended the wait counts as neither.
  void NoteOutcomes(const contextx::Context& ctx, const std::string& addr, const std::vector<Outcome>& res);
  // With mu_ held: a node failed to answer within kSuspectFor; forgets older failures.
  bool SuspectLocked(Clock::time_point now);

  void Refresher();
  // One round: the first node that answers gives the map. False with the last failure in err.
  bool LoadOnce(std::string& err);
  // Installs the map read, with the redirects that came during the read on top, and retires the
  // pools of the nodes it no longer names.
  void Install(const Reply& slots, const Reply& nodes, const std::string& from);
  static void SetOwner(SlotMap& map, int slot, const std::string& addr);
  std::shared_ptr<Pool> PoolFor(const std::string& addr);
  std::string AddrFor(const SlotMap& map, const Command& cmd) const;
  void Moved(int slot, const std::string& addr);
  // An ASK named addr: a master the map does not name yet is added to it.
  void Asked(const std::string& addr);
  void RunTx(const contextx::Context& ctx, const std::vector<Command>& cmds,
             std::vector<Outcome>& out);

  const std::vector<std::string> seeds_;
  const ConnOptions opts_;
  const size_t pool_size_;
  const std::chrono::milliseconds pool_timeout_;

  std::mutex mu_;  // guards everything below but the thread (any_silent_ is also read without it)
  std::condition_variable_any cv_;  // a round is wanted or has ended, or the client closed
  std::shared_ptr<const SlotMap> map_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  bool closed_ = false;
  bool want_ = false;                                   // a round is wanted soon
  uint64_t rounds_started_ = 0;
  uint64_t rounds_done_ = 0;
  bool last_ok_ = false;                                // the last round got a map
  std::string last_error_;                              // its failure
  Clock::time_point last_round_{};
  std::map<int, std::string> moved_meanwhile_;          // slot: owner, by MOVED since the round began
  std::set<std::string> asked_meanwhile_;               // new masters named by ASK since then
  std::map<std::string, Clock::time_point> silent_;     // node: when it last failed to answer
  std::atomic<bool> any_silent_{false};                 // silent_ is not empty
  std::atomic<uint64_t> nodes_version_{0};              // counts changes of the masters named
  contextx::Context life_;                              // ends with Close()
  contextx::CancelFunc end_life_;
  std::thread refresher_;
};

}  // namespace kit::redisdb::detail

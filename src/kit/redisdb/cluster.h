// Internal: the cluster routing layer over one pool per node.
//
// The slot map comes from CLUSTER SLOTS of any reachable node (the known nodes first, then the
// seeds). A command goes to the owner of its key's slot. MOVED updates that slot at once and
// marks the map for a reload; ASK sends the command once to the named node after ASKING;
// TRYAGAIN and CLUSTERDOWN wait briefly and try again; a node that cannot be reached marks the map
// for a reload as well. A command is re-sent only when the earlier try got a redirection or could
// not be sent at all, at most kMaxRedirects times.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "kit/redisdb/backend.h"
#include "kit/redisdb/ctx.h"
#include "kit/redisdb/slots.h"

namespace kit::redisdb::detail {

class ClusterBackend final : public Backend {
 public:
  static constexpr int kMaxRedirects = 3;

  ClusterBackend(std::vector<std::string> seeds, ConnOptions opts, size_t pool_size,
                 std::chrono::milliseconds pool_timeout);

  std::vector<Outcome> Run(const contextx::Context& ctx, const std::vector<Command>& cmds,
                           bool tx) override;
  std::vector<std::vector<std::string>> GroupKeys(
      const std::vector<std::string>& keys) const override;
  bool Close() override;
  std::vector<std::string> Nodes(const contextx::Context& ctx) override;
  ConnOptions NodeOptions(const std::string& addr) const override;

  // The address of the node that owns the slot in the current map ("" when unknown); loads the
  // map when there is none. For tests and diagnostics.
  std::string NodeForSlot(const contextx::Context& ctx, int slot);
  // Reloads the slot map now. Throws when no node answers.
  void Reload(const contextx::Context& ctx) { Reload(ctx, true); }

 private:
  struct SlotMap {
    std::vector<std::string> nodes;
    std::array<int16_t, kSlotCount> owner{};  // index into nodes, -1: unassigned
  };

  std::shared_ptr<const SlotMap> Map(const contextx::Context& ctx);
  // force: reload even when another task has just done so.
  void Reload(const contextx::Context& ctx, bool force);
  void Install(const Reply& slots, const std::string& from);
  std::shared_ptr<Pool> PoolFor(const std::string& addr);
  std::string AddrFor(const SlotMap& map, const Command& cmd) const;
  void Moved(int slot, const std::string& addr);
  void RunTx(const contextx::Context& ctx, const std::vector<Command>& cmds,
             std::vector<Outcome>& out);

  const std::vector<std::string> seeds_;
  const ConnOptions opts_;
  const size_t pool_size_;
  const std::chrono::milliseconds pool_timeout_;

  std::mutex mu_;  // guards map_, pools_, closed_
  std::shared_ptr<const SlotMap> map_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  bool closed_ = false;

  std::mutex reload_mu_;  // one reload at a time
  std::atomic<bool> stale_{false};
  Clock::time_point last_reload_{};
};

}  // namespace kit::redisdb::detail

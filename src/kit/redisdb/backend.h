// Internal: how the typed client reaches its node or nodes.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "kit/redisdb/cmd.h"
#include "kit/redisdb/conn.h"
#include "kit/redisdb/pool.h"

namespace kit::redisdb::detail {

struct Command {
  Args args;
  size_t key_pos = 0;  // index of the key that routes it in a cluster; 0: any node
};

// What became of one command: a reply (maybe an error reply), or err when no reply came.
struct Outcome {
  Reply reply;
  std::exception_ptr err;
};

// The error of an outcome: its err, or a ServerError for an error reply; null otherwise.
std::exception_ptr ErrorOf(const Outcome& o);

class Backend {
 public:
  virtual ~Backend() = default;
  // Sends the commands in one batch (one per node for a cluster); tx wraps them in MULTI/EXEC
  // (one transaction per slot for a cluster). One outcome per command, in order.
  virtual std::vector<Outcome> Run(const contextx::Context& ctx, const std::vector<Command>& cmds,
                                   bool tx) = 0;
  // Splits keys into groups that one multi-key command may carry.
  virtual std::vector<std::vector<std::string>> GroupKeys(
      const std::vector<std::string>& keys) const = 0;
  // False when closed already.
  virtual bool Close() = 0;
  // The nodes that hold keys (every master of a cluster, with or without slots, from a slot map
  // read now), sorted; empty once the client is closed. Throws when a cluster's map cannot be read.
  virtual std::vector<std::string> Nodes(const contextx::Context& ctx) = 0;
  // How to connect to one of them.
  virtual ConnOptions NodeOptions(const std::string& addr) const = 0;
  // Moves whenever the set of nodes Nodes() would name changes (a map read, a MOVED or an ASK
  // that names a new master): one who follows Nodes() reads it again. Cheap, never blocks.
  virtual uint64_t NodesVersion() const { return 0; }
};

// Runs cmds on one connection of the pool. asking[i] sends ASKING before cmds[i]; in a
// transaction asking[0] sends it once before MULTI. Failures land in the outcomes.
std::vector<Outcome> RunOnPool(const contextx::Context& ctx, Pool& pool,
                               const std::vector<const Command*>& cmds, bool tx,
                               const std::vector<bool>& asking);

class SingleBackend final : public Backend {
 public:
  SingleBackend(ConnOptions opts, size_t pool_size, std::chrono::milliseconds pool_timeout);
  std::vector<Outcome> Run(const contextx::Context& ctx, const std::vector<Command>& cmds,
                           bool tx) override;
  std::vector<std::vector<std::string>> GroupKeys(
      const std::vector<std::string>& keys) const override {
    return {keys};
  }
  bool Close() override { return pool_->Close(); }
  std::vector<std::string> Nodes(const contextx::Context&) override;
  ConnOptions NodeOptions(const std::string&) const override { return pool_->Options(); }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace kit::redisdb::detail

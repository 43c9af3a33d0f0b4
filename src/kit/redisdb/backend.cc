/*
 * Sends a batch of commands over one pooled connection and matches the replies back to the
 * caller's commands. RunOnPool frames the batch, adding ASKING, MULTI and EXEC as needed, and
 * records which wire reply belongs to which command. SingleBackend runs every batch this way on
 * its one pool.
 */
#include "kit/redisdb/backend.h"

namespace kit::redisdb::detail {

std::exception_ptr ErrorOf(const Outcome& o) {
  // A transport failure takes precedence over any reply.
  if (o.err) return o.err;
  if (o.reply.IsError()) return std::make_exception_ptr(ServerError(o.reply.str));
  return nullptr;
}

std::vector<Outcome> RunOnPool(const contextx::Context& ctx, Pool& pool,
                               const std::vector<const Command*>& cmds, bool tx,
                               const std::vector<bool>& asking) {
  std::vector<Outcome> out(cmds.size());
  if (cmds.empty()) return out;
  std::vector<Args> wire;
  wire.reserve(cmds.size() + 3);
  // For each wire command: the command it answers, or -1 for our own (ASKING, MULTI, EXEC).
  std::vector<int> owner;
  auto own = [&](Args a) {
    wire.push_back(std::move(a));
    owner.push_back(-1);
  };
  if (tx) {
    // Example: a transaction with asking {true} and two commands sends ASKING, MULTI, c0, c1,
    // EXEC, with owners -1, -1, 0, 1, -1.
    if (!asking.empty() && asking[0]) own({"ASKING"});
    own({"MULTI"});
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    // Outside a transaction each command may need its own ASKING; an asking vector shorter than
    // cmds means no ASKING for the rest.
    if (!tx && i < asking.size() && asking[i]) own({"ASKING"});
    wire.push_back(cmds[i]->args);
    owner.push_back(static_cast<int>(i));
  }
  if (tx) own({"EXEC"});

  std::vector<Reply> replies;
  try {
    auto conn = pool.Get(ctx);
    replies = conn->Roundtrip(ctx, wire);
  } catch (...) {
    const auto err = std::current_exception();
    // No reply was read, so every command gets the same error.
    for (auto& o : out) o.err = err;
    return out;
  }

  if (!tx) {
    for (size_t w = 0; w < wire.size(); ++w) {
      // Replies to our own ASKING commands are dropped here.
      if (owner[w] >= 0) out[static_cast<size_t>(owner[w])].reply = std::move(replies[w]);
    }
    return out;
  }
  // MULTI .. EXEC: the queued replies are "QUEUED" or a queue-time error; EXEC carries the
  // results, or EXECABORT when a command was refused while queueing.
  Reply& exec = replies.back();
  // An array with exactly one result per command means EXEC ran them all.
  if (exec.type == Reply::Type::Array && exec.elements.size() == cmds.size()) {
    for (size_t i = 0; i < cmds.size(); ++i) out[i].reply = std::move(exec.elements[i]);
    return out;
  }
  for (size_t w = 0; w < wire.size(); ++w) {
    if (owner[w] < 0) continue;
    auto& o = out[static_cast<size_t>(owner[w])];
    if (replies[w].IsError()) {
      o.reply = std::move(replies[w]);
    } else if (exec.IsError()) {
      // Copied, not moved: the same EXEC error goes to every command that queued without error.
      o.reply = exec;
    } else {
      o.err = std::make_exception_ptr(Error("redis: transaction failed"));
    }
  }
  return out;
}

SingleBackend::SingleBackend(ConnOptions opts, size_t pool_size,
                             std::chrono::milliseconds pool_timeout)
    : pool_(Pool::Make(std::move(opts), pool_size, pool_timeout)) {}

std::vector<Outcome> SingleBackend::Run(const contextx::Context& ctx,
                                        const std::vector<Command>& cmds, bool tx) {
  std::vector<const Command*> ptrs;
  ptrs.reserve(cmds.size());
  for (const auto& c : cmds) ptrs.push_back(&c);
  return RunOnPool(ctx, *pool_, ptrs, tx, {});
}

std::vector<std::string> SingleBackend::Nodes(const contextx::Context&) {
  if (pool_->Closed()) return {};
  return {pool_->Addr()};
}

}  // namespace kit::redisdb::detail

// SaveAll: insertions of several tables in one transaction, shared by the callers that come
// while another transaction runs (group commit).
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/contextx/wait.h"
#include "store/gormdb/gormdb.h"

namespace gormdb {

using kit::contextx::Context;

namespace {

// The most callers one transaction serves; the rest wait for the next one.
constexpr std::size_t kMostTurns = 64;

// Whether the first row of in is stored, looked up by its primary key; none when it holds no
// key value to look up by.
std::optional<bool> FirstRowStored(gormdb& store, const Context& ctx, const std::string& projectId,
                                   const Insertion& in) {
  const Target& rows = in.rows;
  void* first = !rows.list() ? rows.get() : rows.size() > 0 ? rows.at(0) : nullptr;
  if (first == nullptr) return std::nullopt;
  if (rows.codec() == nullptr) {
    const Map& m = *static_cast<const Map*>(first);
    auto id = m.find("id");
    if (id == m.end() || id->second.is_null()) return std::nullopt;
    return store.CountWhere(ctx, projectId, in.tableId, Map{{"id", id->second}}) > 0;
  }
  for (const FieldCodec& f : rows.codec()->fields) {
    if (!f.column->primary_key() || f.zero(first)) continue;
    return store.CountWhere(ctx, projectId, in.tableId, store.executor().QuoteIdentifier(f.name()) + " = ?",
                            {f.get(first)}) > 0;
  }
  return std::nullopt;
}

// Ends a session at the server and waits until it is gone, so that its transaction is over,
// committed or not. Ending it may be refused (another user's session): then it is waited for.
void EndSession(Executor& db, const Context& ctx, std::int64_t session) {
  if (session == 0) return;
  const std::vector<driver::Value> id{session};
  std::string end, count;
  switch (db.dialect()) {
    case driver::Dialect::kPostgres:
      end = "SELECT pg_terminate_backend(CAST(? AS integer))";
      count = "SELECT count(*) FROM pg_stat_activity WHERE pid = CAST(? AS integer)";
      break;
    case driver::Dialect::kMySQL:
      end = "KILL CONNECTION " + std::to_string(session);  // our own number, not input
      count = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?";
      break;
    case driver::Dialect::kSQLite:
      return;
  }
  for (bool ended = false;; ended = true) {
    driver::Result r = db.Exec(ctx, count, id);
    if (r.rows.empty() || r.rows[0].empty() || cell::Int(r.rows[0][0]) == 0) return;
    if (ended) {
      if (!kit::contextx::SleepFor(ctx, std::chrono::milliseconds(20))) ctx.ThrowIfDone();
      continue;
    }
    try {
      db.Exec(ctx, end, end.find('?') != std::string::npos ? std::span(id) : std::span<const driver::Value>());
    } catch (const driver::DriverError&) {
      // gone meanwhile, or not ours to end
    }
  }
}

std::exception_ptr AsStoreFailure(std::exception_ptr err) {
  try {
    std::rethrow_exception(err);
  } catch (const kit::errors::ResponseError&) {
    return err;  // already a store failure
  } catch (...) {
    return std::make_exception_ptr(StoreFailure(std::current_exception()));
  }
}

}  // namespace

// How a waiting caller learns that its turn is done or that it leads now. It is shared with the
// leader, which signals it after leaving the queue's lock, so that the woken caller finds no lock
// held and the leader never touches a turn that may be gone.
struct Wake {
  enum Signal { kNone, kDone, kLead };
  std::mutex mu;
  std::condition_variable_any cv;
  Signal signal = kNone;

  void Send(Signal s) {
    {
      std::lock_guard lock(mu);
      signal = s;
    }
    cv.notify_one();
  }
};

struct gormdb::SaveTurn {
  const Context& ctx;
  const std::string& projectId;
  std::span<const Insertion> insertions;
  std::exception_ptr err;  // the outcome: null when the rows are committed
  std::size_t failedAt = 0;
  // Under the queue's lock:
  bool taken = false;  // a leader runs it now: its caller waits for the outcome
  bool lead = false;   // handed the lead by the caller that led before
  std::shared_ptr<Wake> wake;  // set while its caller waits
};

// The waiting turns and whether a caller is running a transaction for some of them (the
// leader). The first caller that finds no leader leads; a leader runs one transaction for the
// turns waiting then (its own among them), signals each of them done, and hands the lead to the
// first turn that came meanwhile. Each waiting caller is woken once, by a signal of its own,
// instead of all of them after every transaction.
class gormdb::SaveQueue {
 public:
  void Run(gormdb& store, SaveTurn& turn) {
    auto wake = std::make_shared<Wake>();
    std::unique_lock lock(mu_);
    waiting_.push_back(&turn);
    if (leading_) {
      turn.wake = wake;
      lock.unlock();
      Wake::Signal got = Await(*wake, &turn.ctx);
      if (got == Wake::kNone) {
        lock.lock();
        if (!turn.taken && !turn.lead) {
          // Given up before its turn: nothing of it was written.
          waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &turn));
          turn.err = AsStoreFailure(turn.ctx.Error());
          return;
        }
        lock.unlock();
        got = Await(*wake, nullptr);  // running or handed the lead already: wait for the signal
      }
      if (got == Wake::kDone) return;
      lock.lock();
    }
    leading_ = true;  // own turn is first in line: it goes with this transaction
    std::vector<SaveTurn*> batch;
    while (!waiting_.empty() && batch.size() < kMostTurns) {
      batch.push_back(waiting_.front());
      waiting_.pop_front();
      batch.back()->taken = true;
    }
    lock.unlock();
    store.SaveTogether(batch);  // sets every outcome, throws nothing
    std::vector<std::shared_ptr<Wake>> done;
    for (SaveTurn* t : batch)
      if (t != &turn) done.push_back(std::move(t->wake));
    std::shared_ptr<Wake> next;
    lock.lock();
    if (waiting_.empty()) {
      leading_ = false;
    } else {
      waiting_.front()->lead = true;
      next = waiting_.front()->wake;
    }
    lock.unlock();
    for (auto& w : done) w->Send(Wake::kDone);
    if (next) next->Send(Wake::kLead);
  }

 private:
  // The signal, or kNone when ctx (if any) ended first.
  static Wake::Signal Await(Wake& wake, const Context* ctx) {
    std::unique_lock lock(wake.mu);
    auto sent = [&] { return wake.signal != Wake::kNone; };
    if (ctx == nullptr) {
      wake.cv.wait(lock, sent);
    } else {
      kit::contextx::Wait(*ctx, wake.cv, lock, sent);
    }
    return wake.signal;
  }

  std::mutex mu_;
  std::deque<SaveTurn*> waiting_;
  bool leading_ = false;  // also while the lead passes to a caller not yet awake
};

// Only SQLite's writers share transactions: its file takes one writer at a time anyway, so a
// shared commit saves a commit's work per caller. A server database writes concurrently on many
// connections and merges their log flushes itself; one queue in front of it would only put the
// callers' round trips in a row.
gormdb::gormdb(std::shared_ptr<::gormdb::DB> db, std::int64_t queryMaxLength)
    : db_(std::move(db)), exec_(db_.get()), queryMaxLength_(queryMaxLength), creations_(NewCreations()) {
  if (db_ && db_->dialect() == driver::Dialect::kSQLite) saves_ = std::make_unique<SaveQueue>();
}

gormdb::gormdb(Executor& tx) : exec_(&tx), queryMaxLength_(0) {}

gormdb::~gormdb() = default;

void gormdb::SaveAlone(SaveTurn& turn) {
  std::size_t at = 0;
  try {
    // Several statements outside a transaction could leave some stored and a later one's
    // answer lost, which no look-up of one row settles.
    if (turn.insertions.size() == 1 && InsertStatements(turn.insertions[0].rows) <= 1) {
      Put(turn.ctx, turn.projectId, turn.insertions[0]);
    } else {
      db_->Transaction(turn.ctx, [&](Tx& tx) {
        gormdb store(tx);
        for (at = 0; at < turn.insertions.size(); ++at) store.Put(turn.ctx, turn.projectId, turn.insertions[at]);
        at = turn.insertions.size();  // what fails now is the commit
      });
    }
  } catch (...) {
    const std::exception_ptr err = std::current_exception();
    // A commit, or the lone insert, whose answer was lost (held in a store failure).
    const auto* unknown = dynamic_cast<const driver::OutcomeUnknown*>(DatabaseError(err));
    if (unknown != nullptr) {
      turn.failedAt = turn.insertions.size();
      turn.err = Settle(turn, *unknown, err);
    } else {
      turn.err = AsStoreFailure(err);
      turn.failedAt = at;
    }
  }
}

// A commit or lone insert whose answer was lost is settled before its caller is told: its
// session is ended at the server, then the first row is looked up on another connection, within
// the caller's time. Stored: no failure; not stored: the client's failure, its code and state
// kept (a lost connection stays one that the caller may try again); not told in time: the
// unknown outcome. A lone insertion of several statements runs in a transaction (SaveAlone), so
// its first row tells for all of them.
std::exception_ptr gormdb::Settle(const SaveTurn& turn, const driver::OutcomeUnknown& unknown,
                                  const std::exception_ptr& err) {
  try {
    EndSession(*exec_, turn.ctx, unknown.Session());
    const std::optional<bool> stored = FirstRowStored(*this, turn.ctx, turn.projectId, turn.insertions.front());
    if (stored && *stored) {
      if (turn.insertions.front().written != nullptr) *turn.insertions.front().written = true;
      return nullptr;
    }
    if (stored) return AsStoreFailure(std::make_exception_ptr(unknown.Failure()));
  } catch (...) {
    // not settled in time: the outcome stays unknown
  }
  return AsStoreFailure(err);
}

bool IsOutcomeUnknown(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const driver::OutcomeUnknown&) {
    return true;
  } catch (const kit::errors::ResponseError& e) {
    return IsOutcomeUnknown(e.Cause());
  } catch (const kit::errors::Wrapper& w) {
    return IsOutcomeUnknown(w.Unwrap());
  } catch (...) {
  }
  return false;
}

void gormdb::SaveTogether(const std::vector<SaveTurn*>& turns) {
  std::vector<SaveTurn*> live;
  for (SaveTurn* t : turns) {
    if (t->ctx.Done()) {
      t->err = AsStoreFailure(t->ctx.Error());
    } else {
      live.push_back(t);
    }
  }
  if (live.size() == 1) SaveAlone(*live.front());
  if (live.size() <= 1) return;

  // The shared statements end no earlier than the last caller's deadline; a caller without one
  // bounds nothing.
  std::optional<kit::contextx::Clock::time_point> latest;
  bool unbounded = false;
  for (SaveTurn* t : live) {
    auto d = t->ctx.Deadline();
    if (!d) unbounded = true;
    else if (!latest || *d > *latest) latest = d;
  }
  kit::contextx::WithCancelResult bounded;
  if (!unbounded) bounded = kit::contextx::WithDeadline(Context(), *latest);
  const Context& shared = bounded.ctx;
  try {
    db_->Transaction(shared, [&](Tx& tx) {
      gormdb store(tx);
      for (SaveTurn* t : live)
        for (const Insertion& in : t->insertions) store.Put(shared, t->projectId, in);
    });
    return;
  } catch (...) {
    // Rolled back: each caller's rows run alone, so that each gets its own outcome.
  }
  for (SaveTurn* t : live) SaveAlone(*t);
}

void gormdb::SaveAll(const Context& ctx, const std::string& projectId, std::span<const Insertion> insertions,
                     std::size_t* failedAt) {
  std::size_t at = 0;
  try {
    bool repairs = true;  // an insertion beside a row is left as it fails
    for (const Insertion& in : insertions) {
      if (in.written != nullptr) *in.written = false;
      if (in.beside != nullptr) repairs = false;
    }
    if (!repairs && insertions.size() > 1)
      std::rethrow_exception(kit::errors::New("an insertion beside a row goes alone"));
    if (!db_) {
      for (at = 0; at < insertions.size(); ++at) {
        const Insertion& in = insertions[at];
        if (!repairs) {
          Put(ctx, projectId, in);
        } else if (const std::int64_t n = Save(ctx, projectId, in.tableId, in.rows); in.written != nullptr) {
          *in.written = n > 0;
        }
      }
      return;
    }
    // A repair mends one table; one round more than there are insertions mends them all.
    for (std::size_t round = 0;; ++round) {
      SaveTurn turn{ctx, projectId, insertions, nullptr, 0, false, false, nullptr};
      if (saves_) {
        saves_->Run(*this, turn);
      } else {
        SaveAlone(turn);
      }
      if (!turn.err) return;
      at = turn.failedAt;
      if (!repairs || round >= insertions.size() || at >= insertions.size() ||
          !RepairInsert(ctx, projectId, insertions[at].tableId, insertions[at].rows.type(), turn.err))
        std::rethrow_exception(turn.err);
    }
  } catch (...) {
    if (failedAt != nullptr) *failedAt = at;
    throw;
  }
}

}  // namespace gormdb

#include "kit/etcd/watch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "kit/contextx/wait.h"
#include "kit/etcd/detail/conn.h"
#include "kit/logger/logger.h"

namespace kit::etcd {

using namespace std::chrono_literals;

struct Watcher::State {
  std::shared_ptr<detail::Conn> conn;
  std::string key;
  std::string range_end;
  WatchOptions options;
  WatchCallback callback;

  contextx::Context ctx;  // ends with Stop() or the client's Close()
  contextx::CancelFunc cancel;

  // What the range holds at next_revision - 1, as far as the deliveries tell: a resumed watch
  // compares it with the server's range at that revision to tell a continued history from a new
  // one. Unknown when the baseline read failed, and after a reported compaction.
  struct Record {
    int64_t create_revision = 0;
    int64_t mod_revision = 0;
    int64_t version = 0;
    int64_t lease = 0;
    std::size_t value_hash = 0;
    bool operator==(const Record&) const = default;
  };
  using Records = std::map<std::string, Record>;
  std::optional<Records> held;  // only the watch's thread uses it
  uint64_t cluster_id = 0;      // of the servers the watch follows; only its thread uses it
  // The next accepted stream sets the records the watch follows instead of comparing with them:
  // its first one, and the one after a reported compaction. Only the watch's thread uses it.
  bool baseline = true;

  mutable std::mutex mu;
  std::condition_variable_any cv;
  int64_t next_revision = 0;
  enum class Start { kPending, kCreated, kFailed } start = Start::kPending;
  std::exception_ptr start_error;
};

namespace {

constexpr auto kMinBackoff = 50ms;
constexpr auto kMaxBackoff = 2000ms;
constexpr auto kReadBound = 10s;  // the fresh read of a watch that starts over

void FailStart(Watcher::State& s, std::exception_ptr err) {
  std::lock_guard lock(s.mu);
  s.start = Watcher::State::Start::kFailed;
  s.start_error = std::move(err);
  s.cv.notify_all();
}

void OnCreated(Watcher::State& s, int64_t header_revision) {
  std::lock_guard lock(s.mu);
  // Without a start revision the server watches from the revision after the one it reports.
  if (s.next_revision == 0) s.next_revision = header_revision + 1;
  if (s.start == Watcher::State::Start::kPending) {
    s.start = Watcher::State::Start::kCreated;
    s.cv.notify_all();
  }
}

int64_t NextRevision(const Watcher::State& s) {
  std::lock_guard lock(s.mu);
  return s.next_revision;
}

bool Started(const Watcher::State& s) {
  std::lock_guard lock(s.mu);
  return s.start == Watcher::State::Start::kCreated;
}

void Deliver(Watcher::State& s, WatchResponse&& out) {
  if (s.ctx.Done()) return;
  try {
    s.callback(out);
  } catch (const std::exception& e) {
    logger::Errorf("etcd watch %s: the receiver failed: %s", s.key, std::string(e.what()));
  } catch (...) {
    logger::Errorf("etcd watch %s: the receiver failed", s.key);
  }
}

Watcher::State::Record RecordOf(const KeyValue& kv) {
  return {kv.create_revision, kv.mod_revision, kv.version, kv.lease, std::hash<std::string>{}(kv.value)};
}

Watcher::State::Records RecordsOf(const std::vector<KeyValue>& kvs) {
  Watcher::State::Records out;
  for (const auto& kv : kvs) out.emplace(kv.key, RecordOf(kv));
  return out;
}

enum class History { kSame, kOther, kCannotCompare, kUnreadable };

// The watched range at revision (0: the current one), read within kReadBound of the watch's
// context. Throws the read's error.
RangeResult ReadWatchedRange(Watcher::State& s, int64_t revision) {
  etcdserverpb::RangeRequest req;
  req.set_key(s.key);
  req.set_range_end(s.range_end);
  if (revision > 0) req.set_revision(revision);
  auto bound = contextx::WithTimeout(s.ctx, kReadBound);
  struct CancelAtEnd {
    contextx::CancelFunc& cancel;
    ~CancelAtEnd() { cancel(); }
  } end{bound.cancel};
  return detail::ReadRange(*s.conn, bound.ctx, req);
}

// Reads the range at the revision the watch stands at and compares it with what the watch holds:
// a server that was wiped (or a cluster replaced) and whose new history already passed that
// revision shows other records there. On a baseline stream the read becomes what the watch holds
// (nothing, when it fails: the resume after it then starts over). A resumed watch that holds
// nothing, or whose revision is compacted away, cannot compare (kCannotCompare); kUnreadable: the
// read failed otherwise (tried again on the next stream).
History CompareHistory(Watcher::State& s, int64_t at) {
  const bool baseline = std::exchange(s.baseline, false);
  if (at <= 1) {  // revision 1 is the empty store every cluster starts with
    if (!s.held) s.held.emplace();
    return s.held->empty() ? History::kSame : History::kOther;
  }
  if (!baseline && !s.held) return History::kCannotCompare;
  RangeResult read;
  try {
    read = ReadWatchedRange(s, at);
  } catch (const std::exception& e) {
    if (baseline) {
      s.held.reset();
      return History::kSame;
    }
    const auto* err = dynamic_cast<const Error*>(&e);
    if (err && err->grpc_code() == static_cast<int>(grpc::StatusCode::OUT_OF_RANGE)) return History::kCannotCompare;
    if (!s.ctx.Done()) logger::Errorf("etcd watch %s: reading revision %d failed: %s", s.key, at, std::string(e.what()));
    return History::kUnreadable;
  }
  auto records = RecordsOf(read.kvs);
  if (baseline) {
    s.held = std::move(records);
    return History::kSame;
  }
  return *s.held == records ? History::kSame : History::kOther;
}

void Hold(Watcher::State& s, const Event& ev) {
  if (!s.held) return;
  if (ev.type == Event::Type::Delete) {
    s.held->erase(ev.kv.key);
  } else {
    (*s.held)[ev.kv.key] = RecordOf(ev.kv);
  }
}

void DeliverEvents(Watcher::State& s, const etcdserverpb::WatchResponse& r) {
  WatchResponse out;
  out.revision = r.header().revision();
  out.events.reserve(static_cast<std::size_t>(r.events_size()));
  for (const auto& e : r.events()) {
    Event ev;
    ev.type = e.type() == mvccpb::Event::DELETE ? Event::Type::Delete : Event::Type::Put;
    ev.kv = detail::ToKeyValue(e.kv());
    if (e.has_prev_kv()) ev.prev_kv = detail::ToKeyValue(e.prev_kv());
    Hold(s, ev);
    out.events.push_back(std::move(ev));
  }
  {
    std::lock_guard lock(s.mu);
    if (!out.events.empty()) {
      s.next_revision = std::max(s.next_revision, out.events.back().kv.mod_revision + 1);
    } else {
      // A progress answer: everything up to its revision has been seen.
      s.next_revision = std::max(s.next_revision, out.revision + 1);
    }
  }
  if (out.events.empty() && !s.options.progress_notify) return;
  Deliver(s, std::move(out));
}

// The server's history is not the one the watch followed, or cannot be compared with it: reads
// the range, delivers it as the whole current state and moves the watch to the revision after the
// read. False when the read failed (tried again after a back-off; the watch still stands at the
// old revision, so the server is found out again).
bool StartOver(Watcher::State& s, const std::string& why) {
  logger::Warnf("etcd watch %s: %s; reading the range afresh", s.key, why);
  RangeResult read;
  try {
    read = ReadWatchedRange(s, 0);
  } catch (const std::exception& e) {
    if (!s.ctx.Done()) logger::Errorf("etcd watch %s: reading the range afresh failed: %s", s.key, std::string(e.what()));
    return false;
  }
  s.held = RecordsOf(read.kvs);
  s.baseline = false;
  WatchResponse out;
  out.revision = read.revision;
  out.reset = true;
  out.events.reserve(read.kvs.size());
  for (auto& kv : read.kvs) out.events.push_back(Event{Event::Type::Put, std::move(kv), std::nullopt});
  {
    std::lock_guard lock(s.mu);
    s.next_revision = read.revision + 1;
  }
  Deliver(s, std::move(out));
  return true;
}

enum class Outcome {
  kBroken,         // the stream ended or failed; reconnect with back-off
  kUnreachable,    // the member did not answer; try the next one
  kTokenRefused,   // authenticate again, then reconnect
  kCompacted,      // go on at once from the compaction revision
  kRefused,        // the server refused the watch itself
  kBehind,         // the server's revision is behind the watch's own: start over
  kOtherHistory,   // the server holds other records at the watch's revision, or cannot tell: start over
};

constexpr std::string_view kNewHistory = " (its data was wiped or restored, or the cluster replaced)";

void Run(const std::shared_ptr<Watcher::State>& sp) {
  Watcher::State& s = *sp;
  detail::Conn& conn = *s.conn;
  std::size_t ep_index = conn.Current();
  auto backoff = kMinBackoff;
  std::size_t unreachable_starts = 0;
  std::string failures;

  while (!s.ctx.Done()) {
    const std::string token = conn.Token();
    Outcome outcome = Outcome::kBroken;
    std::string problem;
    int64_t resume_from = 0;
    uint64_t cluster_id = 0;  // of the server that accepted the watch
    {
      std::lock_guard lock(s.mu);
      resume_from = s.next_revision;
    }
    {
      detail::Endpoint& ep = conn.At(ep_index);
      conn.DriveConnect(ep, s.ctx);
      grpc::ClientContext cc;
      conn.Prepare(cc, contextx::Context::Background(), token);  // a watch has no deadline
      detail::CallGuard guard(cc, s.ctx, conn.Life());
      auto stream = ep.watch->Watch(&cc);

      etcdserverpb::WatchRequest req;
      auto* create = req.mutable_create_request();
      create->set_key(s.key);
      create->set_range_end(s.range_end);
      create->set_start_revision(resume_from);
      create->set_prev_kv(s.options.prev_kv);
      create->set_progress_notify(s.options.progress_notify);

      bool decided = false;
      if (stream->Write(req)) {
        etcdserverpb::WatchResponse r;
        while (!decided && stream->Read(&r)) {
          if (r.created()) {
            if (r.canceled()) {
              decided = true;
              problem = r.cancel_reason();
              outcome = detail::Conn::IsTokenRefused(problem) ? Outcome::kTokenRefused : Outcome::kRefused;
              break;
            }
            // A resumed watch asks for the revision after the last one it saw; a server below
            // that has lost those revisions and would stay silent until new ones pass them.
            cluster_id = r.header().cluster_id();
            if (Started(s) && s.cluster_id != 0 && cluster_id != s.cluster_id) {
              decided = true;
              outcome = Outcome::kOtherHistory;
              problem = "the server belongs to another cluster" + std::string(kNewHistory);
              break;
            }
            if (Started(s) && r.header().revision() + 1 < resume_from) {
              decided = true;
              outcome = Outcome::kBehind;
              problem = "the server is at revision " + std::to_string(r.header().revision()) +
                        ", behind the revision " + std::to_string(resume_from - 1) + " already seen" +
                        std::string(kNewHistory);
              break;
            }
            OnCreated(s, r.header().revision());
            s.cluster_id = cluster_id;
            conn.SetCurrent(ep_index);
            // Before any event: the records the watch holds are those at the revision it resumes
            // after. A server ahead of it may still have a history of its own.
            const int64_t at = NextRevision(s) - 1;
            const History history = CompareHistory(s, at);
            if (history != History::kSame) {
              decided = true;
              outcome = history == History::kUnreadable ? Outcome::kBroken : Outcome::kOtherHistory;
              if (history == History::kOther) {
                problem = "the server holds other records at revision " + std::to_string(at) + std::string(kNewHistory);
              } else if (history == History::kCannotCompare) {
                problem = "the records at revision " + std::to_string(at) +
                          " cannot be compared with the server's (compacted away, or none held)";
              } else {
                problem = "the records at revision " + std::to_string(at) + " could not be read";
              }
              break;
            }
            backoff = kMinBackoff;
            unreachable_starts = 0;
            failures.clear();
            continue;
          }
          if (r.compact_revision() > 0) {
            decided = true;
            outcome = Outcome::kCompacted;
            {
              std::lock_guard lock(s.mu);
              s.next_revision = r.compact_revision();
            }
            // The changes in between are lost, and the receiver is told so; the watch follows
            // what it sees from there.
            s.held.reset();
            s.baseline = true;
            WatchResponse out;
            out.revision = r.header().revision();
            out.compacted = true;
            out.compact_revision = r.compact_revision();
            Deliver(s, std::move(out));
            break;
          }
          if (r.canceled()) {
            decided = true;
            problem = "cancelled by the server: " + r.cancel_reason();
            outcome = detail::Conn::IsTokenRefused(r.cancel_reason()) ? Outcome::kTokenRefused : Outcome::kBroken;
            break;
          }
          DeliverEvents(s, r);
        }
        if (decided) cc.TryCancel();
      }
      grpc::Status st = stream->Finish();
      if (!decided) {
        problem = st.error_message().empty() ? "stream ended" : st.error_message();
        if (detail::Conn::IsTokenRefused(st)) {
          outcome = Outcome::kTokenRefused;
        } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
          outcome = Outcome::kUnreachable;
          if (!failures.empty()) failures += "; ";
          failures += ep.address + ": " + problem;
        }
      }
    }
    if (s.ctx.Done()) break;

    const bool started = Started(s);
    switch (outcome) {
      case Outcome::kCompacted:
        logger::Warnf("etcd watch %s: revision %d is compacted; going on from there", s.key, resume_from);
        continue;
      case Outcome::kBehind:
      case Outcome::kOtherHistory:
        if (StartOver(s, problem)) {
          s.cluster_id = cluster_id;
          conn.SetCurrent(ep_index);
          backoff = kMinBackoff;
          continue;
        }
        break;
      case Outcome::kTokenRefused:
        try {
          conn.RefreshToken(s.ctx, token);
          continue;
        } catch (const std::exception& e) {
          if (!started) {
            FailStart(s, std::current_exception());
            return;
          }
          logger::Errorf("etcd watch %s: %s", s.key, std::string(e.what()));
        }
        break;
      case Outcome::kRefused:
        if (!started) {
          FailStart(s, std::make_exception_ptr(Error(Error::Kind::kServer, "etcd watch " + s.key + ": " + problem)));
          return;
        }
        logger::Errorf("etcd watch %s refused: %s; trying again", s.key, problem);
        break;
      case Outcome::kUnreachable:
        ep_index = (ep_index + 1) % conn.Size();
        if (!started && ++unreachable_starts >= conn.Size()) {
          FailStart(s, std::make_exception_ptr(Error(Error::Kind::kUnavailable,
                                                     "etcd watch " + s.key + ": no member of " +
                                                         conn.EndpointList() + " answers (" + failures + ")",
                                                     static_cast<int>(grpc::StatusCode::UNAVAILABLE))));
          return;
        }
        break;
      case Outcome::kBroken:
        break;
    }
    if (started) {
      std::lock_guard lock(s.mu);
      logger::Warnf("etcd watch %s broken (%s); resuming from revision %d", s.key, problem, s.next_revision);
    }
    contextx::SleepFor(s.ctx, backoff);
    backoff = std::min(backoff * 2, std::chrono::duration_cast<decltype(backoff)>(kMaxBackoff));
  }
}

}  // namespace

Watcher::Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
  Stop();
  if (thread_.joinable()) thread_.detach();  // only when destroyed from its own callback
}

void Watcher::Stop() {
  if (!state_) return;
  state_->cancel();
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

int64_t Watcher::NextRevision() const {
  std::lock_guard lock(state_->mu);
  return state_->next_revision;
}

std::unique_ptr<Watcher> Client::Watch(const contextx::Context& ctx, const std::string& key,
                                       const WatchOptions& options, WatchCallback callback) {
  if (!callback) throw Error(Error::Kind::kConfig, "etcd watch " + key + ": no receiver given");
  auto s = std::make_shared<Watcher::State>();
  s->conn = conn_;
  s->key = key;
  if (options.prefix) s->range_end = detail::PrefixEnd(key);
  s->options = options;
  s->callback = std::move(callback);
  s->next_revision = options.start_revision > 0 ? options.start_revision : 0;
  auto [wctx, cancel] = contextx::WithCancel(conn_->Life());
  s->ctx = wctx;
  s->cancel = cancel;

  std::unique_ptr<Watcher> w(new Watcher(s));
  w->thread_ = std::thread([s] {
    Run(s);
    // Ended by Stop() or Close() before the server accepted the watch: let Watch() return.
    std::lock_guard lock(s->mu);
    if (s->start == Watcher::State::Start::kPending) {
      s->start = Watcher::State::Start::kFailed;
      s->start_error = std::make_exception_ptr(Error(Error::Kind::kClosed, "etcd watch " + s->key + ": client closed"));
      s->cv.notify_all();
    }
  });

  std::unique_lock lock(s->mu);
  bool decided = contextx::Wait(ctx, s->cv, lock, [&] { return s->start != Watcher::State::Start::kPending; });
  std::exception_ptr err = s->start_error;
  lock.unlock();
  if (decided && !err) return w;
  w->Stop();
  if (err) std::rethrow_exception(err);
  if (auto e = conn_->EndedError(ctx, "watch " + key)) std::rethrow_exception(e);
  throw Error(Error::Kind::kClosed, "etcd watch " + key + ": client closed");
}

}  // namespace kit::etcd

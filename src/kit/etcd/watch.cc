#include "kit/etcd/watch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

void DeliverEvents(Watcher::State& s, const etcdserverpb::WatchResponse& r) {
  WatchResponse out;
  out.revision = r.header().revision();
  out.events.reserve(static_cast<std::size_t>(r.events_size()));
  for (const auto& e : r.events()) {
    Event ev;
    ev.type = e.type() == mvccpb::Event::DELETE ? Event::Type::Delete : Event::Type::Put;
    ev.kv = detail::ToKeyValue(e.kv());
    if (e.has_prev_kv()) ev.prev_kv = detail::ToKeyValue(e.prev_kv());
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

// The server's history went back: reads the range, delivers it as the whole current state and
// moves the watch to the revision after the read. False when the read failed (tried again after
// a back-off; the watch still stands at the old revision, so the server is found behind again).
bool StartOver(Watcher::State& s, int64_t server_revision, int64_t resume_from) {
  logger::Warnf("etcd watch %s: the server is at revision %d, behind the revision %d already seen "
                "(its data was wiped or restored); reading the range afresh",
                s.key, server_revision, resume_from - 1);
  etcdserverpb::RangeRequest req;
  req.set_key(s.key);
  req.set_range_end(s.range_end);
  auto [ctx, cancel] = contextx::WithTimeout(s.ctx, kReadBound);
  RangeResult read;
  try {
    read = detail::ReadRange(*s.conn, ctx, req);
    cancel();
  } catch (const std::exception& e) {
    cancel();
    if (!s.ctx.Done()) logger::Errorf("etcd watch %s: reading the range afresh failed: %s", s.key, std::string(e.what()));
    return false;
  }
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
};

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
    int64_t server_revision = 0;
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
            if (Started(s) && r.header().revision() + 1 < resume_from) {
              decided = true;
              outcome = Outcome::kBehind;
              server_revision = r.header().revision();
              problem = "the server is behind the watch";
              break;
            }
            OnCreated(s, r.header().revision());
            conn.SetCurrent(ep_index);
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
        if (StartOver(s, server_revision, resume_from)) {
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

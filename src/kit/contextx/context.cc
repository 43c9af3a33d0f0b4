#include "kit/contextx/context.h"

#include <atomic>
#include <mutex>

#include "kit/sync/runners.h"
#include "kit/sync/timer_queue.h"

namespace kit::contextx {

const char* ErrText(ErrKind kind) noexcept {
  switch (kind) {
    case ErrKind::kCanceled:
      return "context canceled";
    case ErrKind::kDeadlineExceeded:
      return "context deadline exceeded";
    default:
      return "";
  }
}

const std::exception_ptr& Canceled() {
  static const std::exception_ptr e = std::make_exception_ptr(ContextError(ErrKind::kCanceled));
  return e;
}

const std::exception_ptr& DeadlineExceeded() {
  static const std::exception_ptr e =
      std::make_exception_ptr(ContextError(ErrKind::kDeadlineExceeded));
  return e;
}

void Registration::Callback::operator()() noexcept {
  try {
    if (fn) fn();
  } catch (...) {
    // A done-callback has nobody to report to; the contract says it must not throw.
  }
}

namespace detail {

// The timer threads that end contexts at their deadlines: a few queues, each thread of the
// process scheduling on one of its own, so that the many contexts made and ended every second do
// not all meet at one lock. They are never destroyed, so a context that outlives static
// destruction can still unregister safely.
sync::TimerQueue& DeadlineTimers() {
  constexpr std::size_t kQueues = 4;
  static sync::TimerQueue* queues = new sync::TimerQueue[kQueues];
  static std::atomic<std::size_t> next{0};
  thread_local sync::TimerQueue* mine = &queues[next.fetch_add(1, std::memory_order_relaxed) % kQueues];
  return *mine;
}

// The threads that end contexts whose deadline passed, and so run their callbacks: the timer
// threads only hand the ends over, so a callback that is slow holds no timer behind it. Shared
// by all queues and never destroyed, as they are.
sync::Runners& DeadlineRunners() {
  static sync::Runners* runners = new sync::Runners(kDeadlineRunners);
  return *runners;
}

struct CancelState {
  std::stop_source source;
  std::atomic<ErrKind> err{ErrKind::kNone};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelState> parent;  // keeps the parent alive for the link below

  std::mutex mu;
  std::unique_ptr<std::stop_callback<Registration::Callback>> parent_link;
  sync::TimerQueue* timers = nullptr;  // the queue that holds the timer below
  sync::TimerQueue::Id timer = 0;

  ~CancelState() {
    if (timer != 0) timers->Cancel(timer);
  }

  // Ends the state and runs its callbacks on this thread. A deadline that has passed is the
  // reason even when the cancel comes first, since observers already read it as ended by it.
  void Cancel(ErrKind kind) {
    std::unique_ptr<std::stop_callback<Registration::Callback>> link;
    sync::TimerQueue* q = nullptr;
    sync::TimerQueue::Id t = 0;
    if (DeadlinePassed()) kind = ErrKind::kDeadlineExceeded;
    {
      std::lock_guard lk(mu);
      if (err.load(std::memory_order_acquire) != ErrKind::kNone) return;
      err.store(kind, std::memory_order_release);
      link = std::move(parent_link);
      q = timers;
      t = timer;
      timer = 0;
    }
    source.request_stop();
    if (t != 0) q->Cancel(t);
    // Dropping the link outside the lock: when the parent is running it on another thread, the
    // destructor waits for it, and that run takes our lock (it finds us ended and returns).
    link.reset();
  }

  bool DeadlinePassed() const { return deadline && Clock::now() >= *deadline; }

  // Why the state has ended, as an observer sees it: a deadline that has passed counts before
  // a deadline runner gets to it, but only a runner (or a Cancel) ends the state and runs its
  // callbacks, so an observer never runs them under a lock of its own.
  ErrKind Observed() const {
    const ErrKind e = err.load(std::memory_order_acquire);
    if (e != ErrKind::kNone) return e;
    return DeadlinePassed() ? ErrKind::kDeadlineExceeded : ErrKind::kNone;
  }
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // the nearest cancellable state, own or inherited
  const void* key = nullptr;
  std::any value;
};

struct Access {
  static const std::shared_ptr<const Node>& Of(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const Node> n) { return Context(std::move(n)); }
};

}  // namespace detail

using detail::Access;
using detail::CancelState;
using detail::Node;

namespace {

CancelState* StateOf(const std::shared_ptr<const Node>& n) { return n ? n->cancel.get() : nullptr; }

WithCancelResult Derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  const auto& pn = Access::Of(parent);
  auto state = std::make_shared<CancelState>();
  std::shared_ptr<CancelState> pstate = pn ? pn->cancel : nullptr;
  state->parent = pstate;
  if (pstate && pstate->deadline && (!deadline || *pstate->deadline <= *deadline)) {
    deadline = pstate->deadline;
  }
  state->deadline = deadline;

  auto node = std::make_shared<Node>();
  node->parent = pn;
  node->cancel = state;
  Context ctx = Access::Make(node);
  std::weak_ptr<CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrKind::kCanceled);
  };

  if (pstate) {
    // The new state has no callbacks yet, so ending it here runs nothing. A parent whose
    // deadline has passed but is not ended yet reaches it through the link below.
    if (const ErrKind e = pstate->err.load(std::memory_order_acquire); e != ErrKind::kNone) {
      state->Cancel(e);
      return {std::move(ctx), std::move(cancel)};
    }
    // The link holds the child weakly: a child whose last copy is dropped while the parent
    // ends is simply skipped.
    CancelState* par = pstate.get();
    auto link = std::make_unique<std::stop_callback<Registration::Callback>>(
        pstate->source.get_token(), Registration::Callback{[weak, par] {
          if (auto c = weak.lock()) c->Cancel(par->err.load());
        }});
    std::lock_guard lk(state->mu);
    if (state->err.load() == ErrKind::kNone) state->parent_link = std::move(link);
  }
  // An inherited deadline needs no timer of its own: the parent's end reaches us via the link.
  if (deadline && !(pstate && pstate->deadline == deadline)) {
    if (Clock::now() >= *deadline) {
      state->Cancel(ErrKind::kDeadlineExceeded);
    } else {
      sync::TimerQueue& timers = detail::DeadlineTimers();
      auto id = timers.At(*deadline, [weak] {
        detail::DeadlineRunners().Post([weak] {
          if (auto s = weak.lock()) s->Cancel(ErrKind::kDeadlineExceeded);
        });
      });
      std::lock_guard lk(state->mu);
      if (state->err.load() == ErrKind::kNone) {
        state->timers = &timers;
        state->timer = id;
        id = 0;
      }
      if (id != 0) timers.Cancel(id);
    }
  }
  return {std::move(ctx), std::move(cancel)};
}

}  // namespace

bool Context::Done() const { return Err() != ErrKind::kNone; }

ErrKind Context::Err() const {
  auto* s = StateOf(node_);
  return s == nullptr ? ErrKind::kNone : s->Observed();
}

std::exception_ptr Context::Error() const {
  switch (Err()) {
    case ErrKind::kCanceled:
      return Canceled();
    case ErrKind::kDeadlineExceeded:
      return DeadlineExceeded();
    default:
      return nullptr;
  }
}

void Context::ThrowIfDone() const {
  if (auto e = Error()) std::rethrow_exception(e);
}

std::optional<Clock::time_point> Context::Deadline() const {
  auto* s = StateOf(node_);
  if (s == nullptr) return std::nullopt;
  return s->deadline;
}

std::optional<std::chrono::system_clock::time_point> Context::SystemDeadline() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

std::stop_token Context::StopToken() const {
  auto* s = StateOf(node_);
  if (s == nullptr) return {};
  return s->source.get_token();
}

Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  auto* s = StateOf(node_);
  if (s == nullptr) return r;
  r.cb_ = std::make_unique<std::stop_callback<Registration::Callback>>(
      s->source.get_token(), Registration::Callback{std::move(fn)});
  return r;
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return &n->value;
  }
  return nullptr;
}

WithCancelResult WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}

WithCancelResult WithDeadline(const Context& parent,
                              std::chrono::system_clock::time_point deadline) {
  auto left = deadline - std::chrono::system_clock::now();
  return Derive(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(left));
}

WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout) {
  return Derive(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<Node>();
  const auto& pn = Access::Of(parent);
  node->parent = pn;
  node->cancel = pn ? pn->cancel : nullptr;
  node->key = key;
  node->value = std::move(value);
  return Access::Make(std::move(node));
}

}  // namespace kit::contextx

/*
 * Holds the dialect helpers the drivers share and the two guards that tie a running statement to
 * its caller's context. NumberPlaceholders walks the text once, copying quoted texts, comments and
 * dollar-quoted bodies unchanged and turning each other "?" into the next $n. When the context
 * ends, InterruptGuard runs its interrupt once on a detached thread, and Stop waits for that
 * thread at most `wait` past the moment it fired. DropGuard instead waits `grace` on its own
 * thread and then drops, unless Stop comes first. ReadsOnly judges a statement by its first
 * keyword.
 */
#include "store/gormdb/driver.h"

#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/socket.h>

#include "store/gormdb/interrupt.h"

namespace gormdb::driver {

// Starts from a fresh Context rather than any caller's, so a caller's ended context cannot cut the
// clean-up short.
kit::contextx::WithCancelResult CleanupContext() {
  return kit::contextx::WithTimeout(kit::contextx::Context(), kCleanupTimeout);
}

std::string_view DialectName(Dialect d) noexcept {
  switch (d) {
    case Dialect::kMySQL: return "mysql";
    case Dialect::kPostgres: return "postgres";
    case Dialect::kSQLite: return "sqlite";
  }
  // Only a value outside the three enumerators gets here; it is given the empty name.
  return "";
}

// For example, kPostgres and a"b give "a""b"; kMySQL and a`b give `a``b`.
std::string QuoteIdentifier(Dialect d, std::string_view name) {
  const char q = d == Dialect::kMySQL ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string NumberPlaceholders(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  size_t i = 0;
  // Copies from i through the first `end` at or after i, `end` included, and moves i past it; with
  // no `end` left, copies the rest of the text.
  auto copy_until = [&](std::string_view end) {
    size_t e = sql.find(end, i);
    size_t stop = e == std::string_view::npos ? sql.size() : e + end.size();
    out.append(sql.substr(i, stop - i));
    i = stop;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted text or identifier; a doubled quote inside is two adjacent quoted parts, which
      // this loop handles alike.
      out += c;
      ++i;
      copy_until(std::string_view(&c, 1));
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      copy_until("\n");
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      copy_until("*/");
    } else if (c == '$' && i + 1 < sql.size() && (sql[i + 1] == '$' || std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_') &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_'))) {
      // A dollar-quoted text: $tag$ ... $tag$.
      size_t close = sql.find('$', i + 1);
      // With no closing '$', the rest is copied verbatim and nothing in it is numbered.
      if (close == std::string_view::npos) {
        out.append(sql.substr(i));
        break;
      }
      std::string tag(sql.substr(i, close - i + 1));
      bool valid = true;
      for (size_t k = 1; k + 1 < tag.size(); ++k)
        if (!(std::isalnum(static_cast<unsigned char>(tag[k])) || tag[k] == '_')) valid = false;
      // A tag holding other than letters, digits or '_', such as "$a b$", is no dollar quote: only
      // the '$' is copied and scanning goes on from the next character.
      if (!valid) {
        out += c;
        ++i;
        continue;
      }
      out += tag;
      i = close + 1;
      // Copies the body through the matching closing tag, so "$fn$ SELECT ? $fn$" keeps its "?".
      copy_until(tag);
    } else if (c == '?') {
      // For example "a = ? AND b = ?" becomes "a = $1 AND b = $2", with count 2.
      out += '$';
      out += std::to_string(++n);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  if (count != nullptr) *count = n;
  return out;
}

// ---- InterruptGuard ----------------------------------------------------------------------------

struct InterruptGuard::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

InterruptGuard::InterruptGuard(const kit::contextx::Context& ctx, std::chrono::steady_clock::duration wait,
                               std::function<void()> interrupt)
    : ctx_(ctx), wait_(wait), interrupt_(std::move(interrupt)) {
  // run_ is set under mu_, so a second call of the callback returns and the interrupt runs at most
  // once; fired_at_ gives Stop its bound.
  reg_ = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    if (run_) return;
    run_ = std::make_shared<Run>();
    fired_at_ = std::chrono::steady_clock::now();
    // Detached: the guard may stop waiting for it, and the thread holds all it touches.
    std::thread([run = run_, interrupt = std::move(interrupt_)] {
      pthread_setname_np(pthread_self(), kInterruptThread);
      try {
        interrupt();
      } catch (...) {
        // The statement then runs to its end or its drop; the caller still gets the context's error.
      }
      {
        // done is set under run's mutex before the notify, so a waiter in Stop cannot miss it.
        std::lock_guard done(run->mu);
        run->done = true;
      }
      run->cv.notify_all();
    }).detach();
  });
}

InterruptGuard::~InterruptGuard() { Stop(); }

void InterruptGuard::Stop() {
  // Once no callback can start, run_ can no longer change; a guard that never fired returns at
  // once, and one that did waits until fired_at_ + wait_ at most.
  reg_.Reset();  // waits for a callback that is running now
  std::shared_ptr<Run> run;
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lock(mu_);
    run = run_;
    until = fired_at_ + wait_;
  }
  if (!run) return;
  std::unique_lock lock(run->mu);
  run->cv.wait_until(lock, until, [&] { return run->done; });
}

bool InterruptGuard::Fired() const {
  std::lock_guard lock(mu_);
  return run_ != nullptr;
}

void InterruptGuard::ThrowIfFired() const {
  if (!Fired()) return;
  // A fired guard whose context reports no error still throws Canceled.
  auto err = ctx_.Error();
  if (err) std::rethrow_exception(err);
  std::rethrow_exception(kit::contextx::Canceled());
}

// ---- DropGuard ---------------------------------------------------------------------------------

DropGuard::DropGuard(const kit::contextx::Context& ctx, std::chrono::steady_clock::duration grace,
                     std::function<void()> drop)
    : grace_(grace), drop_(std::move(drop)) {
  // Starts the worker at most once, and never after Stop has set stopping_.
  reg_ = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    if (stopping_ || worker_.joinable()) return;
    worker_ = std::thread([this] {
      std::unique_lock lock(mu_);
      // True when Stop set stopping_ within grace_, and then nothing is dropped.
      if (cv_.wait_for(lock, grace_, [&] { return stopping_; })) return;
      fired_ = true;
      drop_();  // under the lock: the destructor waits for it before the connection goes on
    });
  });
}

DropGuard::~DropGuard() { Stop(); }

void DropGuard::Stop() {
  reg_.Reset();  // waits for a callback that is running now
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // A worker still waiting sees stopping_ and returns. One already dropping holds mu_, so Stop
    // blocks here until the drop is done.
    stopping_ = true;
    t = std::move(worker_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

bool DropGuard::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool ReadsOnly(std::string_view sql) noexcept {
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const std::size_t e = sql.find('\n', i);
      i = e == std::string_view::npos ? sql.size() : e + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t e = sql.find("*/", i + 2);
      i = e == std::string_view::npos ? sql.size() : e + 2;
    } else {
      break;
    }
  }
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end])) != 0) ++end;
  std::string word;
  for (char c : sql.substr(i, end - i)) word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "SELECT" || word == "SHOW" || word == "EXPLAIN" || word == "VALUES" || word == "TABLE";
}

void ShutSocket(int fd) noexcept {
  // A negative descriptor is ignored. shutdown leaves the descriptor open for its owner to close,
  // while a read blocked on it returns.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace gormdb::driver

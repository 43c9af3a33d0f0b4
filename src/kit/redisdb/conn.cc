/*
 * Runs Redis commands over a non-blocking TCP socket, using hiredis only to format requests and
 * parse replies. Dial resolves the address, tries each candidate in turn and sends AUTH when a
 * password is set. Roundtrip and Subscribe go through Exchange, which drains and arms the eventfd,
 * writes every command with Write, then alternates NextReply and ReadSome and waits in Await when
 * the socket has nothing yet. Every blocking wait goes through Wait, which polls the socket and
 * the eventfd together against a deadline from Until. Failures after construction pass through
 * Fail or FailEnded, which set broken_ before throwing, and Write and ReadAvailable refuse a
 * broken connection.
 */
#include "kit/redisdb/conn.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kit/redisdb/ctx.h"

namespace kit::redisdb {

using detail::Clock;

// The hiredis parser of one Conn; it keeps fed bytes across reads, so a reply split over several
// reads is assembled here.
struct Conn::Reader {
  redisReader* r = redisReaderCreate();
  ~Reader() {
    if (r != nullptr) redisReaderFree(r);
  }
};

namespace {

// Lowercases the first letter so the text reads inside a longer message, e.g. "Connection refused"
// becomes "connection refused".
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Closes the descriptor unless release() hands it on, so in Dial every throw or continue before a
// Conn owns the descriptor still closes it.
struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f) : fd(f) {}
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

enum class Ready { kOk, kWoken, kTimeout };

// Waits until fd is ready for `events`, the wake-up descriptor fires, or `until` passes.
Ready Wait(int fd, short events, int wake_fd, Clock::time_point until) {
  // The time left is recomputed each round, so EINTR and empty polls never stretch the deadline.
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return Ready::kTimeout;
    // Rounded up so a fraction of a millisecond still waits, e.g. 2.4 ms left polls for 3 ms
    // rather than spinning with timeout 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw NetError("poll: " + ErrnoText(errno));
    }
    // An expired poll loops back so the return comes from the clock check above.
    if (n == 0) continue;
    // The wake-up descriptor is checked first, so a context end wins even when the socket is ready
    // too.
    if (p[1].revents != 0) return Ready::kWoken;
    if (p[0].revents != 0) return Ready::kOk;
  }
}

// The eventfd is non-blocking, so this reads until it is empty; a signal left from an earlier
// context cannot wake the next wait.
void Drain(int wake_fd) {
  uint64_t v;
  while (::read(wake_fd, &v, sizeof v) > 0) {
  }
}

// Adds one to the eventfd counter, which makes it readable for Wait; the result of write is
// ignored.
void Signal(int wake_fd) {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

// Rethrows the context's own error; the fallback NetError covers a wake-up while the context
// reports no error.
[[noreturn]] void ThrowEnded(const contextx::Context& ctx) {
  if (auto e = detail::Ended(ctx)) std::rethrow_exception(e);
  throw NetError("context ended");
}

// Copies the hiredis tree recursively into owned Reply values; every reply type not listed here
// becomes Nil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
  }
  return out;
}

}  // namespace

// E.g. "[::1]:6379" gives {"::1", "6379"} and "localhost:6379" gives {"localhost", "6379"}; an
// unbracketed address with more than one colon, or nothing after its colon, throws.
std::pair<std::string, std::string> SplitHostPort(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    const auto close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return {addr.substr(1, close - 1), addr.substr(close + 2)};
    }
  } else {
    const auto colon = addr.rfind(':');
    if (colon != std::string::npos && addr.find(':') == colon && colon + 1 < addr.size()) {
      return {addr.substr(0, colon), addr.substr(colon + 1)};
    }
  }
  throw Error("redis: address " + addr + ": missing port in address");
}

Conn::Conn(int fd, int wake_fd, std::string addr, const ConnOptions& opts)
    : fd_(fd),
      wake_fd_(wake_fd),
      addr_(std::move(addr)),
      read_timeout_(opts.read_timeout),
      write_timeout_(opts.write_timeout),
      reader_(std::make_unique<Reader>()) {
  // redisReaderCreate gives null when it cannot allocate.
  if (reader_->r == nullptr) throw Error("redis: out of memory");
}

Conn::~Conn() {
  ::close(fd_);
  ::close(wake_fd_);
}

std::unique_ptr<Conn> Conn::Dial(const contextx::Context& ctx, const ConnOptions& opts) {
  const auto [host, port] = SplitHostPort(opts.addr);
  const std::string what = "dial tcp " + opts.addr + ": ";
  // Checked before any descriptor is made, so an already ended context costs no system calls.
  if (auto e = detail::Ended(ctx)) std::rethrow_exception(e);

  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.fd < 0) throw NetError(NetError(what + "eventfd: " + ErrnoText(errno)).SetNotSent());
  // Declared after wake so it is destroyed first and the callback never writes to a closed
  // descriptor; wake.release() below only moves ownership, the descriptor stays open.
  const auto hook = detail::OnEnd(ctx, [fd = wake.fd] { Signal(fd); });
  // One deadline covers all candidate addresses together, not each one.
  const auto until = detail::Until(ctx, opts.dial_timeout);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    throw NetError(NetError("dial tcp: lookup " + host + ": " + ::gai_strerror(rc)).SetNotSent());
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  // Only the last failure reaches the final message; "no address" stays when the lookup gave an
  // empty list.
  std::string last = "no address";
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    // A non-blocking connect reports EINPROGRESS; completion shows as writability, and its result
    // is then read from SO_ERROR.
    if (::connect(sock.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = "connect: " + ErrnoText(errno);
        continue;
      }
      switch (Wait(sock.fd, POLLOUT, wake.fd, until)) {
        case Ready::kWoken:
          ThrowEnded(ctx);
        case Ready::kTimeout:
          // A time-out that coincides with the context's end reports the context's error rather
          // than "i/o timeout".
          if (detail::Ended(ctx)) ThrowEnded(ctx);
          throw NetError(NetError(what + "i/o timeout").SetNotSent());
        case Ready::kOk:
          break;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = "connect: " + ErrnoText(soerr);
        continue;
      }
    }
    const int one = 1;
    ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(sock.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // The Conn is built before the releases, so if its constructor throws the UniqueFds still
    // close both descriptors.
    std::unique_ptr<Conn> conn(new Conn(sock.fd, wake.fd, opts.addr, opts));
    sock.release();
    wake.release();
    if (!opts.password.empty()) {
      // The password goes only to the socket; no error text below contains it.
      Reply r;
      // Any NetError from AUTH is rethrown marked NotSent, since no caller command has left yet; a
      // refusal becomes ServerError. On either throw conn is destroyed and closes its descriptors.
      try {
        r = conn->Do(ctx, {"AUTH", opts.password});
      } catch (NetError& e) {
        throw NetError(NetError(e.what()).SetNotSent());
      }
      if (r.IsError()) throw ServerError(r.str);
    }
    return conn;
  }
  // Reached only when every resolved address failed.
  throw NetError(NetError(what + last).SetNotSent());
}

// Marks the connection broken before throwing, so Write and ReadAvailable refuse it afterwards.
void Conn::Fail(const std::string& text) {
  broken_ = true;
  throw NetError(text);
}

void Conn::FailEnded(const contextx::Context& ctx) {
  broken_ = true;
  ThrowEnded(ctx);
}

// An idle connection should have nothing to read: incoming data, EOF, a hang-up or a poll failure
// (-1) all make the result non-zero.
bool Conn::Stale() const {
  if (broken_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Roundtrip returns one reply per command, so front() exists.
Reply Conn::Do(const contextx::Context& ctx, const Args& cmd) {
  auto replies = Roundtrip(ctx, {cmd});
  return std::move(replies.front());
}

std::vector<Reply> Conn::Roundtrip(const contextx::Context& ctx, const std::vector<Args>& cmds) {
  auto replies = Exchange(ctx, cmds);
  // Bytes past the last reply answer nothing that was asked: the stream is out of step, and the
  // next command on it would take them for its answer.
  if (Partial()) broken_ = true;
  return replies;
}

// No Partial check here: pushed messages may already sit behind the reply, and they are left for
// ReadAvailable.
Reply Conn::Subscribe(const contextx::Context& ctx, const Args& cmd) { return std::move(Exchange(ctx, {cmd}).front()); }

std::vector<Reply> Conn::Exchange(const contextx::Context& ctx, const std::vector<Args>& cmds) {
  // Without this, a signal left by an earlier context's end would make the first Await fail at
  // once.
  Drain(wake_fd_);
  const auto hook = detail::OnEnd(ctx, [fd = wake_fd_] { Signal(fd); });
  Write(ctx, cmds);

  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  // The read deadline starts only after the last byte is written.
  const auto until = detail::Until(ctx, read_timeout_);
  // Buffered replies are parsed before any read, since an earlier exchange may have left complete
  // ones in the reader; Await runs only when both parsing and reading find nothing.
  while (replies.size() < cmds.size()) {
    Reply r;
    if (NextReply(r)) {
      replies.push_back(std::move(r));
    } else if (!ReadSome()) {
      Await(ctx, POLLIN, until, "read");
    }
  }
  return replies;
}

// Armed like Exchange but returns after writing; the replies are collected later by ReadAvailable.
void Conn::Send(const contextx::Context& ctx, const std::vector<Args>& cmds) {
  Drain(wake_fd_);
  const auto hook = detail::OnEnd(ctx, [fd = wake_fd_] { Signal(fd); });
  Write(ctx, cmds);
}

// All commands are formatted into one buffer first, so a formatting failure throws with nothing
// sent and the connection not broken.
void Conn::Write(const contextx::Context& ctx, const std::vector<Args>& cmds) {
  if (broken_) throw NetError("redis: connection is broken");
  std::string out;
  for (const auto& cmd : cmds) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(cmd.size());
    lens.reserve(cmd.size());
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    char* buf = nullptr;
    // Arguments go with explicit lengths, so they may hold any bytes, including NUL.
    const int n = redisFormatCommandArgv(&buf, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (n < 0) throw Error("redis: cannot format command");
    out.append(buf, static_cast<size_t>(n));
    redisFreeCommand(buf);
  }
  if (auto e = detail::Ended(ctx)) std::rethrow_exception(e);

  const auto until = detail::Until(ctx, write_timeout_);
  size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Await(ctx, POLLOUT, until, "write");
      continue;
    }
    Fail("write tcp " + addr_ + ": " + ErrnoText(errno));
  }
}

// Returns only when ready; the other cases throw and mark the connection broken.
void Conn::Await(const contextx::Context& ctx, short events, Clock::time_point until, const char* op) {
  switch (Wait(fd_, events, wake_fd_, until)) {
    case Ready::kOk:
      return;
    case Ready::kWoken:
      FailEnded(ctx);
    case Ready::kTimeout:
      if (detail::Ended(ctx)) FailEnded(ctx);
      Fail(std::string(op) + " tcp " + addr_ + ": i/o timeout");
  }
}

// A null reply with REDIS_OK means no complete reply is buffered yet; Convert copies it, so the
// hiredis object is freed at once.
bool Conn::NextReply(Reply& out) {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_->r, &raw) != REDIS_OK) {
    // A parse error leaves the stream unusable, hence broken.
    Fail(std::string("redis: protocol error: ") + reader_->r->errstr);
  }
  if (raw == nullptr) return false;
  out = Convert(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return true;
}

// One successful read per call; a reply larger than 16 KiB is assembled by the reader over several
// calls. A read of 0 means the server closed the connection.
bool Conn::ReadSome() {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      Feed(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) Fail("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    Fail("read tcp " + addr_ + ": " + ErrnoText(errno));
  }
}

void Conn::Feed(const char* data, size_t n) {
  if (redisReaderFeed(reader_->r, data, n) != REDIS_OK) {
    Fail(std::string("redis: protocol error: ") + reader_->r->errstr);
  }
}

// Reads until the socket is empty, then returns every complete reply; a trailing partial reply
// stays in the reader for the next call.
std::vector<Reply> Conn::ReadAvailable() {
  if (broken_) throw NetError("redis: connection is broken");
  while (ReadSome()) {
  }
  std::vector<Reply> replies;
  Reply r;
  while (NextReply(r)) replies.push_back(std::move(r));
  return replies;
}

bool Conn::Partial() const {
  // Unparsed bytes, or an aggregate reply begun (the reader leaves ridx at 0 after a read that
  // found nothing, so only a nested level tells).
  const redisReader* r = reader_->r;
  return r->pos < r->len || r->ridx > 0;
}

}  // namespace kit::redisdb

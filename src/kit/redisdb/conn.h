// One connection to one Redis node: our own socket I/O with hiredis's protocol writer and reader.
//
// Every blocking step (connect, write, read) waits in poll() on the socket and on a wake-up
// descriptor that the caller's Context signals when it ends, so a command gives up as soon as its
// context is cancelled or past its deadline, and at the latest after the fixed time-out of that
// step. A connection that failed in any way is broken and is never used again.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kit/contextx/context.h"
#include "kit/redisdb/cmd.h"

namespace kit::redisdb {

struct ConnOptions {
  std::string addr;      // "host:port" or "[v6]:port"
  std::string password;  // sent with AUTH on connecting; empty: none. Never logged.
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
};

using Args = std::vector<std::string>;

class Conn {
 public:
  // Connects and authenticates. Throws NetError, ServerError (AUTH refused) or the context's
  // error.
  static std::unique_ptr<Conn> Dial(const contextx::Context& ctx, const ConnOptions& opts);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes all commands at once, then reads one reply per command (error replies are replies).
  // Throws NetError or the context's error; the connection is broken afterwards. Bytes read past
  // the last reply leave it broken as well.
  std::vector<Reply> Roundtrip(const contextx::Context& ctx, const std::vector<Args>& cmds);
  Reply Do(const contextx::Context& ctx, const Args& cmd);

  // For a connection that the server pushes to (a subscriber): Send writes commands without
  // waiting for replies; ReadAvailable reads what has arrived without blocking and returns the
  // complete replies in order (throws NetError when the connection failed or the server closed
  // it); Partial tells whether the bytes read so far end inside a reply.
  void Send(const contextx::Context& ctx, const std::vector<Args>& cmds);
  // Sends a subscription and reads its reply; what the server pushes after it stays for
  // ReadAvailable.
  Reply Subscribe(const contextx::Context& ctx, const Args& cmd);
  std::vector<Reply> ReadAvailable();
  bool Partial() const;
  int Fd() const { return fd_; }

  bool Broken() const { return broken_; }
  // An idle connection the server has closed (or that has unread bytes) is stale.
  bool Stale() const;
  const std::string& Addr() const { return addr_; }

 private:
  struct Reader;
  Conn(int fd, int wake_fd, std::string addr, const ConnOptions& opts);
  [[noreturn]] void Fail(const std::string& text);
  [[noreturn]] void FailEnded(const contextx::Context& ctx);
  void Write(const contextx::Context& ctx, const std::vector<Args>& cmds);
  // Writes the commands and reads one reply each, leaving what follows in the reader.
  std::vector<Reply> Exchange(const contextx::Context& ctx, const std::vector<Args>& cmds);
  // Waits in poll() for events; throws on the context's end or the time-out ("read"/"write").
  void Await(const contextx::Context& ctx, short events, std::chrono::steady_clock::time_point until,
             const char* op);
  // The next complete reply already read, if any.
  bool NextReply(Reply& out);
  void Feed(const char* data, size_t n);
  // One read of what has arrived; false when nothing has. Throws on EOF or a failure.
  bool ReadSome();

  int fd_;
  int wake_fd_;  // eventfd written when the caller's context ends
  std::string addr_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::unique_ptr<Reader> reader_;
  bool broken_ = false;
};

// Splits "host:port" / "[v6]:port". Throws Error for a malformed address.
std::pair<std::string, std::string> SplitHostPort(const std::string& addr);

}  // namespace kit::redisdb

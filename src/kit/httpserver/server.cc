#include "kit/httpserver/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kit/contextx/context.h"
#include "kit/errors/stack.h"
#include "kit/logger/logger.h"
#include "kit/sync/executor.h"

namespace kit::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

std::string JoinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once a second per thread.
const std::string& DateHeader() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

// The handlers read request input (bodies, query values) with the JSON reader, whose default
// nesting bound of 10 000 levels takes about 3 MiB of stack in an optimized build and 7 MiB under
// AddressSanitizer, where copying and writing such a value back takes 17 MiB; the system's
// default of 8 MiB is not enough there.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kHandlerStack = 64u * 1024 * 1024;
#else
constexpr std::size_t kHandlerStack = 16u * 1024 * 1024;
#endif

bool IsQuietError(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
         ec == beast::error::timeout || ec == net::error::connection_reset ||
         ec == net::error::eof || ec == net::error::broken_pipe ||
         ec == http::error::partial_message || ec == net::error::bad_descriptor;
}

}  // namespace

// Beast's request parser for a string body, with a bound on every header and trailer field and
// on all of them together: the header container cannot hold a name or value of more than
// kFieldPartCeiling bytes (it throws past that), and a field beyond the bound is refused here
// before it is stored. Beast itself bounds the head it buffers (header_limit) and the body.
class RequestParser final : public http::basic_parser<true> {
 public:
  using Request = http::request<http::string_body>;
  static constexpr std::size_t kFieldPartCeiling = 65533;

  explicit RequestParser(const ServerOptions& o)
      : field_limit_(o.HeaderFieldLimit), fields_left_(o.HeaderLimit) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.HeaderLimit, UINT32_MAX)));
    body_limit(o.BodyLimit);
  }

  Request& get() { return m_; }
  Request release() { return std::move(m_); }

 private:
  void on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target,
                       int version, beast::error_code&) override {
    if (method != http::verb::unknown) {
      m_.method(method);
    } else {
      m_.method_string(method_str);
    }
    m_.target(target);
    m_.version(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    const std::size_t size = name_string.size() + value.size();
    if (size > field_limit_ || size > fields_left_ || name_string.size() > kFieldPartCeiling ||
        value.size() > kFieldPartCeiling) {
      ec = http::error::header_limit;
      return;
    }
    fields_left_ -= size;
    m_.insert(name, name_string, value);
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    rd_.init(length, ec);
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return rd_.put(net::buffer(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return rd_.put(net::buffer(body.data(), body.size()), ec);
  }
  void on_finish_impl(beast::error_code& ec) override { rd_.finish(ec); }

  std::size_t field_limit_;
  std::size_t fields_left_;
  Request m_;
  http::string_body::reader rd_{m_.base(), m_.body()};
};

class Server::Impl {
 public:
  class Session;

  Impl(ServerOptions opt, HandlerFunc handler)
      : opt_(std::move(opt)), handler_(std::move(handler)), acceptor_(ioc_) {
    auto [ctx, cancel] = contextx::WithCancel(contextx::Context::Background());
    base_ctx_ = std::move(ctx);
    cancel_all_ = std::move(cancel);
  }

  ~Impl() { Stop(); }

  void Start();
  void Stop();

  // ---- sessions ----
  void Add(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard lk(mu_);
    sessions_.emplace(s, std::move(w));
  }
  void Remove(Session* s) {
    std::lock_guard lk(mu_);
    sessions_.erase(s);
    cv_.notify_all();
  }
  void Busy() {
    std::lock_guard lk(mu_);
    ++in_flight_;
  }
  void Idle() {
    std::lock_guard lk(mu_);
    --in_flight_;
    cv_.notify_all();
  }

  void Accept();
  void RunIO();
  void CloseIdleSessions(bool all);

  ServerOptions opt_;
  HandlerFunc handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  std::size_t in_flight_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  bool started_ = false;
  bool stopped_ = false;
  std::mutex stop_mu_;
  std::uint16_t port_ = 0;
  contextx::Context base_ctx_;
  contextx::CancelFunc cancel_all_;
  std::unique_ptr<sync::Executor> pool_;
  std::vector<std::thread> threads_;
  // Destroyed before the members above: pending handlers hold sessions that unregister.
  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  tcp::acceptor acceptor_;
};

class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl* srv, tcp::socket socket)
      : srv_(srv), stream_(std::move(socket)), buffer_(srv->opt_.HeaderLimit + kReadSlack) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = JoinHostPort(ep.address().to_string(), ep.port());
  }
  ~Session() {
    if (busy_) srv_->Idle();
    srv_->Remove(this);
  }

  void Run() {
    srv_->Add(this, weak_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->Step([&] { self->ReadHeader(); });
    });
  }

  // Closes the connection unless a request is being handled (that one closes after its reply).
  void CloseIfIdle(bool force) {
    net::post(stream_.get_executor(), [self = shared_from_this(), force] {
      self->Step([&] {
        if (self->busy_ && !force) return;
        self->Close();
      });
    });
  }

 private:
  // A request ready for its handler.
  struct Job {
    std::shared_ptr<Context> c;
    contextx::CancelFunc cancel;
  };

  // Runs one piece of this connection's work with io_mu_ held, then the end of a request's
  // Context that the piece returned, outside the lock (the Context's waiters wake on this
  // thread). Whatever the piece throws (the parser, or any other part of this connection's own
  // work) ends this connection only; see Fail. by_worker: the piece runs on the worker that owns
  // the request being handled.
  template <class F>
  void Step(F&& piece, bool by_worker = false) noexcept {
    contextx::CancelFunc end;
    {
      std::lock_guard lk(io_mu_);
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          piece();
        } else {
          end = piece();
        }
      } catch (...) {
        end = Fail(std::current_exception(), by_worker);
      }
    }
    try {
      if (end) end();
    } catch (...) {
    }
  }

  // The connection failed: one log line, a 400 when no request is being handled and no reply
  // has begun, and the connection closes. A request being handled loses its client, so its
  // Context ends; the worker that owns it (by_worker) lets it go at once.
  contextx::CancelFunc Fail(std::exception_ptr error, bool by_worker) noexcept {
    if (!failed_) {
      failed_ = true;
      try {
        logger::Errorf("%s server: connection from %s failed: %s", srv_->opt_.Name, remote_,
                       errors::Text(error));
      } catch (...) {
      }
    }
    if (!busy_ && !refusing_) {
      try {
        Refuse(http::status::bad_request);
        return nullptr;
      } catch (...) {
      }
    }
    Close();
    if (!busy_) return nullptr;
    peer_gone_ = true;
    if (!by_worker) return end_request_;
    sr_.reset();
    res_.reset();
    busy_ = false;
    srv_->Idle();
    return std::exchange(end_request_, nullptr);
  }

  // Every member below is used with io_mu_ held: by the I/O threads (on the session's strand)
  // while no request is being handled, and by the worker that handles one while it is (and by
  // the watch of its connection, see Watch).

  void ReadHeader() {
    if (srv_->stopping_) return Close();
    parser_.emplace(srv_->opt_);
    ContinueHeader();
  }

  void ContinueHeader() {
    stream_.expires_after(first_ ? srv_->opt_.ReadTimeout : srv_->opt_.IdleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->Step([&] { self->OnHeader(ec); });
                            });
  }

  void OnHeader(beast::error_code ec) {
    first_ = false;
    if (ec) return OnReadError(ec);
    if (auto len = parser_->content_length(); len && *len > srv_->opt_.BodyLimit) {
      return Refuse(http::status::payload_too_large);
    }
    if (parser_->is_done()) return Submit();
    stream_.expires_after(srv_->opt_.ReadTimeout);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code wec, std::size_t) {
                         self->Step([&] {
                           if (wec) return self->Close();
                           self->ReadBody();
                         });
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->Step([&] {
                         if (ec) return self->OnReadError(ec);
                         self->Submit();
                       });
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large);
    // A head or field beyond its bound, or a trailer that outgrew the read buffer's bound.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return Refuse(http::status::request_header_fields_too_large);
    }
    if (IsQuietError(ec) || srv_->stopping_) return Close();
    Refuse(http::status::bad_request);
  }

  // Answers a request that is not handed to the handler, then closes.
  void Refuse(http::status status) {
    refusing_ = true;
    auto res = std::make_shared<Context::Response>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::to_string(static_cast<unsigned>(status)) + " " +
                  std::string(http::obsolete_reason(status));
    res->prepare_payload();
    res->keep_alive(false);
    stream_.expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->Step([&] {
        if (ec) return self->Close();
        beast::error_code sec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
        self->stream_.expires_after(kDrainTime);
        self->Drain(0);
      });
    });
  }

  // After a refusal the client may still be sending the rest of its request. That is read and
  // dropped for a moment before the close: closing with unread input makes the kernel answer
  // with a reset, which can destroy the refusal before the client has read it.
  void Drain(std::size_t dropped) {
    if (dropped > kDrainLimit) return Close();
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kWatchChunk),
                            [self = shared_from_this(), dropped](beast::error_code ec, std::size_t n) {
                              self->Step([&] {
                                if (ec) return self->Close();
                                self->Drain(dropped + n);
                              });
                            });
  }

  // The parsed request becomes a job: its Context, with the deadline when one is set, which
  // also ends when the client goes away while the handler runs (see Watch).
  Job TakeRequest() {
    stream_.expires_never();
    busy_ = true;
    srv_->Busy();
    auto req = parser_->release();
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    auto [ctx, cancel] = contextx::WithCancel(srv_->base_ctx_);
    end_request_ = cancel;
    if (srv_->opt_.RequestTimeout.count() > 0) {
      auto r = contextx::WithTimeout(ctx, srv_->opt_.RequestTimeout);
      ctx = std::move(r.ctx);
      cancel = [outer = std::move(cancel), inner = std::move(r.cancel)] {
        inner();
        outer();
      };
    }
    ++request_;
    Watch();
    return Job{std::make_shared<Context>(std::move(req), std::move(ctx), remote_), std::move(cancel)};
  }

  // While a handler runs no read is pending, so the connection is watched for its client going
  // away: a reset, or an end of stream with no whole request behind the running one, ends the
  // request's Context. Bytes that arrive meanwhile (pipelined next requests) are kept in the
  // read buffer for the next request, up to a bound past which the watch ends and the kernel
  // keeps the rest. An end of stream behind whole requests is a half-close: the client waits for
  // its answers, each is given in order, and from then on only an error (a reset) wakes the
  // watch.
  void Watch() {
    if (half_closed_) {
      // One watch serves the rest of the connection's requests.
      if (error_watch_) return;
      error_watch_ = true;
      stream_.socket().async_wait(tcp::socket::wait_error, [self = shared_from_this()](beast::error_code ec) {
        self->Step([&] { return self->OnError(ec); });
      });
      return;
    }
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), request = request_](beast::error_code ec) {
                                  self->Step([&] { return self->OnReadable(ec, request); });
                                });
  }

  // After a half-close: the Context's end to run when the client reset the connection while a
  // request is being handled; null otherwise (urgent data wakes the watch too, and ends it).
  contextx::CancelFunc OnError(beast::error_code ec) {
    if (ec == net::error::operation_aborted) return nullptr;
    int error = 0;
    socklen_t size = sizeof error;
    if (!ec && (::getsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
                error == 0)) {
      return nullptr;
    }
    peer_gone_ = true;
    return busy_ ? end_request_ : nullptr;
  }

  // The Context's end to run when the client of that request went away; null otherwise.
  contextx::CancelFunc OnReadable(beast::error_code ec, std::uint64_t request) {
    if (request != request_ || !busy_ || ec == net::error::operation_aborted) return nullptr;
    if (!ec) {
      if (buffer_.size() >= kWatchBufferLimit) return nullptr;
      auto space = buffer_.prepare(kWatchChunk);
      ssize_t n = ::recv(stream_.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
        Watch();
        return nullptr;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        Watch();
        return nullptr;
      }
      if (n == 0 && HoldsWholeRequest()) {
        half_closed_ = true;
        Watch();
        return nullptr;
      }
    }
    peer_gone_ = true;
    return end_request_;
  }

  // Whether the read buffer begins with a whole request, body included. A body of known length
  // is counted, not parsed (the parser would reserve room for it).
  bool HoldsWholeRequest() const {
    RequestParser probe(srv_->opt_);
    beast::error_code ec;
    auto data = buffer_.data();
    std::size_t used = probe.put(data, ec);
    if (ec || !probe.is_header_done()) return false;
    if (probe.is_done()) return true;
    if (auto len = probe.content_length()) return buffer_.size() - used >= *len;
    probe.eager(true);
    probe.put(net::buffer(data + used), ec);
    return !ec && probe.is_done();
  }

  void Submit() {
    auto job = std::make_shared<Job>(TakeRequest());
    if (!srv_->pool_->Submit([self = shared_from_this(), job] { self->Work(std::move(*job)); })) {
      busy_ = false;
      srv_->Idle();
      Refuse(http::status::service_unavailable);
    }
  }

  // On a worker: runs the handler, writes the reply, and keeps serving this connection while its
  // client sends the next request at once.
  void Work(Job job) {
    for (;;) {
      Context& c = *job.c;
      try {
        srv_->handler_(c);
      } catch (const std::exception& e) {
        logger::WithContext(c.Ctx()).Errorf("[panic]: %s", e.what());
        c.Res().clear();
        c.String(500, "500 Internal Server Error");
      } catch (...) {
        c.Res().clear();
        c.String(500, "500 Internal Server Error");
      }
      if (job.cancel) job.cancel();
      std::optional<Job> next;
      Step([&] { next = Respond(std::move(c.Res())); }, true);
      if (!next) return;
      job = std::move(*next);
    }
  }

  // While a request is busy no read is pending (only the watch), so the worker uses the socket
  // itself. What the
  // socket takes at once is written here, without a hop back to the I/O threads; a reply the
  // client is slow to take continues asynchronously, so a slow reader never holds a worker.
  std::optional<Job> Respond(Context::Response res) {
    res_ = std::make_shared<Context::Response>(std::move(res));
    auto& r = *res_;
    unsigned status = r.result_int();
    r.set(http::field::date, DateHeader());
    if (status < 200 || status == 204 || status == 304) {
      r.body().clear();
      r.erase(http::field::content_length);
    } else {
      r.content_length(r.body().size());
      if (head_) r.body().clear();
    }
    keep_ = keep_alive_ && !srv_->stopping_;
    r.keep_alive(keep_);
    sr_.emplace(r);
    beast::error_code ec;
    if (!non_blocking_) {
      stream_.socket().non_blocking(true, ec);
      non_blocking_ = !ec;
      ec = {};
    }
    while (!ec && !sr_->is_done()) http::write_some(stream_.socket(), *sr_, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      stream_.expires_after(srv_->opt_.ReadTimeout);
      http::async_write(stream_, *sr_, [self = shared_from_this()](beast::error_code wec, std::size_t) {
        self->Step([&] {
          if (self->Written(wec)) self->ReadHeader();
        });
      });
      return std::nullopt;
    }
    if (!Written(ec)) return std::nullopt;
    return NextInline();
  }

  // After a reply: false when the connection is done with (and closed).
  bool Written(beast::error_code ec) {
    sr_.reset();
    res_.reset();
    busy_ = false;
    end_request_ = nullptr;
    srv_->Idle();
    if (ec || !keep_ || peer_gone_ || srv_->stopping_) {
      Close();
      return false;
    }
    return true;
  }

  // A client on a kept-alive connection usually sends its next request right after the reply:
  // wait a moment for it on this worker and read it here. When none comes, or only part of one,
  // the I/O threads take the connection back.
  std::optional<Job> NextInline() {
    pollfd p{stream_.socket().native_handle(), POLLIN, 0};
    int n = non_blocking_ ? ::poll(&p, 1, kHotWaitMillis) : 0;
    if (n != 1 || (p.revents & POLLIN) == 0 || srv_->stopping_) {
      ReadHeader();
      return std::nullopt;
    }
    parser_.emplace(srv_->opt_);
    beast::error_code ec;
    while (!ec && !parser_->is_done()) http::read_some(stream_.socket(), buffer_, *parser_, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      if (!parser_->is_header_done()) {
        ContinueHeader();
      } else {
        OnHeader({});
      }
      return std::nullopt;
    }
    if (ec) {
      OnReadError(ec);
      return std::nullopt;
    }
    if (auto len = parser_->content_length(); len && *len > srv_->opt_.BodyLimit) {
      Refuse(http::status::payload_too_large);
      return std::nullopt;
    }
    return TakeRequest();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  static constexpr int kHotWaitMillis = 2;
  static constexpr std::chrono::seconds kDrainTime{2};
  static constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
  static constexpr std::size_t kWatchChunk = 16 * 1024;
  static constexpr std::size_t kWatchBufferLimit = 256 * 1024;
  // The read buffer holds at most a head (or a trailer) within its bound, plus what one read or
  // the watch adds: a trailer, which Beast does not bound, is refused when it outgrows this.
  static constexpr std::size_t kReadSlack = kWatchBufferLimit + kWatchChunk + 128 * 1024;

  Impl* srv_;
  std::mutex io_mu_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Context::Response> res_;
  std::optional<http::response_serializer<http::string_body>> sr_;
  std::string remote_;
  bool keep_alive_ = true;
  bool keep_ = true;
  bool head_ = false;
  bool first_ = true;
  bool non_blocking_ = false;
  std::uint64_t request_ = 0;          // counts the requests taken, so a stale watch does nothing
  contextx::CancelFunc end_request_;   // ends the Context of the request being handled
  bool peer_gone_ = false;             // the client closed or reset the connection
  bool half_closed_ = false;           // the client sent all it will and waits for the answers
  bool error_watch_ = false;           // after the half-close, the watch for a reset is armed
  bool refusing_ = false;              // a refusal is being written; the connection then closes
  bool failed_ = false;                // the connection's failure was logged
  std::atomic<bool> busy_{false};
};

void Server::Impl::Start() {
  if (started_) throw std::logic_error("server already started");
  started_ = true;
  const std::string addr = JoinHostPort(opt_.Host, opt_.Port);
  auto fail = [&](const char* op, const beast::error_code& ec) {
    throw ListenError("listen tcp " + addr + ": " + op + ": " + ec.message());
  };
  beast::error_code ec;
  tcp::endpoint ep;
  if (opt_.Host.empty()) {
    ep = tcp::endpoint(tcp::v6(), opt_.Port);
  } else {
    auto ip = net::ip::make_address(opt_.Host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, opt_.Port);
    } else {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(opt_.Host, std::to_string(opt_.Port), ec);
      if (ec || results.empty()) fail("lookup", ec);
      ep = results.begin()->endpoint();
    }
  }
  acceptor_.open(ep.protocol(), ec);
  if (ec && opt_.Host.empty()) {
    // No IPv6 on this machine: all IPv4 interfaces.
    ep = tcp::endpoint(tcp::v4(), opt_.Port);
    ec.clear();
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) fail("socket", ec);
  if (ep.protocol() == tcp::v6() && (opt_.Host.empty() || ep.address().is_unspecified())) {
    acceptor_.set_option(net::ip::v6_only(false), ec);
  }
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) fail("bind", ec);
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail("listen", ec);
  port_ = acceptor_.local_endpoint().port();

  sync::Executor::Options po;
  po.max_threads = opt_.MaxWorkers == 0 ? 1024 : opt_.MaxWorkers;
  po.idle_timeout = std::chrono::seconds(30);
  po.name = opt_.Name + " handlers";
  po.stack_size = kHandlerStack;
  pool_ = std::make_unique<sync::Executor>(po);

  std::size_t n = opt_.IOThreads;
  if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency() / 4);
  work_.emplace(ioc_.get_executor());
  Accept();
  running_ = true;
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] { RunIO(); });
  }
}

void Server::Impl::Accept() {
  // The threads are joined before the server goes, so the handler may hold a plain pointer.
  acceptor_.async_accept(net::make_strand(ioc_), [self = this](beast::error_code ec,
                                                               tcp::socket socket) {
    if (self->stopping_ || !self->acceptor_.is_open()) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      try {
        std::make_shared<Session>(self, std::move(socket))->Run();
      } catch (...) {
        logger::Errorf("%s server: a connection could not be served: %s", self->opt_.Name,
                       errors::Text(std::current_exception()));
      }
    } else if (ec == net::error::no_descriptors) {
      // Out of file descriptors: wait a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    self->Accept();
  });
}

// A handler that throws ends only its own run of the loop; the thread logs it and runs on.
// Connections catch their own failures (Session::Step), so this is the last line only.
void Server::Impl::RunIO() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (...) {
      logger::Errorf("%s server: %s", opt_.Name, errors::Text(std::current_exception()));
    }
  }
}

void Server::Impl::CloseIdleSessions(bool all) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, w] : sessions_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->CloseIfIdle(all);
}

void Server::Impl::Stop() {
  std::lock_guard stop_lk(stop_mu_);
  if (!started_ || stopped_) return;
  stopped_ = true;
  stopping_ = true;
  if (!running_) {
    // Start failed: nothing runs yet.
    beast::error_code ec;
    acceptor_.close(ec);
    cancel_all_();
    return;
  }
  std::promise<void> closed;
  auto closed_f = closed.get_future();
  net::post(ioc_, [this, &closed] {
    beast::error_code ec;
    acceptor_.close(ec);
    closed.set_value();
  });
  closed_f.wait();
  CloseIdleSessions(false);

  // Running requests may finish; after the bound their contexts end, and then we stop waiting.
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, opt_.ShutdownTimeout, [&] { return in_flight_ == 0; })) {
      lk.unlock();
      logger::Warnf("%s server: requests still running after %d seconds; cancelling them",
                    opt_.Name, static_cast<int64_t>(opt_.ShutdownTimeout.count()));
      cancel_all_();
      lk.lock();
      cv_.wait_for(lk, std::chrono::seconds(5), [&] { return in_flight_ == 0; });
    }
  }
  cancel_all_();
  CloseIdleSessions(true);
  pool_->Stop();
  {
    // Give the closes a moment to reach the sockets, then end the loop.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(2), [&] { return sessions_.empty(); });
  }
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  running_ = false;
}

Server::Server(ServerOptions options, HandlerFunc handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { impl_->Stop(); }

void Server::Start() { impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
std::string Server::Address() const { return JoinHostPort(impl_->opt_.Host, impl_->opt_.Port); }
const std::string& Server::Host() const { return impl_->opt_.Host; }
std::uint16_t Server::Port() const { return impl_->port_; }
bool Server::Running() const { return impl_->running_; }

}  // namespace kit::httpserver

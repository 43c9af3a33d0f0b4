/*
 * Provides the plumbing behind the test fakes: environment lookup, one shared etcd client, service
 * records written to etcd under a per-test prefix, an in-process gRPC server with a health
 * service, a one-request-per-connection HTTP server that records what it got, log capture, and a
 * TCP proxy that injects faults. Instance needs Etcd, which needs TEST_ETCD_ENDPOINTS. HttpServer
 * and TcpProxy each run a background thread that polls its listener every 50ms and leaves its loop
 * once stop_ is set by the destructor.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <utility>

#include "kit/json/codec.h"
#include "kit/logger/logger.h"

namespace apitest {

std::string RequiredEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so a blank variable fails here instead of reaching the etcd
  // client.
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: start the test services first");
  return v;
}

// Built on the first call under the mutex and reused for the rest of the process, so every
// Registry and Instance shares one connection.
std::shared_ptr<kit::etcd::Client> Etcd() {
  static std::mutex mu;
  static std::shared_ptr<kit::etcd::Client> shared;
  std::lock_guard lock(mu);
  if (!shared) {
    kit::etcd::Config c;
    c.Endpoints = {RequiredEnv("TEST_ETCD_ENDPOINTS")};
    c.DialTimeout = 5;
    shared = kit::etcd::Client::Connect(Bg(), c);
  }
  return shared;
}

std::shared_ptr<apiclient::conn::Registry> NewRegistry(const std::string& prefix) {
  return std::make_shared<apiclient::conn::Registry>(Etcd(), prefix);
}

// The rng is shared and guarded by the mutex; %016llx gives 16 zero-padded hex digits, which with
// the terminator fill buf[17], e.g. "apitest-" followed by 16 hex characters.
std::string UniqueName(const std::string& base) {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return base + "-" + buf;
}

// Checks every 20ms, then once more after the deadline, so a predicate that turns true during the
// last sleep still passes; a zero timeout makes exactly one check.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

StringMap MetadataOf(const grpc::ServerContext* ctx) {
  StringMap md;
  // The metadata keys and values are not null-terminated, so they are copied by data and size.
  for (const auto& [k, v] : ctx->client_metadata()) md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return md;
}

GrpcServer::GrpcServer(std::vector<grpc::Service*> services) {
  // Enabled before building so the server has a health service for SetServing; the empty service
  // name sets the server-wide status.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder b;
  // Port 0 lets the OS choose a free port; BuildAndStart writes it into port_.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  for (auto* s : services) b.RegisterService(s);
  server_ = b.BuildAndStart();
  if (!server_) throw std::runtime_error("test gRPC server did not start");
}

GrpcServer::~GrpcServer() { Shutdown(); }

void GrpcServer::SetServing(bool serving) { server_->GetHealthCheckService()->SetServingStatus("", serving); }

void GrpcServer::Shutdown() {
  if (server_) {
    // In-flight calls get one second before they are cancelled; reset makes a second Shutdown,
    // e.g. from the destructor, do nothing.
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    server_->Wait();
    server_.reset();
  }
}

Instance::Instance(std::string name, std::vector<std::string> endpoints, StringMap metadata, std::string id,
                   const std::string& prefix)
    : etcd_(Etcd()) {
  // A random id keeps two instances of the same name from writing the same key.
  if (id.empty()) id = UniqueName("id");
  apiclient::conn::ServiceInstance in;
  in.ID = id;
  in.Name = name;
  in.Version = "v1";
  in.Metadata = std::move(metadata);
  in.Endpoints = std::move(endpoints);
  // The key is prefix/name/id, so only a Registry built with the same prefix sees this instance.
  key_ = prefix + "/" + name + "/" + id;
  etcd_->Put(Bg(), key_, kit::json::Marshal(in));
}

Instance::~Instance() {
  try {
    Remove();
  } catch (...) {
  }
}

void Instance::Remove() {
  if (removed_) return;
  // Set before Delete, so a failed delete is not tried again by the destructor.
  removed_ = true;
  etcd_->Delete(Bg(), key_);
}

namespace {

// A listening socket on a free port of 127.0.0.1.
int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves port 0, so the kernel picks a free port, read back below through
  // getsockname.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("test listener did not start");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = ListenLoopback(port_);
  thread_ = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  // Serve sees stop_ at its next 50ms poll, but a connection being read can hold the join for up
  // to 2s of silence.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<SeenRequest> HttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void HttpServer::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    // Reads until the head plus Content-Length bytes have arrived, the peer closes, or 2s pass
    // with no data; e.g. head_end 100 and Content-Length 20 need 124 bytes.
    while (true) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto lower = in.substr(0, head_end);
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          auto cl = lower.find("content-length:");
          // 15 skips "content-length:"; stoul skips the spaces before the number, and a missing
          // header means no body is awaited.
          want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
        }
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    }
    // Without a complete head the request stays empty but is still recorded and passed to the
    // handler.
    SeenRequest r;
    if (head_end != std::string::npos) {
      std::istringstream head(in.substr(0, head_end));
      std::string line;
      std::getline(head, line);
      std::istringstream first(line);
      first >> r.method >> r.target;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Names are lowercased and a repeated header keeps its last value.
        r.headers[name] = value;
      }
      r.body = in.substr(head_end + 4);
    }
    {
      // Recorded before the handler runs, so the answer's content does not affect what Requests()
      // returns.
      std::lock_guard lock(mu_);
      seen_.push_back(r);
    }
    std::string out = handler_(r);
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }
}

// The reason phrase is fixed and Connection: close matches the server closing after each answer;
// HttpAnswer(200, "{}") sends Content-Length: 2.
std::string HttpAnswer(int status, const std::string& body, const std::string& content_type) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

LogCapture::LogCapture() : out_(std::make_shared<std::ostringstream>()) {
  // Logs go to the string stream until destruction, which installs a stderr sink, not whatever
  // sink was set before.
  kit::logger::SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_));
}

LogCapture::~LogCapture() { kit::logger::SetOutput(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

std::string LogCapture::Text() const { return out_->str(); }

kit::config::API Settings(uint64_t timeout) {
  kit::config::API cfg;
  cfg.Timeout = timeout;
  return cfg;
}

}  // namespace apitest

namespace apitest {

TcpProxy::TcpProxy(std::string upstream_host, int upstream_port)
    : host_(std::move(upstream_host)), upstream_port_(upstream_port) {
  fd_ = ListenLoopback(port_);
  thread_ = std::thread([this] { Accept(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  // Bumping the epoch ends every pump at its next loop check even if stop_ is not yet seen.
  ++epoch_;
  thread_.join();
  // Joined outside the lock: a pump may be taking its fault under it.
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  ::close(fd_);
}

void TcpProxy::SetUp(bool up) {
  // Going down bumps the epoch, cutting open connections, and Accept refuses new ones; going up
  // only affects connections made afterwards.
  up_ = up;
  if (!up) ++epoch_;
}

void TcpProxy::Accept() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    if (!up_) {
      ::close(c);
      continue;
    }
    int u = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(u);
      ::close(c);
      continue;
    }
    // pumps_ is guarded because the destructor swaps it out under the same lock.
    std::lock_guard lock(mu_);
    pumps_.emplace_back([this, c, u] { Pump(c, u); });
  }
}

void TcpProxy::Arm(Fault fault, std::string trigger, bool thenDown) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  trigger_ = std::move(trigger);
  thenDown_ = thenDown;
}

TcpProxy::Fault TcpProxy::Take(std::string_view data, bool& thenDown) {
  std::lock_guard lock(mu_);
  // The armed fault is exchanged back to kNone, so only one chunk on one connection ever takes it.
  if (fault_ == Fault::kNone || data.find(trigger_) == std::string_view::npos) return Fault::kNone;
  thenDown = thenDown_;
  return std::exchange(fault_, Fault::kNone);
}

void TcpProxy::Happened(bool thenDown) {
  if (thenDown) SetUp(false);
  // applied_ counts faults that took effect, letting a test wait until the fault has happened.
  ++applied_;
}

// a is the client's side, b the upstream's.
void TcpProxy::Pump(int a, int b) {
  // The epoch is fixed at start; any later bump from SetUp(false) or the destructor ends this
  // connection.
  uint64_t epoch = epoch_;
  Fault fault = Fault::kNone;
  bool thenDown = false;
  char buf[16384];
  while (!stop_ && epoch_ == epoch) {
    // While silent_ is set nothing is read, so data waits in the kernel buffers and both ends see
    // a stall, not a close.
    if (silent_) {
      ::poll(nullptr, 0, 20);  // reads nothing: the bytes wait in the sockets
      continue;
    }
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 50) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        done = true;
        break;
      }
      // Only client-to-upstream data is matched against the trigger, and only until this
      // connection has taken a fault.
      if (i == 0 && fault == Fault::kNone) {
        fault = Take(std::string_view(buf, static_cast<size_t>(n)), thenDown);
        // kLose and kHold count as applied once taken; kCut counts only when the upstream's answer
        // arrives.
        if (fault == Fault::kLose || fault == Fault::kHold) Happened(thenDown);
      }
      // The triggering chunk is never forwarded and the connection is closed.
      if (i == 0 && fault == Fault::kLose) done = true;
      if (i == 1 && fault == Fault::kCut) {
        Happened(thenDown);
        done = true;  // the answer is lost with the connection
      }
      // Under kHold client data still flows but every upstream chunk is dropped while the
      // connection stays open.
      if (done || (i == 1 && fault == Fault::kHold)) continue;  // a held answer never comes
      int to = i == 0 ? b : a;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

}  // namespace apitest

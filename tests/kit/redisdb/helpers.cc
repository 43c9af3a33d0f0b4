// The helpers' bodies: private redis-servers and clusters, the scripted node.
#include "helpers.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

// Runs private redis-server processes on random loopback ports, joins them into clusters, and
// fakes cluster nodes whose replies come from a test script. OwnServer spawns a server with its
// own temporary directory, waits until a connection can be dialled, freezes or resumes it with
// signals, and on destruction resumes, terminates and reaps it. StartNodes, Create and Settle are
// called in that order: start cluster-enabled servers, run redis-cli to create the cluster, then
// poll until every node agrees. ScriptedNode accepts connections on an ephemeral port and serves
// each on its own thread; Await and Notify share its mutex and condition variable with the
// destructor.
extern char** environ;

namespace kit::redisdb::testing {

using namespace std::chrono_literals;

namespace {
// Binding succeeds only if no socket holds the port; the socket is closed at once, so the answer
// describes that moment only.
bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A free port whose cluster bus port (+10000) is free as well.
int FreePort() {
  // Seeding from the pid gives concurrent test processes different port sequences.
  static unsigned seed = static_cast<unsigned>(::getpid());
  for (;;) {
    // Ports fall in 20000–39999, so the bus port stays in 30000–49999; e.g. 25000 needs 35000 free
    // too.
    const int p = 20000 + static_cast<int>(::rand_r(&seed) % 20000);
    if (PortFree(p) && PortFree(p + 10000)) return p;
  }
}
}  // namespace

OwnServer::OwnServer(std::vector<std::string> extra_args) {
  const int port = FreePort();
  addr_ = "127.0.0.1:" + std::to_string(port);
  char tmpl[] = "/tmp/redisdb-test-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  // An empty --save and appendonly no keep the server from writing data files, so the directory
  // holds mainly the log.
  std::vector<std::string> args{"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                "--save", "", "--appendonly", "no", "--dir", dir_, "--logfile", dir_ + "/redis.log"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start redis-server";
    return;
  }
  // Bounded far above a start on a busy machine.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // Dial throws Error until the server accepts and answers, so success means the server is ready.
  while (std::chrono::steady_clock::now() < give_up) {
    try {
      ConnOptions o;
      o.addr = addr_;
      Conn::Dial(contextx::Context::Background(), o);
      return;
    } catch (const Error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ADD_FAILURE() << "redis-server on " << addr_ << " did not come up";
}

void OwnServer::Freeze(bool frozen) {
  if (pid_ > 0) ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

OwnServer::~OwnServer() {
  // SIGCONT comes first so a frozen server can act on SIGTERM; waitpid then reaps the process.
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}


namespace {
bool ClusterOk(const std::string& addr) {
  try {
    return Raw(addr, {"CLUSTER", "INFO"}).str.find("cluster_state:ok") != std::string::npos;
  } catch (const Error&) {
    return false;
  }
}
}  // namespace

Servers StartNodes(int n, std::vector<std::string> extra) {
  Servers servers;
  for (int i = 0; i < n; ++i) {
    // A 1000 ms node timeout lets nodes notice a lost master quickly; a zero diskless-sync delay
    // starts replication at once.
    std::vector<std::string> args{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-node-timeout", "1000", "--repl-diskless-sync-delay", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    servers.push_back(std::make_unique<OwnServer>(std::move(args)));
  }
  return servers;
}

bool Create(const Servers& servers, int replicas) {
  std::string create = "redis-cli --cluster create";
  for (const auto& s : servers) create += " " + s->Addr();
  create += " --cluster-replicas " + std::to_string(replicas) + " --cluster-yes >/dev/null 2>&1";
  // Succeeds only when redis-cli exits 0; its output is discarded.
  return std::system(create.c_str()) == 0;
}

bool Settle(const Servers& servers) {
  auto settled = [&] {
    std::string first;
    for (const auto& s : servers) {
      if (!ClusterOk(s->Addr())) return false;
      const auto slots = Raw(s->Addr(), {"CLUSTER", "SLOTS"});
      std::string view;
      for (const auto& r : slots.elements) {
        // Each range adds its start slot and master port, e.g. "0-30001,".
        view += std::to_string(r.elements[0].integer) + "-" + std::to_string(r.elements[2].elements[1].integer) + ",";
      }
      if (first.empty()) first = view;
      // Every node must report the same layout as the first node, with at least three ranges.
      if (view != first || slots.elements.size() < 3) return false;
    }
    return true;
  };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (settled()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last check after the deadline.
  return settled();
}

ScriptedNode::ScriptedNode(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A zeroed address binds port 0, so the kernel picks a port, which getsockname reads back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen for the scripted node";
    return;
  }
  addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  acceptor_ = std::thread([this] { Accept(); });
}

ScriptedNode::~ScriptedNode() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting the sockets down makes blocked reads in Serve return, so their threads can be
    // joined.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool ScriptedNode::Await(const std::function<bool()>& pred) {
  std::unique_lock lock(mu_);
  // Stopping ends every wait; false tells the script the node is going away.
  cv_.wait(lock, [&] { return stopping_ || pred(); });
  return !stopping_;
}

void ScriptedNode::Notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

std::string ScriptedNode::Arr(const std::vector<std::string>& items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (const auto& i : items) out += i;
  return out;
}

// Each range becomes [first, last, [host, port, "id"]], split at the last colon.
std::string ScriptedNode::Slots(const std::vector<Range>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges) {
    const auto colon = r.addr.rfind(':');
    out.push_back(Arr({Int(r.first), Int(r.last),
                       Arr({Bulk(r.addr.substr(0, colon)), Int(std::stoll(r.addr.substr(colon + 1))), Bulk("id")})}));
  }
  return Arr(out);
}

void ScriptedNode::Accept() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms poll lets the loop recheck stopping_ while no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checking under the lock keeps a late connection from starting a thread the destructor would
    // not join.
    if (stopping_) {
      ::close(fd);
      break;
    }
    ++open_;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ScriptedNode::Serve(int fd) {
  std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(), &redisReaderFree);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    redisReaderFeed(reader.get(), buf, static_cast<size_t>(n));
    void* raw = nullptr;
    bool failed = false;
    // Several commands in one read are answered in order; a null reply means the command is
    // incomplete and more bytes are needed.
    while (!failed && redisReaderGetReply(reader.get(), &raw) == REDIS_OK && raw != nullptr) {
      const auto* r = static_cast<redisReply*>(raw);
      std::vector<std::string> cmd;
      for (size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) {
        cmd.emplace_back(r->element[i]->str, r->element[i]->len);
      }
      freeReplyObject(raw);
      const std::string answer = script_(*this, cmd);
      // An empty answer sends nothing, as when a script returns {} after Await.
      failed = !answer.empty() && ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0;
    }
    if (failed) break;
  }
  --open_;
  std::lock_guard lock(mu_);
  fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  ::close(fd);
}

}  // namespace kit::redisdb::testing

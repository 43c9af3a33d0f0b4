/*
 * Runs an etcd server as a child process owned by one test. FreePort finds loopback ports nobody
 * listens on, and RunProgram spawns a program and collects its combined output and exit status.
 * EtcdProcess uses both: each server gets its own temp data folder and ports, Start waits until
 * etcdctl reports it healthy, Stop sends TERM then KILL, and Ctl runs etcdctl against it. pid_ is
 * the shared state: positive while a child runs, -1 otherwise, so Start does nothing while a
 * server runs and Stop does nothing when none does.
 */
#include "kit/etcd/etcd_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace etcdtest {

namespace {

// The pointers point into args' strings, so args must outlive the result; the trailing nullptr
// ends the argv array that posix_spawnp expects.
std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

bool PortAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 lets the kernel choose; getsockname reads back the chosen port, and a port
// that already answers is skipped. After 50 failed tries it gives up and throws.
int FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    if (port > 0 && !PortAnswers(port)) return port;
  }
  throw std::runtime_error("no free port found");
}

int RunProgram(const std::vector<std::string>& args, std::string* output) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error both go to the pipe's write end, so the caller gets them mixed in
  // one string.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = -1;
  auto argv = ArgvOf(args);
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    throw std::runtime_error("cannot run " + args[0]);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = out;
  // A normal exit gives its status; a death by signal gives 128 plus the signal, e.g. 137 for
  // SIGKILL (9).
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string RequiredEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as missing.
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set: start the test services (scripts/services start etcd)");
  }
  return v;
}

EtcdProcess::EtcdProcess(std::vector<std::string> extra_flags) : extra_flags_(std::move(extra_flags)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kit-etcd-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why it is given tmpl's own buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  client_port_ = FreePort();
  // FreePort can return the same port twice, so the loop retries until the peer port differs from
  // the client port.
  do {
    peer_port_ = FreePort();
  } while (peer_port_ == client_port_);
}

EtcdProcess::~EtcdProcess() {
  // Errors from Stop are swallowed, since a destructor must not throw; the error_code form of
  // remove_all does not throw either.
  try {
    Stop();
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string EtcdProcess::Endpoint() const { return EndpointOn(client_port_); }

std::string EtcdProcess::EndpointOn(int port) const { return "http://127.0.0.1:" + std::to_string(port); }

void EtcdProcess::Start(int client_port) {
  if (pid_ > 0) return;
  // A non-zero client_port moves only the client URLs; the peer port and data folder stay, so a
  // restart on another port keeps the same cluster.
  int port = client_port ? client_port : client_port_;
  // The same flags as the shared test etcd of scripts/services.
  std::vector<std::string> args = {
      "etcd",
      "--name", "test",
      "--data-dir", dir_ + "/data",
      "--listen-client-urls", EndpointOn(port),
      "--advertise-client-urls", EndpointOn(port),
      "--listen-peer-urls", EndpointOn(peer_port_),
      "--initial-advertise-peer-urls", EndpointOn(peer_port_),
      "--initial-cluster", "test=" + EndpointOn(peer_port_),
  };
  args.insert(args.end(), extra_flags_.begin(), extra_flags_.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = dir_ + "/etcd.log";
  // The log is opened in append mode, so each restart adds to the same etcd.log rather than
  // replacing it.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto argv = ArgvOf(args);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start etcd");
  }
  // A health check with a user costs the server a password hash and the check a process of its
  // own: on a busy machine both are slow, so each may take seconds and the whole a good while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG lets the loop notice a server that already exited, e.g. on bad flags, instead of
    // polling until the deadline.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("etcd exited at start; see " + log);
    }
    std::string out;
    std::vector<std::string> health = {"etcdctl", "--endpoints", EndpointOn(port), "--command-timeout=10s"};
    if (!health_user_.empty()) health.push_back("--user=" + health_user_);
    health.insert(health.end(), {"endpoint", "health"});
    // The cheap connect check comes first, so etcdctl is spawned only once the port is open.
    if (PortAnswers(port) && RunProgram(health, &out) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The server is stopped before the throw so no stray process outlives the failed start.
  Stop();
  throw std::runtime_error("etcd did not answer within 60 seconds; see " + log);
}

void EtcdProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Polls every 20 ms for up to 10 seconds, then sends SIGKILL and waits without WNOHANG to reap
  // the child.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

void EtcdProcess::Wipe() {
  Stop();
  // Only the data folder goes; dir_ and its etcd.log remain for the next Start.
  std::filesystem::remove_all(dir_ + "/data");
}

std::string EtcdProcess::Ctl(const std::vector<std::string>& args, const std::string& user, int port) const {
  // A port of 0 means the client port chosen at construction.
  std::vector<std::string> argv = {"etcdctl", "--endpoints", EndpointOn(port ? port : client_port_),
                                   "--command-timeout=30s"};
  if (!user.empty()) argv.push_back("--user=" + user);
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int rc = RunProgram(argv, &out);
  if (rc != 0) throw std::runtime_error("etcdctl failed (" + std::to_string(rc) + "): " + out);
  return out;
}

uint64_t EtcdProcess::ClusterId(int port) const {
  const std::string out = Ctl({"endpoint", "status", "-w", "json"}, "", port);
  const std::string field = "\"cluster_id\":";
  const auto at = out.find(field);
  if (at == std::string::npos) throw std::runtime_error("no cluster id in: " + out);
  // stoull skips leading spaces and stops at the first non-digit, so it reads just the number
  // after "cluster_id": and ignores the rest of the JSON.
  return std::stoull(out.substr(at + field.size()));
}

}  // namespace etcdtest

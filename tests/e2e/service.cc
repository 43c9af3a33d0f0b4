#include "e2e/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kit/app/helpers.h"
#include "kit/auth/jwtauth.h"

namespace e2e {

Process::Process(std::vector<std::string> args) : Process(DRIVER_BINARY, std::move(args)) {}

Process::Process(const std::string& binary, std::vector<std::string> args) {
  static int seq = 0;
  out_ = std::filesystem::temp_directory_path() /
         ("e2e-driver-" + std::to_string(::getpid()) + "-" + std::to_string(++seq) + ".out");
  // Everything the child needs is made before the fork: only exec-safe calls after it.
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = out_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove(out_, ec);
}

void Process::Signal(int sig) const {
  if (!exited_) ::kill(pid_, sig);  // a reaped id may belong to another process by now
}

bool Process::Running() {
  if (exited_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    exited_ = true;
    status_ = st;
    return false;
  }
  return true;
}

int Process::WaitExit(std::chrono::milliseconds timeout) {
  apptest::Eventually([&] { return !Running(); }, timeout);
  if (!exited_ || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

std::string Process::Output() const {
  std::ifstream in(out_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ProjectToken(const Settings& s, const std::string& project, const std::string& user) {
  namespace jwtauth = kit::auth::jwtauth;
  auto auth = jwtauth::New(nullptr, {jwtauth::SetSigningKey(s.signingKey), jwtauth::SetSigningMethod(kit::auth::jws::Alg::HS512)});
  return auth
      ->GenerateToken(kit::contextx::Context::Background(), kit::auth::Custom{std::string(kit::auth::TokenTypeProject)},
                      project, user)
      ->GetAccessToken();
}

std::vector<std::string> Registered(kit::etcd::Client& etcd, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& kv : etcd.GetPrefix(kit::contextx::Context(), "/microservices/" + name + "/").kvs) {
    values.push_back(kv.value);
  }
  return values;
}

}  // namespace e2e

// The runner as a process: a real service registered in the real etcd, stopped by signals.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "helpers.h"
#include "kit/etcd/etcd.h"
#include "kit/json/json.h"

namespace {

using namespace std::chrono_literals;
using kit::contextx::Context;

using apptest::Eventually;
using apptest::FreePort;

// Forks a child that execs APP_RUNNER with the name, both ports and the delay, its output sent to
// a log file named after the service, so two live Runners in one process need different names.
class Runner {
 public:
  Runner(std::string name, int grpc_port, int http_port, int delay_ms = 0)
      : log_(std::filesystem::temp_directory_path() / ("app-runner-" + name + ".log")) {
    // Everything the child needs is made before the fork: only exec-safe calls after it.
    const std::string g = std::to_string(grpc_port), h = std::to_string(http_port), d = std::to_string(delay_ms);
    const std::string log = log_.string();
    // In the child only open, dup2, execl and _exit run; a failed exec ends the child with status
    // 127, which WaitExit then returns.
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(APP_RUNNER, APP_RUNNER, name.c_str(), g.c_str(), h.c_str(), d.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // A child that was never reaped is killed and waited for, so no test leaves a process behind;
  // the log is removed with an error code so a missing file does not throw.
  ~Runner() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }

  void Signal(int sig) const { ::kill(pid_, sig); }
  // Reaps the child without blocking; once reaped, the status is kept and exited_ stops any second
  // waitpid on the same pid. Any other waitpid result counts as still running.
  bool Running() {
    if (exited_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = st;
      return false;
    }
    return true;
  }
  // The exit status, or -1 when it did not exit normally within timeout.
  int WaitExit(std::chrono::milliseconds timeout) {
    // The result of Eventually is ignored: exited_ and WIFEXITED decide, so a child killed by a
    // signal also gives -1.
    Eventually([&] { return !Running(); }, timeout);
    if (!exited_ || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// The name is unique per process and test, so the entries under its prefix belong to this test
// alone.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = apptest::SharedEtcd();
    name_ = apptest::UniqueName("apptest");
  }
  std::vector<kit::etcd::KeyValue> Entries() {
    // The trailing slash keeps a name that merely starts with name_ out of the result.
    return etcd_->GetPrefix(Context(), "/microservices/" + name_ + "/").kvs;
  }

  std::shared_ptr<kit::etcd::Client> etcd_;
  std::string name_;
};

TEST_F(RunTest, RegistersServesThroughHangupAndStopsCleanlyOnTerm) {
  const int grpc_port = FreePort(), http_port = FreePort();
  Runner r(name_, grpc_port, http_port);
  // Two entries: the main endpoint and the extra one that runner_main adds to cfg.Endpoints.
  ASSERT_TRUE(Eventually([&] { return Entries().size() == 2; })) << r.Log();

  const auto kvs = Entries();
  const std::string main_key = "/microservices/" + name_ + "/";
  bool saw_main = false, saw_extra = false;
  for (const auto& kv : kvs) {
    EXPECT_NE(kv.lease, 0) << kv.key;
    EXPECT_EQ(kv.lease, kvs.front().lease) << kv.key;
    const auto v = kit::json::Parse(kv.value);
    EXPECT_EQ(kv.key, main_key + v["id"].get<std::string>());
    EXPECT_EQ(v["name"], name_);
    EXPECT_EQ(v["version"], "");
    if (v["metadata"].value("kind", "") == "test") {
      saw_main = true;
      EXPECT_EQ(v["endpoints"], nlohmann::json({"http://127.0.0.1:" + std::to_string(http_port),
                                               "grpc://127.0.0.1:" + std::to_string(grpc_port)}));
      EXPECT_EQ(v["id"].get<std::string>().size(), 36u);
    } else {
      saw_extra = true;
      EXPECT_EQ(v["metadata"], nlohmann::json({{"zone", "extra"}}));
      EXPECT_EQ(v["endpoints"], nlohmann::json({"http://10.0.0.5:" + std::to_string(http_port),
                                               "grpc://10.0.0.5:" + std::to_string(grpc_port)}));
    }
  }
  EXPECT_TRUE(saw_main && saw_extra);
  // The lease is 15 seconds and kept alive.
  const int64_t ttl = etcd_->KeepAliveOnce(Context(), kvs.front().lease);
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 15);

  // A hangup is only logged; the pause gives the process time to stop by mistake before the checks
  // that it still runs and both entries stay.
  r.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return r.Log().find("接收到信号[hangup]") != std::string::npos; })) << r.Log();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(r.Running());
  EXPECT_EQ(Entries().size(), 2u);

  r.Signal(SIGTERM);
  EXPECT_EQ(r.WaitExit(kittest::kStateBound), 0) << r.Log();
  const std::string log = r.Log();
  EXPECT_NE(log.find("接收到信号[terminated]"), std::string::npos) << log;
  EXPECT_NE(log.find("服务退出"), std::string::npos) << log;
  EXPECT_NE(log.find("__main__"), std::string::npos) << log;
  // Every entry, the extra one included, is gone at once.
  EXPECT_TRUE(Entries().empty());
}

TEST_F(RunTest, InterruptAndQuitStopToo) {
  // Each signal gets its own Runner and name, so logs and registrations never clash; the start is
  // seen in the gRPC listening line.
  for (int sig : {SIGINT, SIGQUIT}) {
    Runner r(name_ + "-" + std::to_string(sig), FreePort(), FreePort());
    ASSERT_TRUE(Eventually([&] { return r.Log().find("[gRPC] server listening") != std::string::npos; }))
        << r.Log();
    std::this_thread::sleep_for(200ms);
    r.Signal(sig);
    EXPECT_EQ(r.WaitExit(kittest::kStateBound), 0) << r.Log();
    EXPECT_NE(r.Log().find(sig == SIGINT ? "接收到信号[interrupt]" : "接收到信号[quit]"), std::string::npos)
        << r.Log();
  }
}

TEST_F(RunTest, ATermDuringStartUpStopsRightAfterIt) {
  // A 1500 ms delay keeps the start-up function asleep after it prints its line, so the SIGTERM
  // arrives mid start-up and must still end in status 0 with no entries.
  Runner r(name_, FreePort(), FreePort(), 1500);
  ASSERT_TRUE(Eventually([&] { return r.Log().find("start-up begins") != std::string::npos; })) << r.Log();
  r.Signal(SIGTERM);
  EXPECT_EQ(r.WaitExit(kittest::kStateBound), 0) << r.Log();
  const std::string log = r.Log();
  EXPECT_NE(log.find("接收到信号[terminated]"), std::string::npos) << log;
  EXPECT_NE(log.find("服务退出"), std::string::npos) << log;
  EXPECT_TRUE(Entries().empty());
}

TEST_F(RunTest, APortTakenEndsTheProcessWithStatusOne) {
  int taken = -1;
  // The socket kept listening holds the gRPC port, so the child's bind fails and it exits with
  // status 1; it is closed only after that exit.
  const int port = FreePort(&taken);
  Runner r(name_, port, FreePort());
  EXPECT_EQ(r.WaitExit(kittest::kStateBound), 1) << r.Log();
  ::close(taken);
  const std::string log = r.Log();
  EXPECT_NE(log.find("failed to server"), std::string::npos) << log;
  EXPECT_NE(log.find("level=fatal"), std::string::npos) << log;
  EXPECT_TRUE(Entries().empty());
}

}  // namespace

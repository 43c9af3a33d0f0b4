// The service's standard output and error on one pipe, as a supervisor or `| tee` has them:
// whatever the reader does (nothing, slowly, or goes away), the service keeps answering, stops
// on time and a failed start still ends.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driverrpc/played_driver.h"
#include "e2e/service.h"
#include "facade.h"
#include "kit/app/helpers.h"
#include "kit/httpserver/support.h"

namespace output_e2e {

using namespace std::chrono_literals;
using apptest::Eventually;
using driverrpc_test::Identity;
namespace http = kit::httpserver::testing;

constexpr const char* kProject = "p1";
const Identity kInstance{kProject, "modbus", "inst-1", "inst1"};

// The pipe the service's standard output and error go to; the test holds both ends.
struct Pipe {
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    CloseReader();
    if (fds[1] >= 0) ::close(fds[1]);
  }
  int Reader() const { return fds[0]; }
  int Writer() const { return fds[1]; }
  void CloseReader() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  // Once the service is gone too, the reader meets the pipe's end.
  void CloseWriter() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // Fills it to the brim, so that the service's first write already waits.
  void Fill() {
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'f');
    while (::write(fds[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
  }
  int fds[2] = {-1, -1};
};

// Takes `chunk` bytes from the pipe every `every` until it is stopped, keeping them when asked.
class Reader {
 public:
  Reader(int fd, std::size_t chunk, std::chrono::milliseconds every, bool keep = false)
      : thread_([this, fd, chunk, every, keep] {
          std::vector<char> buf(chunk);
          while (!stop_.load()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            if (keep) text_.append(buf.data(), static_cast<std::size_t>(n));
            if (!draining_.load()) std::this_thread::sleep_for(every);
          }
          ended_.store(true);
        }) {}
  ~Reader() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Reads on at full speed from now.
  void Hurry() { draining_.store(true); }
  // Reads at full speed up to the pipe's end (its writers are gone): what it kept.
  std::string Drain() {
    Hurry();
    if (!Eventually([&] { return ended_.load(); }, 60s)) ADD_FAILURE() << "the pipe never ended";
    stop_.store(true);
    thread_.join();
    return text_;
  }

 private:
  std::atomic<bool> stop_{false}, draining_{false}, ended_{false};
  std::string text_;
  std::thread thread_;
};

// The command "set" of d1, with the parameter script when one is given.
std::string SetCommand(const std::string& paramsScript) {
  nlohmann::json cmd = nlohmann::json::parse(
      R"({"name":"set","params":{},"form":[{"type":"number","fixed":1,)"
      R"("tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095}}]})");
  if (!paramsScript.empty()) cmd["paramsScript"] = paramsScript;
  return nlohmann::json::array({cmd}).dump();
}

// A database of its own on the PostgreSQL test server, dropped at the end.
class PostgresDatabase {
 public:
  PostgresDatabase() : name_(apptest::UniqueName("e2e_output")) {
    std::replace(name_.begin(), name_.end(), '-', '_');
    if (std::system(Command("createdb").c_str()) != 0) throw std::runtime_error("createdb " + name_ + " failed");
  }
  ~PostgresDatabase() { (void)std::system((Command("dropdb") + " --force").c_str()); }
  const std::string& Name() const { return name_; }

 private:
  std::string Command(const std::string& tool) const {
    return tool + " -h " + apptest::RequireEnv("TEST_PG_HOST") + " -p " + apptest::RequireEnv("TEST_PG_PORT") +
           " -U " + apptest::RequireEnv("TEST_PG_USER") + " " + name_;
  }
  std::string name_;
};

std::int64_t ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

enum class Store { kSQLite, kPostgres };

class OutputTest : public ::testing::Test {
 protected:
  // Starts the service on the store with its output on the pipe, a driver for inst1 connected.
  void Start(Store store, int dbLogLevel, const std::string& paramsScript = "") {
    platform_.rec.SetAnswer(e2e::TableAnswer(SetCommand(paramsScript)));
    settings_ = e2e::TestSettings(dir_.Path());
    found_ = e2e::UsePlayedPlatform(platform_, settings_);
    settings_.dbLogLevel = dbLogLevel;
    if (store == Store::kPostgres) {
      pg_ = std::make_unique<PostgresDatabase>();
      settings_.dbType = "postgres";
      settings_.dbHost = apptest::RequireEnv("TEST_PG_HOST");
      settings_.dbPort = std::stoi(apptest::RequireEnv("TEST_PG_PORT"));
      settings_.dbUser = apptest::RequireEnv("TEST_PG_USER");
      settings_.dbPassword = std::getenv("TEST_PG_PASSWORD") ? std::getenv("TEST_PG_PASSWORD") : "";
      settings_.dbName = pg_->Name();
    }
    process_ = std::make_unique<e2e::Process>(std::vector<std::string>{"-conf", e2e::WriteSettings(dir_.Path(), settings_)},
                                              pipe_.Writer());
    auto etcd = apptest::SharedEtcd();
    ASSERT_TRUE(Eventually([&] { return !e2e::Registered(*etcd, settings_.serverName).empty(); }, 30s));
    token_ = e2e::ProjectToken(settings_, kProject, "u1");
    stub_ = e2e::DriverStub(settings_);
    const auto created = Call("POST", "/driver/driverInstance",
                              R"({"id":"inst1","name":"inst-1","driverType":"modbus","runMode":"one",)"
                              R"("distributed":"all","groupId":"g1"})");
    ASSERT_EQ(created.status, 200) << created.body;
    start_ = std::make_unique<driverrpc_test::StartPlayed>(kInstance, driverrpc_test::StartOn(*stub_), [](const auto&) {
      return std::string(R"({"code":200,"result":null})");
    });
    run_ = std::make_unique<driverrpc_test::RunPlayed>(kInstance, driverrpc_test::RunOn(*stub_), [](const auto& q) {
      return nlohmann::json{{"code", 200}, {"result", {{"done", q.serialno()}}}}.dump();
    });
    ASSERT_TRUE(start_->WaitReceived(1));
  }
  void TearDown() override {
    run_.reset();
    start_.reset();
  }

  http::Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return e2e::Call(settings_, token_, kProject, method, path, body);
  }

  struct Outcome {
    int answered = 0, failed = 0;
    std::chrono::steady_clock::duration slowest{};
    std::string firstFailure;
  };
  // `perClient` commands from each of 8 clients, each with 32 KiB of parameters, which the
  // driver carries out and the service stores with their records.
  Outcome Commands(int perClient) {
    const std::string body =
        nlohmann::json{{"table", "t1"}, {"tableData", "d1"}, {"name", "set"},
                       {"params", {{"speed", 1}, {"note", std::string(32 << 10, 'n')}}}}
            .dump();
    std::mutex mu;
    Outcome out;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&] {
        for (int i = 0; i < perClient; ++i) {
          const auto began = std::chrono::steady_clock::now();
          const auto reply = Call("POST", "/driver/driver/command", body);
          const auto took = std::chrono::steady_clock::now() - began;
          std::lock_guard lk(mu);
          out.slowest = std::max(out.slowest, took);
          if (reply.status == 200) {
            ++out.answered;
          } else if (out.failed++ == 0) {
            out.firstFailure = std::to_string(reply.status) + " " + reply.body;
          }
        }
      });
    for (auto& t : clients) t.join();
    return out;
  }

  // Commands from 8 clients with the output as the reader leaves it: all answered, none held by
  // the output, the process not grown by 100 MiB; then a stop ends it within its bound.
  void ExpectServedAndStopped(int perClient) {
    const std::int64_t before = ResidentKiB(process_->Pid());
    const Outcome got = Commands(perClient);
    EXPECT_EQ(got.answered, 8 * perClient) << got.firstFailure;
    ExpectNotHeld(got);
    EXPECT_LT(ResidentKiB(process_->Pid()) - before, 100 << 10);
    // The stop's own bounds (servers, flush) are well inside this.
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->WaitExit(20s), 0) << "the service did not stop on time";
  }

  // A command that waits for a blocked output waits for good (the HTTP client gives up after
  // 60 s), and one that waits for a slow reader's pace takes longer still than this bound; a
  // command on a loaded two-core machine takes a few seconds at most.
  static void ExpectNotHeld(const Outcome& got) {
    EXPECT_LT(got.slowest, 20s) << "slowest command: "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(got.slowest).count() << " ms";
  }

  Pipe pipe_;
  apitest::FacadePlatform platform_;
  std::vector<std::unique_ptr<apitest::Instance>> found_;
  e2e::TempDir dir_;
  std::unique_ptr<PostgresDatabase> pg_;
  e2e::Settings settings_;
  std::unique_ptr<e2e::Process> process_;
  std::string token_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  std::unique_ptr<driverrpc_test::StartPlayed> start_;
  std::unique_ptr<driverrpc_test::RunPlayed> run_;
};

// 30 commands per client show a held output well (the first statement line written waits for
// good); more only cost the CI time.
constexpr int kPerClient = 30;

struct Case {
  const char* name;
  Store store;
  int dbLogLevel;
  // 4 KiB every 200 ms, slower than the 8 clients' commands write (about 100 KiB each at level
  // 4): a writer that kept pace with it would hold each command far past the bound. Else nobody
  // reads.
  bool slowReader;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OutputCaseTest : public OutputTest, public ::testing::WithParamInterface<Case> {};

TEST_P(OutputCaseTest, CommandsAreAnsweredAndTheStopIsOnTime) {
  const Case c = GetParam();
  std::unique_ptr<Reader> reader;
  if (c.slowReader) {
    reader = std::make_unique<Reader>(pipe_.Reader(), 4096, 200ms);
  } else {
    pipe_.Fill();
  }
  ASSERT_NO_FATAL_FAILURE(Start(c.store, c.dbLogLevel));
  ExpectServedAndStopped(kPerClient);
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputCaseTest,
                         ::testing::Values(Case{"SQLiteAllStatementsNobodyReads", Store::kSQLite, 4, false},
                                           Case{"SQLiteDefaultNobodyReads", Store::kSQLite, 3, false},
                                           Case{"SQLiteAllStatementsSlowReader", Store::kSQLite, 4, true},
                                           Case{"PostgresAllStatementsNobodyReads", Store::kPostgres, 4, false},
                                           Case{"PostgresDefaultNobodyReads", Store::kPostgres, 3, false},
                                           Case{"PostgresAllStatementsSlowReader", Store::kPostgres, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader goes away (as tee does on Ctrl-C): the lines are dropped, the service serves on.
TEST_F(OutputTest, AReaderThatGoesAwayEndsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(Store::kSQLite, 4));
  {
    Reader reader(pipe_.Reader(), 64 << 10, 0ms);
    const Outcome first = Commands(2);
    EXPECT_EQ(first.answered, 16) << first.firstFailure;
  }
  pipe_.CloseReader();
  const Outcome later = Commands(5);
  EXPECT_EQ(later.answered, 40) << later.firstFailure;
  EXPECT_TRUE(process_->Running());
  process_->Signal(SIGTERM);
  EXPECT_EQ(process_->WaitExit(20s), 0);
}

// A script that prints 10 000 lines while nobody reads: the command is answered as usual.
TEST_F(OutputTest, AParameterScriptThatPrintsMuchIsAnsweredInItsUsualTime) {
  pipe_.Fill();
  ASSERT_NO_FATAL_FAILURE(
      Start(Store::kSQLite, 3, "function handler(v) { for (let i = 0; i < 10000; i++) console.log('line ' + i); return v }"));
  const Outcome got = Commands(1);
  EXPECT_EQ(got.answered, 8) << got.firstFailure;
  ExpectNotHeld(got);
  process_->Signal(SIGTERM);
  EXPECT_EQ(process_->WaitExit(20s), 0);
}

// Whether the line begins with the time of a plain line ("2006/01/02 15:04:05 ").
bool Stamped(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  return true;
}

// Standard output and error on the one pipe, read slowly: the statement log, the log and a
// script's console lines each arrive whole, none with a piece of another inside it.
TEST_F(OutputTest, BothStreamsOnOnePipeCutNoLine) {
  Reader reader(pipe_.Reader(), 4096, 5ms, /*keep=*/true);
  ASSERT_NO_FATAL_FAILURE(Start(
      Store::kSQLite, 4,
      "function handler(v) { for (let i = 0; i < 50; i++) console.log('<' + 'c'.repeat(300) + '>'); return v }"));
  const Outcome got = Commands(10);
  EXPECT_EQ(got.answered, 80) << got.firstFailure;
  reader.Hurry();
  process_->Signal(SIGTERM);
  EXPECT_EQ(process_->WaitExit(20s), 0);
  pipe_.CloseWriter();
  const std::string text = reader.Drain();
  // Each line is a console line, a plain line (the statement log) or a log entry, whole: one
  // with a piece of another inside it shows as a console line cut short or spliced, a piece of
  // one inside another line, or a line that begins mid-way. (The last piece, when the exit's
  // flush ran out of time, may end without its line feed; it is not looked at.)
  const std::string console = "<" + std::string(300, 'c') + ">";
  int consoleLines = 0, cut = 0;
  std::string firstCut;
  for (std::size_t at = 0, feed; (feed = text.find('\n', at)) != std::string::npos; at = feed + 1) {
    const std::string_view line(text.data() + at, feed - at);
    bool whole;
    if (line.find("ccc") != std::string_view::npos || line.find("<c") != std::string_view::npos) {
      whole = Stamped(line) && line.substr(20) == console;
      consoleLines += whole ? 1 : 0;
    } else {
      whole = Stamped(line) || line.rfind("time=\"", 0) == 0;
    }
    if (!whole && cut++ == 0) firstCut = std::string(line.substr(0, 400));
  }
  EXPECT_EQ(cut, 0) << "lines cut, the first: " << firstCut;
  EXPECT_GT(consoleLines, 0);
}

// A start-up that fails (its HTTP port is taken) with standard error full still ends, status 1.
TEST(OutputStartTest, AFailedStartWithAFullOutputExitsWithStatusOne) {
  e2e::TempDir dir;
  e2e::Settings s = e2e::TestSettings(dir.Path());
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(s.httpPort));
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  Pipe pipe;
  pipe.Fill();
  e2e::Process process({"-conf", e2e::WriteSettings(dir.Path(), s)}, pipe.Writer());
  EXPECT_EQ(process.WaitExit(20s), 1);
  ::close(taken);
}

}  // namespace output_e2e

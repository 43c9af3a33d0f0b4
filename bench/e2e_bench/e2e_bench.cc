// Commands through the real programs, as a user who tries the service sees them: the driver
// binary on SQLite (16 kept connections, the log at scripts/run's level), the local platform and N
// demo drivers, on the Redis and etcd of scripts/services, with HTTP clients that keep their
// connections alive and post the "setSpeed" command one after another.
//
//   source <(scripts/services env) && build-release/bench/e2e_bench/e2e_bench
//       [-seconds 60] [-window 10] [-clients 1,16] [-drivers 1,16] [-log-level 4]
//
// Each pair of driver and client counts is a fresh run of its own (new processes, new database).
// For the first and the last window of each run it prints the commands answered per second, the
// 50th and 99th percentile of their latency, the failed ones, and the CPU time (user + system)
// per command of the service, the local platform and the drivers together. With N drivers the
// platform holds N tables of one record each, each table served by a group of one instance, and
// the clients spread their commands over the tables.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/service.h"
#include "e2e/settings.h"
#include "kit/app/helpers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The CPU time a process has used so far, in seconds (its utime and stime in /proc).
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) ticks += std::stod(f);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One kept-alive HTTP/1.1 connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request and reads its answer; returns the status, the body in *body.
  int Post(const std::string& request, std::string* body) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("the connection closed while sending");
      sent += static_cast<size_t>(n);
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    const std::string head = buf_.substr(0, end);
    const int status = std::stoi(head.substr(head.find(' ') + 1, 3));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t cl = lower.find("\r\ncontent-length:");
    if (cl == std::string::npos) throw std::runtime_error("an answer without Content-Length: " + head);
    const size_t length = std::stoul(head.substr(cl + 17));
    while (buf_.size() < end + 4 + length) Fill();
    *body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return status;
  }

 private:
  void Fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("the connection closed while reading");
    buf_.append(chunk, static_cast<size_t>(n));
  }

  int fd_ = -1;
  std::string buf_;
};

std::vector<int> Counts(const std::string& list) {
  std::vector<int> out;
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(std::stoi(item));
  return out;
}

// The shipped seed with its table copied n times ("pump-0", ...), each with one record
// ("rec-0", ...) and a group of its own ("bench-group-0", ...).
Json Seed(int n) {
  std::ifstream in(LOCALPLATFORM_SEED);
  Json seed = Json::parse(in);
  Json& project = seed["projects"][0];
  const Json table = project["tables"][0];
  project["tables"] = Json::array();
  for (int i = 0; i < n; ++i) {
    Json t = table;
    const std::string group = fmt::format("bench-group-{}", i);
    t["id"] = fmt::format("pump-{}", i);
    t["device"]["groupId"] = group;
    Json record = table["records"][0];
    record["id"] = fmt::format("rec-{}", i);
    record["device"]["groupId"] = group;
    t["records"] = Json::array({record});
    project["tables"].push_back(std::move(t));
  }
  return seed;
}

struct Sample {
  float at;       // seconds since the load began, when the answer came
  float latency;  // milliseconds
};

struct Mark {
  double service = 0, platform = 0, drivers = 0;  // CPU seconds
};

double Percentile(std::vector<float> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Options {
  int seconds = 60, window = 10;
  int logLevel = 4;  // the service's Log.Level: scripts/run's by default, lower to price the log lines
};

void Run(const Options& o, int drivers, int clients) {
  e2e::TempDir dir;
  const std::string zone = fmt::format("bench-{}-{}-{}", ::getpid(), drivers, clients);
  e2e::Settings s = e2e::TestSettings(dir.Path(), zone + "-driver");
  s.logLevel = o.logLevel;
  s.maxIdleConns = 16;
  s.serviceTimeout = 60;

  auto etcd = apptest::SharedEtcd();
  e2e::LocalPlatform local = e2e::StartLocalPlatform(
      dir.Path(), e2e::WriteFile(dir.Path() / "seed.json", Seed(drivers).dump()), zone, "bench", s);
  e2e::Process& platform = *local.process;
  if (!apptest::Eventually([&] { return e2e::RegisteredWith(*etcd, "core", zone); }, 30s))
    throw std::runtime_error("the local platform did not register: " + platform.Output());
  e2e::Process service({"-conf", e2e::WriteSettings(dir.Path(), s)});
  if (!apptest::Eventually([&] { return !e2e::Registered(*etcd, s.serverName).empty(); }, 30s))
    throw std::runtime_error("the service did not register: " + service.Output());
  const std::string token = e2e::ProjectToken(s, "default", "admin");
  const std::string headers = "Host: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nx-request-project: default\r\nContent-Type: application/json\r\n";
  auto request = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };

  std::vector<std::unique_ptr<e2e::Process>> demos;
  {
    Connection setup(s.httpPort);
    for (int i = 0; i < drivers; ++i) {
      const std::string id = fmt::format("demo-{}", i);
      std::string body;
      const int st = setup.Post(
          request("/driver/driverInstance", fmt::format(R"({{"id":"{}","name":"{}","driverType":"demo","runMode":"one",)"
                                                        R"("distributed":"all","groupId":"bench-group-{}"}})",
                                                        id, id, i)),
          &body);
      if (st != 200) throw std::runtime_error("creating " + id + ": " + std::to_string(st) + " " + body);
      demos.push_back(std::make_unique<e2e::Process>(
          DEMODRIVER_BINARY, std::vector<std::string>{"-grpc", "127.0.0.1:" + std::to_string(s.grpcPort), "-project",
                                                      "default", "-driver", "demo", "-name", id, "-id", id}));
    }
  }
  for (auto& d : demos)
    if (!apptest::Eventually([&] { return d->Output().find("configuration received") != std::string::npos; }, 60s))
      throw std::runtime_error("a demo driver got no configuration: " + d->Output() + "\n" + service.Output());

  std::vector<std::string> bodies;
  for (int i = 0; i < drivers; ++i)
    bodies.push_back(request("/driver/driver/command",
                             fmt::format(R"({{"table":"pump-{}","tableData":"rec-{}","name":"setSpeed",)"
                                         R"("params":{{"speed":12.5}}}})",
                                         i, i)));

  auto mark = [&] {
    Mark m;
    m.service = CpuSeconds(service.Pid());
    m.platform = CpuSeconds(platform.Pid());
    for (auto& d : demos) m.drivers += CpuSeconds(d->Pid());
    return m;
  };
  std::atomic<bool> stop{false};
  std::atomic<long> failed{0};
  std::vector<std::vector<Sample>> samples(static_cast<size_t>(clients));
  std::string firstError;
  std::mutex errorMu;
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = samples[static_cast<size_t>(c)];
      mine.reserve(200000);
      try {
        Connection conn(s.httpPort);
        std::string body;
        for (size_t n = static_cast<size_t>(c); !stop.load(std::memory_order_relaxed); ++n) {
          const auto sent = Clock::now();
          const int st = conn.Post(bodies[n % bodies.size()], &body);
          const auto done = Clock::now();
          if (st != 200) {
            failed.fetch_add(1);
            std::lock_guard lock(errorMu);
            if (firstError.empty()) firstError = std::to_string(st) + " " + body;
            continue;
          }
          mine.push_back({std::chrono::duration<float>(done - began).count(),
                          std::chrono::duration<float, std::milli>(done - sent).count()});
        }
      } catch (const std::exception& e) {
        failed.fetch_add(1);
        std::lock_guard lock(errorMu);
        if (firstError.empty()) firstError = e.what();
      }
    });
  }
  const double marksAt[] = {0, static_cast<double>(o.window), static_cast<double>(o.seconds - o.window),
                            static_cast<double>(o.seconds)};
  Mark marks[4];
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_until(began + std::chrono::duration<double>(marksAt[i]));
    marks[i] = mark();
  }
  stop = true;
  for (auto& t : threads) t.join();

  for (int w = 0; w < 2; ++w) {
    const double from = marksAt[w * 2], to = marksAt[w * 2 + 1];
    std::vector<float> lat;
    for (const auto& mine : samples)
      for (const Sample& x : mine)
        if (x.at >= from && x.at < to) lat.push_back(x.latency);
    const double n = static_cast<double>(lat.size());
    auto perCommand = [&](double Mark::*what) {
      return n > 0 ? (marks[w * 2 + 1].*what - marks[w * 2].*what) * 1000 / n : 0.0;
    };
    std::printf("%7d %7d  %-5s %9.0f %8.2f %8.2f %7ld %9.3f %9.3f %9.3f\n", drivers, clients, w == 0 ? "first" : "last",
                n / (to - from), Percentile(lat, 0.5), Percentile(lat, 0.99), w == 0 ? failed.load() : 0L,
                perCommand(&Mark::service), perCommand(&Mark::platform), perCommand(&Mark::drivers));
  }
  std::size_t answered = 0;
  for (const auto& mine : samples) answered += mine.size();
  // For counters kept from outside over the service's whole life (perf stat -p).
  std::printf("        service pid %d: %zu commands answered in %d s\n", service.Pid(), answered, o.seconds);
  if (!firstError.empty()) std::printf("        first failure: %s\n", firstError.substr(0, 300).c_str());
  std::fflush(stdout);

  for (auto& d : demos) d->Signal(SIGTERM);
  service.Signal(SIGTERM);
  if (service.WaitExit(30s) != 0) std::fprintf(stderr, "the service did not stop cleanly\n");
  platform.Signal(SIGTERM);
  platform.WaitExit(30s);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<int> clients = {1, 16}, drivers = {1, 16};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-seconds") o.seconds = std::stoi(value);
    else if (flag == "-window") o.window = std::stoi(value);
    else if (flag == "-log-level") o.logLevel = std::stoi(value);
    else if (flag == "-clients") clients = Counts(value);
    else if (flag == "-drivers") drivers = Counts(value);
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (o.seconds < 2 * o.window || o.window <= 0) {
    std::fprintf(stderr, "-seconds must be at least twice -window\n");
    return 2;
  }
  std::ifstream load("/proc/loadavg");
  std::string loadavg;
  std::getline(load, loadavg);
  std::printf("e2e_bench: %d s runs, windows of %d s; %u cores, load %s\n", o.seconds, o.window,
              std::thread::hardware_concurrency(), loadavg.c_str());
  std::printf("%7s %7s  %-5s %9s %8s %8s %7s %9s %9s %9s\n", "drivers", "clients", "win", "cmds/s", "p50 ms", "p99 ms",
              "failed", "svc ms", "plat ms", "drv ms");
  try {
    for (int d : drivers)
      for (int c : clients) Run(o, d, c);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

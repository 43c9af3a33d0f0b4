// Our HTTP server with the full chain (trace id, recovery, token check with a real token against
// the real revoked-token store, a JSON reply) against a bare Beast handler answering the same
// JSON, in one process and one run, under the same keep-alive load from wrk.
//
//   TEST_REDIS_ADDR=127.0.0.1:6379 http_bench [--seconds=5] [--connections=32] [--threads=2] [--rounds=1]
//
// Prints requests per second of both and their ratio (goal: 0.8 or more); with several rounds
// the servers take turns and the figures are the rounds' medians (the ratio: of the rounds' ratios).
// Beside each rate, the CPU time this process spent per request (all three servers live in it,
// only the one under load is busy): on a shared machine it moves less with the load than the
// rates do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kit/auth/auther.h"
#include "kit/ginx/ginx.h"
#include "kit/httpserver/init.h"
#include "kit/logger/logger.h"
#include "kit/middleware/middleware.h"
#include "kit/redisdb/client.h"
#include "process_cpu.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace kit;

const std::string kBody = R"({"id":"5f1b2c3d4e5f6a7b8c9d0e1f","name":"driver-1","status":"OK"})";

// ---- the bare Beast server: one handler on the I/O threads, no chain -----------------------------
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  explicit BareSession(tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->Write();
    });
  }

 private:
  void Write() {
    res_ = {};
    res_.result(http::status::ok);
    res_.version(req_.version());
    res_.set(http::field::content_type, "application/json; charset=utf-8");
    res_.keep_alive(req_.keep_alive());
    res_.body() = kBody;
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->Read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

class BareServer {
 public:
  explicit BareServer(std::size_t threads) : acc_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  void Accept() {
    acc_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<BareSession>(std::move(s))->Read();
      }
      Accept();
    });
  }
  net::io_context ioc_;
  tcp::acceptor acc_;
  std::vector<std::thread> threads_;
};

// ---- the load -----------------------------------------------------------------------------------
struct Load {
  int seconds = 5, connections = 32, threads = 2;
  int rounds = 1;  // the three servers take turns, so a change of the machine's load hits all three
};

struct Run {
  double rps = 0;
  double cpu_us = 0;  // CPU time of this process per request
};

Run RunWrk(const Load& load, std::uint16_t port, const std::string& path,
           const std::vector<std::string>& headers) {
  std::string cmd = "wrk -t" + std::to_string(load.threads) + " -c" + std::to_string(load.connections) +
                    " -d" + std::to_string(load.seconds) + "s";
  for (const auto& h : headers) cmd += " -H '" + h + "'";
  cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  const double cpu0 = bench::ProcessCpuSeconds();
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) throw std::runtime_error("cannot run wrk");
  std::string out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p.get()) != nullptr) out += buf.data();
  p.reset();
  const double cpu = bench::ProcessCpuSeconds() - cpu0;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) {
    throw std::runtime_error("wrk saw failed replies:\n" + out);
  }
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    throw std::runtime_error("unexpected wrk output:\n" + out);
  }
  std::smatch total;
  if (!std::regex_search(out, total, std::regex(R"((\d+) requests in)"))) {
    throw std::runtime_error("unexpected wrk output:\n" + out);
  }
  return Run{std::stod(m[1]), cpu * 1e6 / std::max(1.0, std::stod(total[1]))};
}

class Route : public httpserver::IRouter {
 public:
  std::string Prefixes() override { return "/driver"; }
  void Register(httpserver::Engine& e) override {
    e.GET("/driver/bench", [](httpserver::Context& c) {
      ginx::ResSuccess(c, nlohmann::json{{"id", "5f1b2c3d4e5f6a7b8c9d0e1f"}, {"name", "driver-1"}, {"status", "OK"}});
    });
  }
};

struct Results {
  double chain = 0, bare = 0, no_token = 0;
  double ratio = 0;  // of the chain to bare Beast measured in the same round
  double chain_cpu_us = 0, bare_cpu_us = 0, no_token_cpu_us = 0;  // per request
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Results Measure(const Load& load) {
  const char* addr = std::getenv("TEST_REDIS_ADDR");
  if (addr == nullptr || *addr == '\0') throw std::runtime_error("TEST_REDIS_ADDR is not set");
  config::Redis rs;
  rs.Addrs = {addr};
  auto db = redisdb::NewRedisDB(rs);
  config::JWTAuth js;
  js.SigningKey = "bench-signing-key";
  js.Expired = 3600;
  js.RedisPrefix = "bench:";
  auto auther = auth::auther::NewAuth(db.client, js);
  std::string token = auther->GenerateToken(contextx::Context::Background(), auth::Custom{"project"}, "p1", "u1")
                          ->GetAccessToken();

  config::Config cfg;
  cfg.RunMode = "release";
  cfg.Server.HTTP.Host = "127.0.0.1";
  auto ours = httpserver::InitHttpServer(
      cfg, httpserver::Http{std::make_shared<Route>(), {middleware::TokenMiddleware(auther, "root")}});
  ours->Start();
  // The same chain without the token check, to show what the revoked-token look-up costs.
  auto open = httpserver::InitHttpServer(cfg, httpserver::Http{std::make_shared<Route>(), {}});
  open->Start();
  auto io_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2);
  BareServer bare(io_threads);

  const std::vector<std::string> headers = {"Authorization: Bearer " + token, "x-request-project: p1"};
  // A short warm-up of each, then the measured runs.
  Load warm = load;
  warm.seconds = 1;
  RunWrk(warm, ours->Port(), "/driver/bench", headers);
  RunWrk(warm, bare.Port(), "/driver/bench", headers);
  // Each round measures the three one after the other; the figures are the rounds' medians.
  std::vector<double> chain, bareRps, noToken, ratios, chainCpu, bareCpu, noTokenCpu;
  for (int i = 0; i < std::max(1, load.rounds); ++i) {
    const Run c = RunWrk(load, ours->Port(), "/driver/bench", headers);
    const Run b = RunWrk(load, bare.Port(), "/driver/bench", headers);
    const Run o = RunWrk(load, open->Port(), "/driver/bench", headers);
    chain.push_back(c.rps);
    bareRps.push_back(b.rps);
    noToken.push_back(o.rps);
    chainCpu.push_back(c.cpu_us);
    bareCpu.push_back(b.cpu_us);
    noTokenCpu.push_back(o.cpu_us);
    ratios.push_back(c.rps / b.rps);
    if (load.rounds > 1)
      std::printf("round %d: full chain %.0f (%.1f us CPU each), bare %.0f (%.1f us) (ratio %.2f), "
                  "without the token check %.0f (%.1f us)\n",
                  i + 1, c.rps, c.cpu_us, b.rps, b.cpu_us, c.rps / b.rps, o.rps, o.cpu_us);
  }
  Results r{Median(chain),    Median(bareRps), Median(noToken),   Median(ratios),
            Median(chainCpu), Median(bareCpu), Median(noTokenCpu)};
  ours->Stop();
  open->Stop();
  return r;
}

Load g_load;
std::optional<Results> g_results;

void BM_FullChainVsBare(benchmark::State& state) {
  for (auto _ : state) {
    g_results = Measure(g_load);
  }
  state.counters["chain_rps"] = g_results->chain;
  state.counters["bare_rps"] = g_results->bare;
  state.counters["ratio"] = g_results->ratio;
  state.counters["no_token_rps"] = g_results->no_token;
  state.counters["chain_cpu_us"] = g_results->chain_cpu_us;
  state.counters["bare_cpu_us"] = g_results->bare_cpu_us;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](const char* flag, int& out) {
      std::string f = std::string("--") + flag + "=";
      if (a.rfind(f, 0) != 0) return false;
      out = std::stoi(a.substr(f.size()));
      return true;
    };
    if (num("seconds", g_load.seconds) || num("connections", g_load.connections) ||
        num("threads", g_load.threads) || num("rounds", g_load.rounds)) {
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  logger::SetLevel(2);  // errors only: the load must not be measured through the log
  benchmark::RegisterBenchmark("FullChainVsBare", BM_FullChainVsBare)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_results) {
    std::printf("keep-alive load: %d connections, %d wrk threads, %d s each, %d round(s)\n", g_load.connections,
                g_load.threads, g_load.seconds, g_load.rounds);
    std::printf("full chain: %.0f requests/s, %.1f us CPU each\nbare Beast: %.0f requests/s, %.1f us CPU each\n"
                "ratio:      %.2f\n",
                g_results->chain, g_results->chain_cpu_us, g_results->bare, g_results->bare_cpu_us,
                g_results->ratio);
    std::printf("chain without the token check: %.0f requests/s (ratio %.2f)\n", g_results->no_token,
                g_results->no_token / g_results->bare);
  }
  return 0;
}

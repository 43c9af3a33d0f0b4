// A small service for the runner tests: HTTP and gRPC servers on 127.0.0.1, registered in the
// etcd of TEST_ETCD_ENDPOINTS with one extra endpoint, run by app::Run.
//
//   app_runner <name> <grpc port> <http port> [start-up delay in ms]
//
// Exit status 2 when the start-up function fails (its error on standard error).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kit/app/app.h"
#include "kit/etcd/etcd.h"
#include "kit/logger/logger.h"
#include "kit/protox/driver_service.h"

namespace {

class Router : public kit::httpserver::IRouter {
 public:
  std::string Prefixes() override { return "/svc"; }
  void Register(kit::httpserver::Engine& engine) override {
    engine.GET("/svc/ping", [](kit::httpserver::Context& c) { c.String(200, "pong"); });
  }
};

class GrpcRouter : public kit::app::GrpcIRouter {
 public:
  void Register(kit::grpcserver::Server& server) override { server.RegisterService(&svc_); }

 private:
  kit::protox::UnimplementedDriverServiceServer svc_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <name> <grpc port> <http port> [delay ms]\n", argv[0]);
    return 64;
  }
  const std::string name = argv[1];
  const int grpc_port = std::atoi(argv[2]);
  const int http_port = std::atoi(argv[3]);
  const int delay_ms = argc > 4 ? std::atoi(argv[4]) : 0;

  try {
    kit::app::Run(kit::logger::MainContext(), [&]() -> kit::app::InitFunc {
      return [&]() -> kit::app::CleanUp {
        // Run has subscribed to the signals by now; the tests wait for this line.
        std::fprintf(stderr, "start-up begins\n");
        std::fflush(stderr);
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const char* endpoints = std::getenv("TEST_ETCD_ENDPOINTS");
        if (endpoints == nullptr) throw std::runtime_error("TEST_ETCD_ENDPOINTS is not set");
        kit::etcd::Config ec;
        ec.Endpoints = {endpoints};
        ec.DialTimeout = 5;
        auto etcd = kit::etcd::New(kit::contextx::Context::Background(), ec);

        kit::config::Config cfg;
        cfg.ServerName = name;
        cfg.Server.Metadata = {{"kind", "test"}};
        cfg.Server.GRPC.Host = "127.0.0.1";
        cfg.Server.GRPC.Port = grpc_port;
        cfg.Server.HTTP.Host = "127.0.0.1";
        cfg.Server.HTTP.Port = http_port;
        kit::config::Endpoint extra;
        extra.Host = "10.0.0.5";
        extra.Metadata = {{"zone", "extra"}};
        cfg.Endpoints = {kit::config::Endpoint{}, extra};

        auto stop = kit::app::InitApp(etcd.client, cfg, kit::app::Http{std::make_shared<Router>(), {}},
                                      kit::app::Grpc{std::make_shared<GrpcRouter>(), {}});
        return [stop, close = etcd.cleanup] {
          stop();
          close();
        };
      };
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start-up failed: %s\n", e.what());
    return 2;
  }
  return 0;
}

// The drivers of the driver benchmark, in a process of their own: each driver opens its own
// connection and its seven streams with its identity, and answers every request at once. With
// "echo" the process also serves a bare bidi echo (on DebugStream) for the baseline.
//
//   driver_bench_client <address> <project> <first> <count> [echo]
//
// Prints "echo <port>" (with echo) and "started" once every stream is opened; exits when its
// standard input closes.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"
#include "driver_id.h"
#include "kit/util/ids/encoding.h"

namespace {

using Stub = ::driver::DriverService::Stub;

// One stream of one driver: reads requests, answers each with a success document.
template <class Write, class Read>
class DriverStream final : public grpc::ClientBidiReactor<Write, Read> {
 public:
  template <class Open>
  DriverStream(const std::string& project, const std::string& service, Open open) {
    ctx_.AddMetadata("projectid", kit::ids::HexEncode(project));
    ctx_.AddMetadata("driverid", kit::ids::HexEncode("bench"));
    ctx_.AddMetadata("drivername", kit::ids::HexEncode("Bench"));
    ctx_.AddMetadata("serviceid", kit::ids::HexEncode(service));
    open(&ctx_, this);
    this->StartRead(&in_);
    this->StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows
    Write out;
    out.set_request(in_.request());
    static const std::string kDoc = R"({"code":200,"result":"ok"})";
    if constexpr (requires { out.set_message(kDoc); }) {
      out.set_message(kDoc);
    } else {
      out.set_data(kDoc);
    }
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(out));
      if (!writing_) {
        writing_ = true;
        this->StartWrite(&queue_.front());
      }
    }
    this->StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    queue_.pop_front();
    if (ok && !queue_.empty()) {
      this->StartWrite(&queue_.front());
    } else {
      writing_ = false;
    }
  }
  void OnDone(const grpc::Status&) override {}

 private:
  grpc::ClientContext ctx_;
  Read in_;
  std::mutex mu_;
  std::deque<Write> queue_;
  bool writing_ = false;
};

// The baseline: echoes every message on DebugStream.
class Echo final : public grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug> {
 public:
  Echo() { StartRead(&msg_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartWrite(&msg_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartRead(&msg_);
  }
  void OnDone() override { delete this; }

 private:
  ::driver::Debug msg_;
};

class EchoService final : public ::driver::DriverService::CallbackService {
  grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* DebugStream(grpc::CallbackServerContext*) override {
    return new Echo();
  }
};

void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: driver_bench_client <address> <project> <first> <count> [echo]\n";
    return 2;
  }
  // As the service's main does: the packaged gRPC runtime's lock-order checker off.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  RaiseFileLimit();
  const std::string address = argv[1], project = argv[2];
  const int first = std::atoi(argv[3]), count = std::atoi(argv[4]);
  const bool echo = argc > 5 && std::string(argv[5]) == "echo";

  EchoService echoService;
  std::unique_ptr<grpc::Server> echoServer;
  if (echo) {
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&echoService);
    echoServer = b.BuildAndStart();
    std::cout << "echo " << port << std::endl;
  }

  // Each driver is a process of its own in the field, so they are opened side by side: one
  // thread opening 10 000 connections in turn would measure this process, not the service.
  struct Opened {
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    std::vector<std::unique_ptr<Stub>> stubs;
    std::vector<std::shared_ptr<void>> streams;
  };
  const int openers = std::max(1, std::min(8, count / 64));
  std::vector<Opened> opened(static_cast<std::size_t>(openers));
  auto open = [&](int part) {
    auto& o = opened[static_cast<std::size_t>(part)];
    for (int i = first + part; i < first + count; i += openers) {
      grpc::ChannelArguments args;
      args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection per driver, as separate processes have
      auto ch = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
      auto stub = ::driver::DriverService::NewStub(ch);
      Stub* s = stub.get();
      const std::string id = DriverId(i);
      using namespace ::driver;
      o.streams.push_back(std::make_shared<DriverStream<SchemaResult, SchemaRequest>>(
          project, id, [s](auto* c, auto* r) { s->async()->SchemaStream(c, r); }));
      o.streams.push_back(std::make_shared<DriverStream<StartResult, StartRequest>>(
          project, id, [s](auto* c, auto* r) { s->async()->StartStream(c, r); }));
      o.streams.push_back(std::make_shared<DriverStream<RunResult, RunRequest>>(
          project, id, [s](auto* c, auto* r) { s->async()->RunStream(c, r); }));
      o.streams.push_back(std::make_shared<DriverStream<RunResult, RunRequest>>(
          project, id, [s](auto* c, auto* r) { s->async()->WriteTagStream(c, r); }));
      o.streams.push_back(std::make_shared<DriverStream<BatchRunResult, BatchRunRequest>>(
          project, id, [s](auto* c, auto* r) { s->async()->BatchRunStream(c, r); }));
      o.streams.push_back(std::make_shared<DriverStream<Debug, Debug>>(
          project, id, [s](auto* c, auto* r) { s->async()->DebugStream(c, r); }));
      o.streams.push_back(std::make_shared<DriverStream<HttpProxyResult, HttpProxyRequest>>(
          project, id, [s](auto* c, auto* r) { s->async()->HttpProxyStream(c, r); }));
      o.channels.push_back(std::move(ch));
      o.stubs.push_back(std::move(stub));
    }
  };
  {
    std::vector<std::thread> threads;
    for (int part = 0; part < openers; ++part) threads.emplace_back(open, part);
    for (auto& t : threads) t.join();
  }
  std::cout << "started" << std::endl;
  // Until the benchmark closes the pipe; then leave without tearing 70 000 streams down one by one.
  char c;
  while (std::cin.get(c)) {
  }
  std::fflush(stdout);
  _exit(0);
}

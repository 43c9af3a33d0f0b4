// A protocol driver played by a gRPC client written from the schema: it opens streams with its
// identity in the metadata and answers every request on a stream with a function of the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"
#include "kit/util/ids/encoding.h"

namespace driverrpc_test {

struct Identity {
  std::string project, driver, name, service;
};

// Identity keys as drivers write them; values hex-encoded.
inline void SetIdentity(grpc::ClientContext& c, const Identity& id) {
  c.AddMetadata("projectid", kit::ids::HexEncode(id.project));
  c.AddMetadata("driverid", kit::ids::HexEncode(id.driver));
  c.AddMetadata("drivername", kit::ids::HexEncode(id.name));
  c.AddMetadata("serviceid", kit::ids::HexEncode(id.service));
}

// One open stream: a reader thread answers each request with answer(request), or not at all when
// answer gives "".
template <class Request, class Result>
class PlayedStream {
 public:
  // The bound of the waits below: far above what a sanitizer build on a busy machine takes.
  static constexpr std::chrono::seconds kBound{30};
  using Opener = std::function<std::unique_ptr<grpc::ClientReaderWriter<Result, Request>>(grpc::ClientContext*)>;
  using Answerer = std::function<std::string(const Request&)>;

  // A paused stream reads nothing until Resume (a driver whose connection is alive but which
  // does not keep up).
  PlayedStream(const Identity& id, const Opener& open, Answerer answer, bool paused = false)
      : answer_(std::move(answer)), paused_(paused) {
    SetIdentity(ctx_, id);
    rw_ = open(&ctx_);
    reader_ = std::thread([this] { Loop(); });
  }
  ~PlayedStream() {
    Resume();
    ctx_.TryCancel();
    reader_.join();
  }

  // The driver closes its side; the status the service ends the stream with.
  grpc::Status Close() {
    {
      std::lock_guard w(write_mu_);
      rw_->WritesDone();
    }
    return WaitEnd();
  }
  // The status the service ended the stream with (waits for it, within kBound).
  grpc::Status WaitEnd() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kBound, [&] { return ended_; });
    if (!ended_) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the stream did not end");
    return status_;
  }
  void Resume() {
    {
      std::lock_guard lk(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  std::vector<Request> Received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  // Whether n requests arrived within kBound.
  bool WaitReceived(size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return received_.size() >= n; });
  }

 private:
  void Loop() {
    Request req;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !paused_; });
      }
      if (!rw_->Read(&req)) break;
      {
        std::lock_guard lk(mu_);
        received_.push_back(req);
      }
      cv_.notify_all();
      std::string doc = answer_ ? answer_(req) : std::string();
      if (doc.empty()) continue;
      Result res;
      res.set_request(req.request());
      if constexpr (requires { res.set_message(doc); }) {
        res.set_message(doc);
      } else {
        res.set_data(doc);
      }
      std::lock_guard w(write_mu_);
      rw_->Write(res);
    }
    auto st = rw_->Finish();
    std::lock_guard lk(mu_);
    status_ = st;
    ended_ = true;
    cv_.notify_all();
  }

  Answerer answer_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<Result, Request>> rw_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> received_;
  bool ended_ = false;
  bool paused_ = false;
  grpc::Status status_;
  std::thread reader_;
};

using StartPlayed = PlayedStream<::driver::StartRequest, ::driver::StartResult>;
using RunPlayed = PlayedStream<::driver::RunRequest, ::driver::RunResult>;
using ProxyPlayed = PlayedStream<::driver::HttpProxyRequest, ::driver::HttpProxyResult>;

// Opening each kind on a stub.
inline StartPlayed::Opener StartOn(::driver::DriverService::Stub& s) {
  return [&s](grpc::ClientContext* c) { return s.StartStream(c); };
}
inline RunPlayed::Opener RunOn(::driver::DriverService::Stub& s) {
  return [&s](grpc::ClientContext* c) { return s.RunStream(c); };
}
inline ProxyPlayed::Opener ProxyOn(::driver::DriverService::Stub& s) {
  return [&s](grpc::ClientContext* c) { return s.HttpProxyStream(c); };
}

}  // namespace driverrpc_test

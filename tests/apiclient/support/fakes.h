// Platform services played in the tests: each records the calls it got (metadata, deadline) and
// answers what the test sets.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "core/core.grpc.pb.h"
#include "spm/spm.grpc.pb.h"
#include "support.h"

namespace apitest {

struct Call {
  std::string method;
  StringMap metadata;
  std::chrono::system_clock::time_point deadline;
};

class CallLog {
 public:
  void Add(const grpc::ServerContext* ctx, std::string method) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(method), MetadataOf(ctx), ctx->deadline()});
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// spm.SettingService: Query answers with the server's tag in result.
class FakeSetting : public ::spm::SettingService::Service, public CallLog {
 public:
  explicit FakeSetting(std::string tag) : tag_(std::move(tag)) {}
  grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest*, ::api::Response* resp) override {
    Add(ctx, "/spm.SettingService/Query");
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    resp->set_status(true);
    resp->set_result(tag_);
    return grpc::Status::OK;
  }
  std::chrono::milliseconds delay_{0};

 private:
  std::string tag_;
};

// A token service answer: status and the JSON of the token.
using TokenAnswer = std::function<grpc::Status(const ::api::TokenRequest&, ::api::Response*)>;

inline TokenAnswer IssueTokens(std::string prefix, int64_t expires_at) {
  auto n = std::make_shared<std::atomic<int>>(0);
  return [prefix, expires_at, n](const ::api::TokenRequest&, ::api::Response* resp) {
    int i = ++*n;
    resp->set_status(true);
    resp->set_result(R"({"tokenType":"service","expiresAt":)" + std::to_string(expires_at) + R"(,"accessToken":")" +
                     prefix + std::to_string(i) + R"("})");
    return grpc::Status::OK;
  };
}

// spm.UserService: the tenant token service.
class FakeSpmUser : public ::spm::UserService::Service, public CallLog {
 public:
  grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::TokenRequest* req, ::api::Response* resp) override {
    Add(ctx, "/spm.UserService/GetToken");
    std::lock_guard lock(mu_);
    last_ak_ = req->ak();
    last_sk_ = req->sk();
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    return answer_(*req, resp);
  }
  TokenAnswer answer_ = IssueTokens("tenant-", 4102444800);  // 2100-01-01
  std::chrono::milliseconds delay_{0};
  std::mutex mu_;
  std::string last_ak_, last_sk_;
};

// core.AppService: the project token service, and Get as an ordinary call that may refuse tokens.
class FakeApp : public ::core::AppService::Service, public CallLog {
 public:
  grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::TokenRequest* req, ::api::Response* resp) override {
    Add(ctx, "/core.AppService/GetToken");
    return answer_(*req, resp);
  }
  grpc::Status Get(grpc::ServerContext* ctx, const ::api::GetOrDeleteRequest*, ::api::Response* resp) override {
    Add(ctx, "/core.AppService/Get");
    auto md = MetadataOf(ctx);
    std::string token = md.count("authorization") ? md["authorization"] : "";
    if (!refuse_.empty() && token == refuse_) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "令牌失效");
    resp->set_status(true);
    resp->set_result(token);
    return grpc::Status::OK;
  }
  TokenAnswer answer_ = IssueTokens("project-", 4102444800);
  std::string refuse_;  // a token Get refuses
};

// Settings of a facade or sub-client test with a key pair of the given token type.
inline kit::config::API KeyPair(const std::string& type, uint64_t timeout = 5) {
  auto cfg = Settings(timeout);
  cfg.Type = type;
  cfg.AK = "ak-1";
  cfg.SK = "sk-secret-1";
  cfg.ProjectId = "p9";
  return cfg;
}

}  // namespace apitest

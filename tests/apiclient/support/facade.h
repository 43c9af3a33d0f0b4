// A platform for the facade tests: the core service played by one in-process server (the token
// service and the user, log, table-schema and table-record services, plus an HTTP side) registered
// under a registry prefix of the test's own, and a facade built by NewClient over it.
//
// Every call the played services get is recorded (method, metadata, a copy of the request) and
// answered by `answer`, which a test may replace.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "platform.h"

namespace apitest {

struct SeenCall {
  std::string method;
  StringMap metadata;
  std::shared_ptr<google::protobuf::Message> request;

  template <class M>
  const M& Request() const {
    return dynamic_cast<const M&>(*request);
  }
};

using Answer = std::function<grpc::Status(const std::string& method, grpc::ServerContext*, ::api::Response*)>;

// An answer with status true and the given result.
inline Answer Succeed(std::string result = "{}") {
  return [result](const std::string&, grpc::ServerContext*, ::api::Response* resp) {
    resp->set_status(true);
    resp->set_result(result);
    return grpc::Status::OK;
  };
}

class Recorder {
 public:
  grpc::Status Handle(grpc::ServerContext* ctx, std::string method, const google::protobuf::Message& req,
                      ::api::Response* resp) {
    Answer a;
    {
      std::lock_guard lock(mu_);
      std::shared_ptr<google::protobuf::Message> copy(req.New());
      copy->CopyFrom(req);
      calls_.push_back({method, MetadataOf(ctx), std::move(copy)});
      a = answer_;
    }
    return a(method, ctx, resp);
  }
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<SeenCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The last call; fails the test when there was none.
  SeenCall Last() const {
    std::lock_guard lock(mu_);
    if (calls_.empty()) {
      ADD_FAILURE() << "no call reached the service";
      return {};
    }
    return calls_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<SeenCall> calls_;
  Answer answer_ = Succeed();
};

#define APITEST_RPC(Svc, Rpc, Req)                                                                 \
  grpc::Status Rpc(grpc::ServerContext* c, const Req* q, ::api::Response* r) override {             \
    return rec_.Handle(c, "/core." #Svc "/" #Rpc, *q, r);                                          \
  }

class FakeCoreUser : public ::core::UserService::Service {
 public:
  explicit FakeCoreUser(Recorder& rec) : rec_(rec) {}
  APITEST_RPC(UserService, Query, ::api::QueryRequest)
  APITEST_RPC(UserService, Get, ::api::GetOrDeleteRequest)
  APITEST_RPC(UserService, Delete, ::api::GetOrDeleteRequest)
  APITEST_RPC(UserService, Update, ::api::UpdateRequest)
  APITEST_RPC(UserService, Replace, ::api::UpdateRequest)
  APITEST_RPC(UserService, Create, ::api::CreateRequest)
  APITEST_RPC(UserService, GetCurrentUserInfo, ::core::LoginUserRequest)

 private:
  Recorder& rec_;
};

class FakeCoreLog : public ::core::LogService::Service {
 public:
  explicit FakeCoreLog(Recorder& rec) : rec_(rec) {}
  APITEST_RPC(LogService, Create, ::api::CreateRequest)

 private:
  Recorder& rec_;
};

class FakeCoreTableSchema : public ::core::TableSchemaService::Service {
 public:
  explicit FakeCoreTableSchema(Recorder& rec) : rec_(rec) {}
  APITEST_RPC(TableSchemaService, Query, ::api::QueryRequest)
  APITEST_RPC(TableSchemaService, QueryDeviceByDriverAndGroup, ::core::GetDeviceRequest)
  APITEST_RPC(TableSchemaService, QueryEmulator, ::api::QueryRequest)
  APITEST_RPC(TableSchemaService, Get, ::api::GetOrDeleteRequest)
  APITEST_RPC(TableSchemaService, Delete, ::api::GetOrDeleteRequest)
  APITEST_RPC(TableSchemaService, Update, ::api::UpdateRequest)
  APITEST_RPC(TableSchemaService, Replace, ::api::UpdateRequest)
  APITEST_RPC(TableSchemaService, Create, ::api::CreateRequest)
  APITEST_RPC(TableSchemaService, StatsQuery, ::api::QueryRequest)

 private:
  Recorder& rec_;
};

class FakeCoreTableRecord : public ::core::TableRecordService::Service {
 public:
  explicit FakeCoreTableRecord(Recorder& rec) : rec_(rec) {}
  APITEST_RPC(TableRecordService, Query, ::api::QueryRequest)
  APITEST_RPC(TableRecordService, Get, ::api::GetOrDeleteRequest)
  APITEST_RPC(TableRecordService, Delete, ::api::GetOrDeleteRequest)
  APITEST_RPC(TableRecordService, Update, ::api::UpdateRequest)
  APITEST_RPC(TableRecordService, Replace, ::api::UpdateRequest)
  APITEST_RPC(TableRecordService, Create, ::api::CreateRequest)

 private:
  Recorder& rec_;
};

#undef APITEST_RPC

// NewClient's options for a test: a registry prefix, an empty settings store and environment,
// so nothing of the process leaks in.
inline apiclient::NewClientOptions IsolatedOptions(const std::string& registryPrefix) {
  apiclient::NewClientOptions o;
  o.registryPrefix = registryPrefix;
  o.environment = kit::config::Environment{};
  static const nlohmann::json kEmptyStore = nlohmann::json::object();
  o.store = &kEmptyStore;
  return o;
}

struct FacadePlatform {
  // cfg.EtcdConfig is set to a key of the test's own when empty, so no shared document applies.
  explicit FacadePlatform(kit::config::API cfg = KeyPair("project")) {
    coreIn = std::make_unique<Instance>("core", std::vector<std::string>{server.Endpoint(), http.Endpoint()},
                                        StringMap{}, "", prefix);
    if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = prefix + "/config.json";
    facade = apiclient::NewClient(Etcd(), cfg, IsolatedOptions(prefix));
  }
  ~FacadePlatform() {
    if (facade.cleanup) facade.cleanup();
  }
  apiclient::Client& client() { return *facade.client; }

  std::string prefix = "/" + UniqueName("facade");
  Recorder rec;
  FakeApp app;
  FakeCoreUser user{rec};
  FakeCoreLog log{rec};
  FakeCoreTableSchema schema{rec};
  FakeCoreTableRecord record{rec};
  GrpcServer server{{&app, &user, &log, &schema, &record}};
  std::function<std::string(const SeenRequest&)> httpAnswer = [](const SeenRequest&) { return HttpAnswer(200, "{}"); };
  HttpServer http{[this](const SeenRequest& r) { return httpAnswer(r); }};
  std::unique_ptr<Instance> coreIn;
  apiclient::NewClientResult facade;
};

}  // namespace apitest

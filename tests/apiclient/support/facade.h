// A platform for the facade tests: every platform service the facade calls (core with its token
// service, spm, driver, flow-engine, live, flow, warning, report, data-service) played by one
// in-process server, core and spm with an HTTP side, registered under a registry prefix of the
// test's own, and a facade built by NewClient over it.
//
// Every call the played services get is recorded (method, metadata, a copy of the request) and
// answered by `answer`, which a test may replace.
#pragma once

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "apiclient/client.h"
#include "apiclient/errors/errors.h"
#include "core/core.grpc.pb.h"
#include "dataService/ds.grpc.pb.h"
#include "driver/driver.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "live/live.grpc.pb.h"
#include "report/report.grpc.pb.h"
#include "fakes.h"
#include "spm/spm.grpc.pb.h"
#include "warning/warning.grpc.pb.h"

namespace apitest {

struct SeenCall {
  std::string method;
  StringMap metadata;
  std::shared_ptr<google::protobuf::Message> request;
  size_t authorizations = 0;  // how many authorization values the call carried
  std::chrono::system_clock::time_point deadline;  // the call's deadline as the server saw it
  std::chrono::system_clock::time_point arrived;   // when the server took the call

  // The time its caller had left when it arrived.
  std::chrono::system_clock::duration Left() const { return deadline - arrived; }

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

inline size_t AuthorizationsOf(const grpc::ServerContext* ctx) {
  return ctx->client_metadata().count("authorization");
}

class Recorder {
 public:
  grpc::Status Handle(grpc::ServerContext* ctx, std::string method, const google::protobuf::Message& req,
                      ::api::Response* resp) {
    Record(ctx, method, req);
    Answer a;
    {
      std::lock_guard lock(mu_);
      a = answer_;
    }
    return a(method, ctx, resp);
  }
  void Record(grpc::ServerContext* ctx, std::string method, const google::protobuf::Message& req) {
    std::lock_guard lock(mu_);
    std::shared_ptr<google::protobuf::Message> copy(req.New());
    copy->CopyFrom(req);
    calls_.push_back({std::move(method), MetadataOf(ctx), std::move(copy), AuthorizationsOf(ctx), ctx->deadline(),
                      std::chrono::system_clock::now()});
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

#define APITEST_RPC(Pkg, Svc, Rpc, Req)                                                            \
  grpc::Status Rpc(grpc::ServerContext* c, const Req* q, ::api::Response* r) override {             \
    return rec_.Handle(c, "/" #Pkg "." #Svc "/" #Rpc, *q, r);                                       \
  }
#define APITEST_FAKE(Name, Pkg, Svc, ...)                 \
  class Name : public ::Pkg::Svc::Service {                \
   public:                                                 \
    explicit Name(Recorder& rec) : rec_(rec) {}            \
    __VA_ARGS__                                            \
   private:                                                \
    Recorder& rec_;                                        \
  };

// The common api messages.
#define APITEST_QUERY(Pkg, Svc, Rpc) APITEST_RPC(Pkg, Svc, Rpc, ::api::QueryRequest)
#define APITEST_ID(Pkg, Svc, Rpc) APITEST_RPC(Pkg, Svc, Rpc, ::api::GetOrDeleteRequest)
#define APITEST_UPDATE(Pkg, Svc, Rpc) APITEST_RPC(Pkg, Svc, Rpc, ::api::UpdateRequest)
#define APITEST_CREATE(Pkg, Svc, Rpc) APITEST_RPC(Pkg, Svc, Rpc, ::api::CreateRequest)
#define APITEST_CRUD(Pkg, Svc)                                                                     \
  APITEST_QUERY(Pkg, Svc, Query)                                                                   \
  APITEST_ID(Pkg, Svc, Get) APITEST_ID(Pkg, Svc, Delete) APITEST_UPDATE(Pkg, Svc, Update)          \
      APITEST_UPDATE(Pkg, Svc, Replace) APITEST_CREATE(Pkg, Svc, Create)

APITEST_FAKE(FakeCoreUser, core, UserService, APITEST_CRUD(core, UserService)
                 APITEST_RPC(core, UserService, GetCurrentUserInfo, ::core::LoginUserRequest))
APITEST_FAKE(FakeCoreLog, core, LogService, APITEST_CREATE(core, LogService, Create)
                 APITEST_ID(core, LogService, Get) APITEST_QUERY(core, LogService, Query))
APITEST_FAKE(FakeCoreTableSchema, core, TableSchemaService, APITEST_CRUD(core, TableSchemaService)
                 APITEST_RPC(core, TableSchemaService, QueryDeviceByDriverAndGroup, ::core::GetDeviceRequest)
                     APITEST_QUERY(core, TableSchemaService, QueryEmulator)
                         APITEST_QUERY(core, TableSchemaService, StatsQuery)
                             APITEST_ID(core, TableSchemaService, FindCommandByID))
APITEST_FAKE(FakeCoreTableRecord, core, TableRecordService, APITEST_CRUD(core, TableRecordService))
APITEST_FAKE(FakeCoreTableData, core, TableDataService,
             APITEST_RPC(core, TableDataService, Query, ::core::QueryDataRequest)
                 APITEST_RPC(core, TableDataService, QueryByTableId, ::core::QueryDataRequest)
                     APITEST_RPC(core, TableDataService, Get, ::core::GetOrDeleteDataRequest)
                         APITEST_RPC(core, TableDataService, Delete, ::core::GetOrDeleteDataRequest)
                             APITEST_RPC(core, TableDataService, DeleteMany, ::core::QueryDataRequest)
                                 APITEST_RPC(core, TableDataService, Update, ::core::UpdateDataRequest)
                                     APITEST_RPC(core, TableDataService, Replace, ::core::UpdateDataRequest)
                                         APITEST_RPC(core, TableDataService, Create, ::core::CreateDataRequest)
                                             APITEST_RPC(core, TableDataService, CreateMany, ::core::CreateDataRequest)
                                                 APITEST_CREATE(core, TableDataService, FindTableDataDeptByDeptIDs)
                                                     APITEST_RPC(core, TableDataService, UpdateMany,
                                                                 ::core::MultiUpdateDataRequest)
                                                         APITEST_RPC(core, TableDataService, GetWarningFilterIDs,
                                                                     ::api::EmptyRequest)
                                                             APITEST_RPC(core, TableDataService, FindTagByID,
                                                                         ::core::GetOrDeleteDataRequest)
                                                                 APITEST_RPC(core, TableDataService, FindCommandByID,
                                                                             ::core::GetOrDeleteDataRequest))
APITEST_FAKE(FakeCoreMessage, core, MessageService, APITEST_CREATE(core, MessageService, Create)
                 APITEST_QUERY(core, MessageService, Query))
APITEST_FAKE(FakeCoreDataQuery, core, DataQueryService, APITEST_CREATE(core, DataQueryService, PostLatest)
                 APITEST_QUERY(core, DataQueryService, GetQuery) APITEST_CREATE(core, DataQueryService, PostQuery))
APITEST_FAKE(FakeCoreRole, core, RoleService, APITEST_QUERY(core, RoleService, Query)
                 APITEST_ID(core, RoleService, Get)
                     APITEST_RPC(core, RoleService, AdminRoleCheck, ::api::EmptyRequest))
APITEST_FAKE(FakeCoreCatalog, core, CatalogService, APITEST_QUERY(core, CatalogService, Query)
                 APITEST_ID(core, CatalogService, Get))
APITEST_FAKE(FakeCoreDept, core, DeptService, APITEST_QUERY(core, DeptService, Query) APITEST_ID(core, DeptService, Get))
APITEST_FAKE(FakeCoreSetting, core, SettingService, APITEST_QUERY(core, SettingService, Query))
APITEST_FAKE(FakeCoreSystemVariable, core, SystemVariableService, APITEST_CRUD(core, SystemVariableService))
APITEST_FAKE(FakeCoreTaskManager, core, TaskManagerService, APITEST_CRUD(core, TaskManagerService))
APITEST_FAKE(FakeReport, report, ReportService, APITEST_CRUD(report, ReportService)
                 APITEST_CREATE(report, ReportService, BatchCreate))
APITEST_FAKE(FakeReportCopy, report, ReportCopyService, APITEST_QUERY(report, ReportCopyService, Query)
                 APITEST_CREATE(report, ReportCopyService, BatchCreate) APITEST_UPDATE(report, ReportCopyService, Update)
                     APITEST_ID(report, ReportCopyService, Delete) APITEST_UPDATE(report, ReportCopyService, Replace))
#define APITEST_DATA_RECORDS(Svc)                                                                   \
  APITEST_QUERY(dataService, Svc, Query)                                                           \
  APITEST_CREATE(dataService, Svc, CreateMany) APITEST_UPDATE(dataService, Svc, Replace)           \
      APITEST_UPDATE(dataService, Svc, Update) APITEST_ID(dataService, Svc, Delete)                \
          APITEST_QUERY(dataService, Svc, DeleteMany)
APITEST_FAKE(FakeDataGroup, dataService, DataGroupService, APITEST_DATA_RECORDS(DataGroupService))
APITEST_FAKE(FakeDataInterface, dataService, DataInterfaceService, APITEST_DATA_RECORDS(DataInterfaceService))
#undef APITEST_DATA_RECORDS
APITEST_FAKE(FakeDriver, driver, DriverService, APITEST_CREATE(driver, DriverService, BatchCommand)
                 APITEST_UPDATE(driver, DriverService, ChangeCommand)
                     APITEST_RPC(driver, DriverService, HttpProxy, ::driver::ClientHttpProxyRequest))
APITEST_FAKE(FakeLive, live, LiveService, APITEST_CREATE(live, LiveService, Create))
APITEST_FAKE(FakeFlowTask, flow, FlowTaskService, APITEST_CRUD(flow, FlowTaskService)
                 APITEST_CREATE(flow, FlowTaskService, BatchCreate))
APITEST_FAKE(FakeFlow, flow, FlowService, APITEST_QUERY(flow, FlowService, Query) APITEST_ID(flow, FlowService, Get)
                 APITEST_UPDATE(flow, FlowService, Update) APITEST_CREATE(flow, FlowService, BatchCreate)
                     APITEST_ID(flow, FlowService, Delete) APITEST_UPDATE(flow, FlowService, Replace))
APITEST_FAKE(FakeFlowTriggerRecord, flow, FlowTriggerRecordService, APITEST_CREATE(flow, FlowTriggerRecordService, Create))
APITEST_FAKE(FakeSpmProject, spm, ProjectService, APITEST_CRUD(spm, ProjectService))
APITEST_FAKE(FakeSpmSetting, spm, SettingService, APITEST_QUERY(spm, SettingService, Query))
APITEST_FAKE(FakeWarn, warning, WarnService, APITEST_RPC(warning, WarnService, Query, ::warning::QueryWarningRequest)
                 APITEST_RPC(warning, WarnService, Get, ::warning::GetOrDeleteWarningRequest)
                     APITEST_CREATE(warning, WarnService, Create) APITEST_CREATE(warning, WarnService, BatchCreate))
APITEST_FAKE(FakeRule, warning, RuleService, APITEST_QUERY(warning, RuleService, Query)
                 APITEST_CREATE(warning, RuleService, BatchCreate) APITEST_UPDATE(warning, RuleService, Update)
                     APITEST_ID(warning, RuleService, Delete) APITEST_UPDATE(warning, RuleService, Replace))

// The core app service: the token service of the fakes, with its records recorded as the others.
class FakeCoreApp : public FakeApp {
 public:
  explicit FakeCoreApp(Recorder& rec) : rec_(rec) {}
  APITEST_QUERY(core, AppService, Query)
  APITEST_ID(core, AppService, Get)

 private:
  Recorder& rec_;
};

// The core backup service: its unary calls as the others; an upload is read to its end and kept,
// a download answered with the chunks and the status a test sets.
class FakeCoreBackup : public ::core::BackupService::Service {
 public:
  explicit FakeCoreBackup(Recorder& rec) : rec_(rec) {}
  APITEST_QUERY(core, BackupService, Query)
  APITEST_ID(core, BackupService, Get)
  APITEST_ID(core, BackupService, Delete)
  APITEST_UPDATE(core, BackupService, Update)
  APITEST_QUERY(core, BackupService, Import)
  APITEST_QUERY(core, BackupService, Export)

  struct Upload {
    StringMap metadata;
    std::vector<std::string> chunks;
    bool cancelled = false;  // the client gave the upload up instead of ending it
  };
  grpc::Status Upload(grpc::ServerContext* c, grpc::ServerReader<::core::UploadFileRequest>* r,
                      ::api::Response* resp) override {
    struct Upload u;
    u.metadata = MetadataOf(c);
    ::core::UploadFileRequest chunk;
    while (r->Read(&chunk)) u.chunks.push_back(chunk.data());
    u.cancelled = c->IsCancelled();
    std::lock_guard lock(mu_);
    uploads_.push_back(std::move(u));
    resp->set_status(false);  // the upload's answer is not looked at
    return uploadStatus_;
  }
  grpc::Status Download(grpc::ServerContext* c, const ::api::GetOrDeleteRequest* q,
                        grpc::ServerWriter<::core::DownloadFileResponse>* w) override {
    rec_.Record(c, "/core.BackupService/Download", *q);
    std::vector<std::string> chunks;
    grpc::Status status;
    {
      std::lock_guard lock(mu_);
      chunks = downloadChunks_;
      status = downloadStatus_;
    }
    for (const auto& data : chunks) {
      ::core::DownloadFileResponse chunk;
      chunk.set_data(data);
      if (!w->Write(chunk)) break;
    }
    return status;
  }

  std::vector<struct Upload> Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  void SetUploadStatus(grpc::Status st) {
    std::lock_guard lock(mu_);
    uploadStatus_ = std::move(st);
  }
  void SetDownload(std::vector<std::string> chunks, grpc::Status st = grpc::Status::OK) {
    std::lock_guard lock(mu_);
    downloadChunks_ = std::move(chunks);
    downloadStatus_ = std::move(st);
  }

 private:
  Recorder& rec_;
  mutable std::mutex mu_;
  std::vector<struct Upload> uploads_;
  grpc::Status uploadStatus_ = grpc::Status::OK;
  std::vector<std::string> downloadChunks_;
  grpc::Status downloadStatus_ = grpc::Status::OK;
};

// The data service's proxy: the recorded answer's fields, with the HTTP status and headers a
// test sets.
class FakeDataProxy : public ::dataService::DataService::Service {
 public:
  explicit FakeDataProxy(Recorder& rec) : rec_(rec) {}
  grpc::Status Proxy(grpc::ServerContext* c, const ::dataService::Request* q, ::dataService::ProxyResponse* r) override {
    ::api::Response base;
    grpc::Status st = rec_.Handle(c, "/dataService.DataService/Proxy", *q, &base);
    r->set_status(base.status());
    r->set_code(base.code());
    r->set_info(base.info());
    r->set_detail(base.detail());
    r->set_result(base.result());
    r->set_count(base.count());
    std::lock_guard lock(mu_);
    r->set_http_code(httpCode_);
    r->set_headers(headers_);
    return st;
  }
  void SetHttp(int32_t code, std::string headers) {
    std::lock_guard lock(mu_);
    httpCode_ = code;
    headers_ = std::move(headers);
  }

 private:
  Recorder& rec_;
  std::mutex mu_;
  int32_t httpCode_ = 200;
  std::string headers_;
};

// The flow engine answers with messages of its own: a job id for Run, nothing for the others.
class FakeEngine : public ::engine::EngineService::Service {
 public:
  explicit FakeEngine(Recorder& rec) : rec_(rec) {}
  void SetAnswer(grpc::Status status, std::string job) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    job_ = std::move(job);
  }
  grpc::Status Run(grpc::ServerContext* c, const ::engine::RunRequest* q, ::engine::RunResponse* r) override {
    rec_.Record(c, "/engine.EngineService/Run", *q);
    std::lock_guard lock(mu_);
    r->set_job(job_);
    return status_;
  }
  grpc::Status Resume(grpc::ServerContext* c, const ::engine::ResumeRequest* q, google::protobuf::Empty*) override {
    rec_.Record(c, "/engine.EngineService/Resume", *q);
    std::lock_guard lock(mu_);
    return status_;
  }
  grpc::Status Fail(grpc::ServerContext* c, const ::engine::FailRequest* q, google::protobuf::Empty*) override {
    rec_.Record(c, "/engine.EngineService/Fail", *q);
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  Recorder& rec_;
  std::mutex mu_;
  grpc::Status status_ = grpc::Status::OK;
  std::string job_ = "job-1";
};

#undef APITEST_CRUD
#undef APITEST_CREATE
#undef APITEST_UPDATE
#undef APITEST_ID
#undef APITEST_QUERY
#undef APITEST_FAKE
#undef APITEST_RPC

// Runs f, which must throw a ResponseError; returns it.
template <class F>
kit::errors::ResponseError Failure(F&& f) {
  try {
    f();
  } catch (const kit::errors::ResponseError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a ResponseError: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no failure";
  return {};
}

// Runs f, which must throw a plain error (not a ResponseError); returns its text.
template <class F>
std::string PlainFailure(F&& f) {
  try {
    f();
  } catch (const kit::errors::ResponseError& e) {
    ADD_FAILURE() << "a ResponseError: " << e.what();
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no failure";
  return {};
}

// Only Message set.
inline void ExpectPlain(const kit::errors::ResponseError& e, const std::string& message) {
  EXPECT_EQ(e.Message(), message);
  EXPECT_EQ(e.Code(), 0);
  EXPECT_EQ(e.StatusCode(), 0);
  EXPECT_FALSE(e.Cause());
}

// One operation of a family table: the method it must call, how to run it, what its request must
// hold, the form of a failed answer, the project metadata it must send (none when absent), and
// whether it decodes the answer's result into the test's value (else the value stays null).
struct OpCase {
  const char* method;
  std::function<void()> run;
  std::function<void(const SeenCall&)> check;
  apiclient::call::FailForm form;
  std::optional<std::string> project = "p1";
  bool decodes = true;
};

// The request checks most operation tables share: a query with its text, the id "id-7", an update
// of "id-7" with a data text, a create with a data text.
struct RequestChecks {
  std::function<void(const SeenCall&)> query, id, update, create;
};
inline RequestChecks CommonChecks(std::string queryText, std::string dataText) {
  RequestChecks c;
  c.query = [queryText](const SeenCall& s) { EXPECT_EQ(s.Request<::api::QueryRequest>().query(), queryText); };
  c.id = [](const SeenCall& s) { EXPECT_EQ(s.Request<::api::GetOrDeleteRequest>().id(), "id-7"); };
  c.update = [dataText](const SeenCall& s) {
    EXPECT_EQ(s.Request<::api::UpdateRequest>().id(), "id-7");
    EXPECT_EQ(s.Request<::api::UpdateRequest>().data(), dataText);
  };
  c.create = [dataText](const SeenCall& s) { EXPECT_EQ(s.Request<::api::CreateRequest>().data(), dataText); };
  return c;
}

inline constexpr int kFailCode = 130010028;

// Runs every case twice against p's services: answered with success (result {"from":method},
// which must land in out), then with a failed answer, which must come in the case's form.
template <class Platform>
void RunOperations(Platform& p, nlohmann::json& out, const std::vector<OpCase>& cases) {
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    p.rec.SetAnswer(Succeed(std::string(R"({"from":")") + k.method + "\"}"));
    out = nullptr;
    k.run();
    auto seen = p.rec.Last();
    EXPECT_EQ(seen.method, k.method);
    if (k.project) {
      EXPECT_EQ(seen.metadata["x-request-project"], *k.project);
    } else {
      EXPECT_EQ(seen.metadata.count("x-request-project"), 0u);
    }
    EXPECT_EQ(seen.metadata["authorization"].rfind("project-", 0), 0u) << "the service's own token";
    if (seen.request && k.check) k.check(seen);
    if (k.decodes) {
      EXPECT_EQ(out, nlohmann::json({{"from", k.method}})) << "the answer's result decoded";
    } else {
      EXPECT_TRUE(out.is_null()) << "nothing decoded";
    }

    p.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* r) {
      r->set_status(false);
      r->set_code(kFailCode);
      r->set_info("信息 %s");
      r->set_detail("细节");
      r->set_result("{}");
      return grpc::Status::OK;
    });
    auto e = Failure(k.run);
    EXPECT_EQ(std::string(e.what()), "响应不成功, 细节");
    if (k.form == apiclient::call::FailForm::kCode) {
      EXPECT_EQ(e.StatusCode(), 400);
      EXPECT_EQ(e.Code(), kFailCode);
      EXPECT_EQ(e.Message(), "响应不成功, 细节");
      EXPECT_FALSE(e.Cause());
    } else {
      EXPECT_EQ(e.StatusCode(), 0);
      EXPECT_EQ(e.Code(), 0);
      EXPECT_EQ(e.Message(), "信息 %s");
      auto cause = kit::errors::UnWrapResponse(e.Cause());
      ASSERT_TRUE(cause);
      ExpectPlain(*cause, "响应不成功, 细节");
    }
  }
}

// Each case fails with its message, as a plain failure; nothing reaches any service.
template <class Platform>
void ExpectChecks(Platform& p, const std::vector<std::pair<std::string, std::function<void()>>>& cases) {
  for (const auto& [message, run] : cases) {
    SCOPED_TRACE(message);
    ExpectPlain(Failure(run), message);
  }
  EXPECT_TRUE(p.rec.Calls().empty());
}

inline constexpr auto kInfo = apiclient::call::FailForm::kInfo;
inline constexpr auto kCode = apiclient::call::FailForm::kCode;
// A value that JSON cannot hold.
inline const nlohmann::json kNaN = std::numeric_limits<double>::quiet_NaN();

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

// A facade whose etcd client is closed right after construction: no connection's registry watch
// can be set up, so every stub fails before anything is sent.
inline apiclient::NewClientResult FacadeWithClosedEtcd() {
  kit::etcd::Config ec;
  ec.Endpoints = {RequiredEnv("TEST_ETCD_ENDPOINTS")};
  ec.DialTimeout = 5;
  auto etcd = kit::etcd::Client::Connect(Bg(), ec);
  auto cfg = KeyPair("project");
  cfg.EtcdConfig = "/" + UniqueName("none") + "/c.json";
  auto f = apiclient::NewClient(etcd, cfg, IsolatedOptions("/" + UniqueName("reg")));
  etcd->Close();
  return f;
}

struct FacadePlatform {
  // cfg.EtcdConfig is set to a key of the test's own when empty, so no shared document applies.
  explicit FacadePlatform(kit::config::API cfg = KeyPair("project")) {
    for (const char* name : {"core", "spm"})
      instances.push_back(std::make_unique<Instance>(
          name, std::vector<std::string>{server.Endpoint(), http.Endpoint()}, StringMap{}, "", prefix));
    for (const char* name : {"driver", "flow-engine", "live", "flow", "warning", "report", "data-service"})
      instances.push_back(
          std::make_unique<Instance>(name, std::vector<std::string>{server.Endpoint()}, StringMap{}, "", prefix));
    if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = prefix + "/config.json";
    facade = apiclient::NewClient(Etcd(), cfg, IsolatedOptions(prefix));
  }
  ~FacadePlatform() {
    if (facade.cleanup) facade.cleanup();
  }
  apiclient::Client& client() { return *facade.client; }

  std::string prefix = "/" + UniqueName("facade");
  Recorder rec;
  FakeCoreApp app{rec};
  FakeCoreUser user{rec};
  FakeCoreLog log{rec};
  FakeCoreTableSchema schema{rec};
  FakeCoreTableRecord record{rec};
  FakeCoreTableData data{rec};
  FakeCoreMessage message{rec};
  FakeCoreDataQuery dataQuery{rec};
  FakeCoreRole role{rec};
  FakeCoreCatalog catalog{rec};
  FakeCoreDept dept{rec};
  FakeCoreSetting setting{rec};
  FakeCoreSystemVariable systemVariable{rec};
  FakeCoreBackup backup{rec};
  FakeCoreTaskManager taskManager{rec};
  FakeReport report{rec};
  FakeReportCopy reportCopy{rec};
  FakeDataGroup dataGroup{rec};
  FakeDataInterface dataInterface{rec};
  FakeDataProxy dataProxy{rec};
  FakeDriver driver{rec};
  FakeEngine engine{rec};
  FakeLive live{rec};
  FakeFlowTask flowTask{rec};
  FakeFlow flow{rec};
  FakeFlowTriggerRecord flowTrigger{rec};
  FakeSpmProject project{rec};
  FakeSpmSetting pmSetting{rec};
  FakeWarn warn{rec};
  FakeRule rule{rec};
  GrpcServer server{{&app, &user, &log, &schema, &record, &data, &message, &dataQuery, &role, &catalog, &dept,
                     &setting, &systemVariable, &backup, &taskManager, &report, &reportCopy, &dataGroup,
                     &dataInterface, &dataProxy, &driver, &engine, &live, &flowTask, &flow, &flowTrigger, &project,
                     &pmSetting, &warn, &rule}};
  std::function<std::string(const SeenRequest&)> httpAnswer = [](const SeenRequest&) { return HttpAnswer(200, "{}"); };
  HttpServer http{[this](const SeenRequest& r) { return httpAnswer(r); }};
  std::vector<std::unique_ptr<Instance>> instances;
  apiclient::NewClientResult facade;
};

// The fixture of the operation tests: a platform, its facade, and a value for results.
class FacadeTest : public ::testing::Test {
 protected:
  FacadePlatform p;
  apiclient::Client& c = p.client();
  nlohmann::json out;
};

}  // namespace apitest

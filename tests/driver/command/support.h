// The command tests' bed: a played platform (command definitions, tables, records, flows,
// operation logs) behind a real API client, the real Redis, instruction records and status
// reports in SQLite, and one driver service whose run and write-tag streams are played in
// process and answer at once with the code the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../registry/support.h"
#include "core/core.grpc.pb.h"
#include "driver/bll/driver.h"
#include "driver/bll/driver_instruct.h"
#include "driver/config/config.h"
#include "engine/engine.grpc.pb.h"
#include "facade.h"
#include "flow/cache/support.h"
#include "flow/interfaces/interfaces.h"
#include "kit/entitys/flow.h"
#include "kit/redisdb/client.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"

namespace commandtest {

using drvsvc::model::StreamKind;
using nlohmann::json;

// One instruction-event flow of table t1 that starts on the status cmdStatus of command "open".
inline json StatusFlow(const std::string& status) {
  kit::entitys::FlowSchema f;
  f.id = "flow-" + status;
  f.type = "指令事件";
  f.settings = {{"table", {{"id", "t1"}}}, {"cmdStatus", status}, {"command", {{{"name", "open"}}, {{"name", "close"}}}}};
  f.status = "published";
  f.publishFlow = std::vector<json>{{{"id", "n1"}}};
  return json::parse(kit::json::Marshal(f));
}

struct Settings {
  bool closeInstruct = false;
  bool closeLogWithService = false;
  // Where the records are stored; none: SQLite below the bed's folder.
  std::optional<kit::config::DBConfig> store = std::nullopt;
  std::uint64_t apiTimeout = 5;  // the API client's bound of each call, in seconds
};

class Bed : public cachetest::Played {
 public:
  using Played::Answer;
  using Played::CallsTo;
  using Played::clock;
  using Played::dac;
  using Played::p;
  using Played::project;
  using Played::Hang;
  using Played::Unanswer;

  explicit Bed(Settings s = {}) : Played(s.apiTimeout) {
    drvsvc::config::C.Service.CloseDriverInstruct = s.closeInstruct;
    drvsvc::config::C.Service.CloseLogWithService = s.closeLogWithService;
    drvsvc::config::C.Service.Timeout = 5;
    Answer("/flow.FlowService/Query", json{StatusFlow("send"), StatusFlow("success"), StatusFlow("fail")}.dump());
    Answer("/core.TableDataService/Get", R"({"id":"d1","name":"D1"})");
    Answer("/core.TableSchemaService/Get", R"({"id":"t1","schema":{}})");
    Answer("/core.LogService/Create", R"({"id":"log-1"})");

    kit::redisdb::Options o;
    o.addrs = cachetest::Split(apitest::RequiredEnv("TEST_REDIS_ADDR"));
    redis = kit::redisdb::NewRedisDB(o, false);
    store = gormdb::NewDB(s.store ? *s.store : gormdb::testing::StoreSettings(gormdb::driver::Dialect::kSQLite, dir));
    recordStore = std::make_shared<drvsvc::model::DriverInstruct>(store.client, p.facade.client);
    reportStore = std::make_shared<drvsvc::model::DriverInstructLog>(store.client);
    instructs = std::make_shared<drvsvc::bll::DriverInstruct>(recordStore, reportStore);
    reports = std::make_shared<drvsvc::bll::DriverInstructLog>(reportStore);
    drv.DriverInstructBll = instructs.get();
    drv.DriverInstructLogBll = reports.get();
    drv.CacheCli = dac.get();
    drv.ApiClient = p.facade.client.get();
    drv.RedisCli = redis.client.get();
    drv.srvIdConfig.Store(project + "_t1", "svc1");
  }
  ~Bed() {
    drvsvc::config::C.Service = {};
    try {
      if (store.client) store.client->DropDB(project);  // a server's namespace of the project
    } catch (...) {
    }
    if (store.cleanup) store.cleanup();
    if (redis.cleanup) redis.cleanup();
  }

  // The command definitions of record d1 of table t1.
  void Definitions(const json& list) { Answer("/core.TableDataService/FindCommandByID", list.dump()); }

  // Connects service svc1 with a run, a write-tag and a batch-run stream; each request is
  // answered (after beforeAnswer, when set) with the next of codes (the last one repeating),
  // result {"ok": n} on 200.
  void ConnectDriver(std::vector<int> codes = {200}) {
    answerCodes = std::move(codes);
    auto answer = [this](auto kind, const auto& req) {
      constexpr StreamKind K = decltype(kind)::value;
      if (beforeAnswer) beforeAnswer();
      const int n = sent++;
      const int code = answerCodes[std::min<size_t>(n, answerCodes.size() - 1)];
      drv.Service.GetServiceById(project, "svc1")->template Table<K>().Result(
          registry_test::Answer<typename drvsvc::model::StreamTraits<K>::Result>(
              req.request(),
              registry_test::Doc(code, code == 200 ? "" : "设备忙", code == 200 ? json{{"ok", n}} : json())));
    };
    run = std::make_shared<registry_test::FakeStream<::driver::RunRequest>>(
        [answer](const ::driver::RunRequest& r) { answer(std::integral_constant<StreamKind, StreamKind::kRun>{}, r); });
    writeTag = std::make_shared<registry_test::FakeStream<::driver::RunRequest>>(
        [answer](const ::driver::RunRequest& r) {
          answer(std::integral_constant<StreamKind, StreamKind::kWriteTag>{}, r);
        });
    batchRun = std::make_shared<registry_test::FakeStream<::driver::BatchRunRequest>>(
        [answer](const ::driver::BatchRunRequest& r) {
          answer(std::integral_constant<StreamKind, StreamKind::kBatchRun>{}, r);
        });
    drv.Service.AddStream<StreamKind::kRun>(registry_test::Meta(project, "svc1"), run);
    drv.Service.AddStream<StreamKind::kWriteTag>(registry_test::Meta(project, "svc1"), writeTag);
    drv.Service.AddStream<StreamKind::kBatchRun>(registry_test::Meta(project, "svc1"), batchRun);
  }

  // The commands the driver received, decoded.
  std::vector<json> Sent(const registry_test::FakeStream<::driver::RunRequest>& s) const {
    std::vector<json> out;
    for (const auto& r : s.Written()) out.push_back(json::parse(r.command()));
    return out;
  }

  // The statuses of the flows started, in order ("send", "success", "fail").
  std::vector<std::string> Triggers() const {
    std::vector<std::string> out;
    for (const auto& c : p.rec.Calls()) {
      if (c.method != "/engine.EngineService/Run") continue;
      const std::string id = json::parse(c.Request<::engine::RunRequest>().element())["id"];
      out.push_back(id.substr(std::string("flow-").size()));
    }
    return out;
  }
  // The operation-log entries written, in order.
  std::vector<json> Logs() const {
    std::vector<json> out;
    for (const auto& c : p.rec.Calls())
      if (c.method == "/core.LogService/Create") out.push_back(json::parse(c.Request<::api::CreateRequest>().data()));
    return out;
  }
  std::vector<drvsvc::entity::DriverInstruct> Records() const {
    gormdb::QueryOption q;
    q.Project = {{"user", 1}, {"table", 1}, {"tableData", 1}, {"command", 1}, {"tag", 1}, {"time", 1}};
    return recordStore->Query(kit::contextx::Context(), project, q).second;
  }
  std::vector<drvsvc::entity::DriverInstructRelation> Relations() const {
    return reportStore->QueryRelations(kit::contextx::Context(), project, {}).second;
  }
  std::vector<drvsvc::entity::DriverInstructLog> Reports() const {
    gormdb::QueryOption q;
    q.Project = {{"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
    q.Sort = {{"time", 1}};
    return reportStore->Query(kit::contextx::Context(), project, q).second;
  }

  kit::redisdb::RedisDB redis;
  gormdb::testing::TempDir dir;
  gormdb::NewDBResult store;
  std::shared_ptr<drvsvc::model::DriverInstruct> recordStore;
  std::shared_ptr<drvsvc::model::DriverInstructLog> reportStore;
  std::shared_ptr<drvsvc::bll::DriverInstruct> instructs;
  std::shared_ptr<drvsvc::bll::DriverInstructLog> reports;
  drvsvc::bll::Driver drv;
  std::vector<int> answerCodes{200};
  std::atomic<int> sent{0};
  std::shared_ptr<registry_test::FakeStream<::driver::RunRequest>> run, writeTag;
  std::shared_ptr<registry_test::FakeStream<::driver::BatchRunRequest>> batchRun;
  // Runs on the driver's side when a request arrives, before it is answered.
  std::function<void()> beforeAnswer;
};

}  // namespace commandtest

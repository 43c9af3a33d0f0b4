// Batch runs on the command tests' bed (played platform, real Redis, records in SQLite, drivers
// played by fake stream handles): the checks before a batch starts, the three types with their
// attempts, and the batch log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/command/support.h"
#include "flow/jsengine/jsengine.h"
#include "kit/sync/executor.h"
#include "kit/sync/timer_engine.h"

namespace batchtest {
namespace {

using namespace std::chrono_literals;
using commandtest::Bed;
using drvsvc::bll::BatchRunConfig;
using drvsvc::model::StreamKind;
using nlohmann::json;
using Ids = std::vector<std::string>;
using Outcomes = drvsvc::bll::BatchRunLog::Outcomes;

// Global gtest environment: its TearDown runs once after every test in the binary, so the script
// engine started by the paramsScript test is shut down only at the very end.
class ScriptEngineEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { jsengine::Shutdown(); }
};
// AddGlobalTestEnvironment takes ownership of the environment; the pointer is kept only so the
// call runs during static initialisation.
[[maybe_unused]] ::testing::Environment* const kScriptEngine =
    ::testing::AddGlobalTestEnvironment(new ScriptEngineEnvironment);

// Cap on the bed executor's worker count; the async test checks that the worker count sampled
// during the run never exceeds it.
constexpr std::size_t kExecutorThreads = 4;
// The one command definition every BatchBed installs; its name matches the "open" command that
// Config sends.
const json kOpen = {{"name", "open"}, {"params", {{"own", 1}}}};
// Outcome and report text when no driver service serves the table; servingService fails with this
// same message.
const std::string kNoService = "未找到运行设备采集的驱动服务";
const std::string kSucceeded = "指令执行成功！";

// Threads of this process now.
int ProcessThreads() {
  // Reads the Linux per-process status file and returns -1 when it cannot be read or has no
  // Threads line.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Table t1 served by svc1, whose driver answers batch and run requests with what the test sets.
class BatchBed : public Bed {
 public:
  using Bed::CallsTo;

  // The bed's own executor and timers are wired into the driver before any batch runs, so tests
  // can stop the executor or read its worker count.
  BatchBed() {
    drv.Executor = executor;
    drv.Timers = timers;
    // Installs kOpen so that the "open" command sent by Config is a known definition.
    Definitions(json::array({kOpen}));
    // The flows of the records' runs are not under test here.
    Unanswer("/flow.FlowService/Query");
  }
  // Stops batch work that may still be running when a test leaves early, so that no task outlives
  // the bed it touches.
  ~BatchBed() {
    executor->Stop();
    timers->Stop();
  }

  // The request message type carried by a stream of kind K.
  template <StreamKind K>
  using Request = typename drvsvc::model::StreamTraits<K>::Request;

  // Service svc1's stream of kind K; its driver answers every request with doc(request).
  template <StreamKind K>
  std::shared_ptr<registry_test::FakeStream<Request<K>>> Connect(std::function<std::string(const Request<K>&)> doc) {
    // Called for each request written to the fake. It posts the answer into svc1's result table
    // for kind K, keyed by req.request(), which is how the waiting sender receives doc(req). The
    // lambda captures this, so the stream must not outlive the bed.
    auto fake = std::make_shared<registry_test::FakeStream<Request<K>>>([this, doc](const Request<K>& req) {
      drv.Service.GetServiceById(project, "svc1")
          ->template Table<K>()
          .Result(registry_test::Answer<typename drvsvc::model::StreamTraits<K>::Result>(req.request(), doc(req)));
    });
    // Registered under svc1 of the bed's project; the returned fake lets tests read the requests
    // in Written().
    drv.Service.AddStream<K>(registry_test::Meta(project, "svc1"), fake);
    return fake;
  }

  std::string BatchRun(const BatchRunConfig& c) {
    return drv.BatchRun(kit::contextx::Context(), "user", "10.0.0.9", "u1", project, c);
  }
  // Waits until the batch's log holds n entries; the log as it then is.
  Outcomes WaitLog(const std::string& id, std::size_t n) {
    // A thousand records, each with its rows in SQLite, can take a minute on a loaded machine.
    auto until = std::chrono::steady_clock::now() + 180s;
    // Polls every 10ms and returns whatever the log holds once it has n entries or 180s have
    // passed, so callers must still check the size themselves.
    Outcomes log;
    while ((log = drv.GetBatchRunLog(kit::contextx::Context(), id)).size() < n &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return log;
  }
  // Entries without a "type" field count as "", so they are never returned for a non-empty type.
  std::vector<json> LogsOf(const std::string& type) const {
    std::vector<json> out;
    for (auto& e : Logs())
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }

  // Four workers, a 30s idle timeout and the name "batch": the same three positional fields that
  // the full-lane test sets by name.
  std::shared_ptr<kit::sync::Executor> executor =
      std::make_shared<kit::sync::Executor>(kit::sync::Executor::Options{kExecutorThreads, 30s, "batch"});
  std::shared_ptr<kit::sync::TimerEngine> timers = std::make_shared<kit::sync::TimerEngine>(1);
};

// Builds a batch on table t1 that runs "open" with params {"a":2}. ids set to nullopt means the
// records must come from Query. The command's own signature differs from the batch's, so tests can
// tell which one a record keeps. retry r gives r+1 attempts; the default 0 gives one attempt.
BatchRunConfig Config(const std::string& type, std::optional<Ids> ids, std::int64_t retry = 0) {
  BatchRunConfig c;
  c.TableId = "t1";
  c.TableDataIds = std::move(ids);
  c.Type = type;
  c.Command.Table = "t1";
  c.Command.TableData = "d1";
  c.Command.Name = "open";
  c.Command.Retry = retry;
  c.Command.Params = json{{"a", 2}};
  c.Command.Signatures = std::vector<drvsvc::entity::ElectronicSignature>{{"cmd-signer", std::nullopt, ""}};
  c.Signatures = std::vector<drvsvc::entity::ElectronicSignature>{{"batch-signer", Ids{"boss"}, "why"}};
  c.Authorizers = Ids{"boss"};
  return c;
}

// The checks before the batch id, in their order; each leaves the batch call's failure entry.
TEST(BatchRun, RefusedBatchesLeaveTheirFailureEntry) {
  // Refused first: a batch without a table fails before the retry check and without any query.
  auto noTable = Config("all", Ids{"A"});
  noTable.TableId.clear();
  auto emptyQuery = Config("all", std::nullopt);
  // An empty id list with an unparsable Query gets the same refusal as a missing query, and the
  // platform is never asked.
  auto badQuery = Config("sync", Ids{});
  badQuery.Query = "{not json";
  // Upper-case "ALL" and "Sync" pass every earlier check and the query itself, and are refused
  // only afterwards with 130010018. So the type check comes last, and only the exact lower-case
  // names start a batch.
  auto query = Config("ALL", std::nullopt);
  query.Query = R"({"filter":{"on":true}})";
  auto sync = query;
  sync.Type = "Sync";
  // Retry -1 is refused with field "retry" before any query is made.
  auto negative = Config("all", Ids{"A"}, -1);
  struct Case {
    std::string name;
    BatchRunConfig config;
    std::optional<json> records;  // the query's answer; none: the query fails
    std::int64_t code;
    std::string field;
    // Whether QueryByTableId must have been called exactly once.
    bool queried;
  };
  // The cases follow the order of the checks. In "query fails" no answer is set, so the query call
  // fails, and code 0 marks that the platform's error must come back as it was.
  const std::vector<Case> cases = {
      {"no table", noTable, json::array(), 130010015, "", false},
      {"negative retry", negative, json::array(), 130010056, "retry", false},
      {"empty query", emptyQuery, json::array(), 130010016, "", false},
      {"bad query", badQuery, json::array(), 130010016, "", false},
      {"query fails", query, std::nullopt, 0, "", true},
      {"query selects nothing", query, json::array(), 130010017, "", true},
      {"ALL after the query ran", query, json::array({{{"id", "A"}}}), 130010018, "", true},
      {"Sync after the query ran", sync, json::array({{{"id", "A"}}}), 130010018, "", true},
  };
  // A fresh bed for each case keeps the logs, records and batch logs of one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchBed b;
    // A driver is connected so that no refusal can come from a missing stream.
    b.Connect<StreamKind::kBatchRun>([](const auto&) { return registry_test::Doc(200, "", nullptr); });
    if (c.records) b.Answer("/core.TableDataService/QueryByTableId", c.records->dump());
    // Failure runs the call and returns the error it throws.
    auto e = apitest::Failure([&] { b.BatchRun(c.config); });
    if (c.code) {
      EXPECT_EQ(e.StatusCode(), 400);
      EXPECT_EQ(e.Code(), c.code) << e.what();
    } else {
      EXPECT_EQ(std::string(e.what()), "响应不成功, 细节") << "the platform's failure unchanged";
    }
    EXPECT_EQ(e.Field(), c.field);
    EXPECT_EQ(b.CallsTo("/core.TableDataService/QueryByTableId"), c.queried ? 1u : 0u);
    // The refused call writes exactly one entry: its own failure entry.
    auto entries = b.Logs();
    ASSERT_EQ(entries.size(), 1u);
    json entry = entries[0];
    EXPECT_EQ(entry["user"]["id"], "u1");
    EXPECT_EQ(entry["table"].value("id", ""), c.config.TableId);
    // After their ids are checked, user and table are removed so the rest can be compared whole.
    // tableData.ids is null when the request named no ids.
    entry.erase("user");
    entry.erase("table");
    EXPECT_EQ(entry, (json{{"type", "批量发送指令"},
                           {"message", e.what()},
                           {"remoteAddr", "10.0.0.9"},
                           {"tableData", {{"ids", c.config.TableDataIds ? json(*c.config.TableDataIds) : json()}}},
                           {"data", {{"name", "open"}, {"params", {{"a", 2}}}}},
                           {"signatures", json::parse(R"([{"username":"batch-signer","authorizer":["boss"],
                                                         "causeDescription":"why"}])")},
                           {"authorizers", {"boss"}}}))
        << entry.dump();
    // A refused batch leaves no batch log and stores no instruct record.
    EXPECT_TRUE(b.drv.batchRunLog.Snapshot().empty());
    EXPECT_TRUE(b.Records().empty());
  }
}

TEST(BatchRun, AllSendsTheListedRecordsAsOneBatchAndNoQuery) {
  BatchBed b;
  auto driver = b.Connect<StreamKind::kBatchRun>([](const auto&) { return registry_test::Doc(200, "", nullptr); });
  auto c = Config("all", Ids{"C", "A", "B"});
  // Query is set, but an all batch with listed ids must ignore it.
  c.Query = R"({"filter":{}})";
  std::string id = b.BatchRun(c);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(b.CallsTo("/core.TableDataService/QueryByTableId"), 0u);
  // An all batch is finished when BatchRun returns, with its single outcome under the key
  // "batchRun" rather than a record id.
  EXPECT_EQ(b.drv.GetBatchRunLog({}, id), (Outcomes{{"batchRun", kSucceeded}}));

  auto written = driver->Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].tableid(), "t1");
  // The ids go out in the order given (C, A, B), not sorted, in a single request.
  EXPECT_EQ(Ids(written[0].id().begin(), written[0].id().end()), (Ids{"C", "A", "B"}));
  EXPECT_EQ(json::parse(written[0].command()), (json{{"name", "open"}, {"params", {{"a", 2}}}}));
  ASSERT_EQ(b.Records().size(), 1u);
  EXPECT_EQ(json::parse(*b.Records()[0].TableData), json::parse(R"(["C","A","B"])"));
  // The record keeps the effective command: the batch's signatures in place of the command's.
  EXPECT_EQ(json::parse(*b.Records()[0].Command)["signatures"][0]["username"], "batch-signer");
  ASSERT_EQ(b.Reports().size(), 1u);
  EXPECT_EQ(b.Reports()[0].Status, "成功");
  // The report is tied to the request through the serial number the driver received.
  EXPECT_EQ(b.Reports()[0].SerialNo, written[0].serialno());
  auto entries = b.Logs();
  ASSERT_EQ(entries.size(), 1u) << "a batch that starts writes no failure entry";
  EXPECT_EQ(entries[0]["type"], "发送指令");
  // Unlike the failure entry, the success entry lists the records under "tableDatas" and carries
  // no "tableData" or "signatures".
  EXPECT_EQ(entries[0]["tableDatas"], json::parse(R"([{"id":"C"},{"id":"A"},{"id":"B"}])"));
  EXPECT_FALSE(entries[0].contains("tableData"));
  EXPECT_FALSE(entries[0].contains("signatures"));
  EXPECT_TRUE(b.Triggers().empty()) << "an all batch starts no flows";
}

// Three attempts, each with its own serial number, record and report; the outcome only in the log.
TEST(BatchRun, AllWithoutAServingInstanceTriesRetryPlusOneTimes) {
  BatchBed b;
  // Removing the project_t1 entry leaves t1 with no serving service, so each attempt fails at once
  // with kNoService.
  b.drv.srvIdConfig.Delete(b.project + "_t1");
  std::string id = b.BatchRun(Config("all", Ids{"A", "B"}, 2));
  EXPECT_EQ(b.drv.GetBatchRunLog({}, id), (Outcomes{{"batchRun", kNoService}}));
  // With retry 2 there are three attempts, and each stores its own record and relation.
  EXPECT_EQ(b.Records().size(), 3u);
  EXPECT_EQ(b.Relations().size(), 3u);
  auto reports = b.Reports();
  ASSERT_EQ(reports.size(), 3u);
  std::set<std::string> serials;
  for (const auto& r : reports) {
    serials.insert(r.SerialNo);
    EXPECT_EQ(r.Type, "驱动管理");
    EXPECT_EQ(r.Status, "失败");
    EXPECT_EQ(r.Desc, kNoService);
  }
  EXPECT_EQ(serials.size(), 3u);
  auto entries = b.LogsOf("发送指令");
  ASSERT_EQ(entries.size(), 3u);
  // The failure text is wrapped in a red span in each attempt's log entry.
  for (const auto& e : entries) EXPECT_EQ(e["message"], "<span style=\"color: red\">" + kNoService + "</span>");
}

// A driver that never answers holds an attempt only until Service.Timeout, not the caller's end.
TEST(BatchRun, AnAttemptWaitsForTheDriverAtMostTheServiceTimeout) {
  BatchBed b;
  // Bounds each wait for a driver's answer to one second.
  drvsvc::config::C.Service.Timeout = 1;
  // A fake built without a callback records writes but never answers.
  auto silent = std::make_shared<registry_test::FakeStream<::driver::BatchRunRequest>>();
  b.drv.Service.AddStream<StreamKind::kBatchRun>(registry_test::Meta(b.project, "svc1"), silent);
  auto start = std::chrono::steady_clock::now();
  std::string id = b.BatchRun(Config("all", Ids{"A"}));
  // 20s leaves wide slack over the 1s bound on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(b.drv.GetBatchRunLog({}, id), (Outcomes{{"batchRun", "发送grpc请求响应超时"}}));
  EXPECT_EQ(silent->Written().size(), 1u);
}

// A failed first attempt does not feed its script results into the second one.
TEST(BatchRun, AllRetriesStartFromTheParametersAsReceived) {
  BatchBed b;
  json def = kOpen;
  // The script doubles each parameter value, so {"a":2,"b":5} is sent as {"a":4,"b":10}.
  def["paramsScript"] = "function handler(v) { return v * 2; }";
  b.Definitions(json::array({def}));
  // The first attempt answers 500 and the second 200; retry 1 allows exactly these two attempts.
  std::atomic<int> attempt{0};
  auto driver = b.Connect<StreamKind::kBatchRun>([&](const auto&) {
    return ++attempt == 1 ? registry_test::Doc(500, "设备忙", nullptr) : registry_test::Doc(200, "", nullptr);
  });
  auto c = Config("all", Ids{"A"}, 1);
  c.Command.Params = json{{"a", 2}, {"b", 5}};
  std::string id = b.BatchRun(c);
  EXPECT_EQ(b.drv.GetBatchRunLog({}, id), (Outcomes{{"batchRun", kSucceeded}}));
  auto written = driver->Written();
  ASSERT_EQ(written.size(), 2u);
  // Both attempts send 4 and 10. Had the second attempt started from the first one's result, it
  // would have sent 8 and 20.
  for (const auto& w : written) EXPECT_EQ(json::parse(w.command())["params"], (json{{"a", 4}, {"b", 10}}));
  EXPECT_NE(written[0].serialno(), written[1].serialno());
  std::multiset<std::string> statuses;
  for (const auto& r : b.Reports()) statuses.insert(r.Status);
  EXPECT_EQ(statuses, (std::multiset<std::string>{"失败", "成功"}));
  // The log entries keep the params as received, not the script's output.
  for (const auto& e : b.LogsOf("发送指令")) EXPECT_EQ(e["data"]["params"], (json{{"a", 2}, {"b", 5}}));
}

TEST(BatchRun, SyncRunsTheRecordsInOrderAndGoesOnAfterAFailedOne) {
  BatchBed b;
  std::mutex mu;
  Ids order;
  // A sync batch sends each record as its own run request on a kRun stream, not as a batch
  // request; the mutex guards order against the answering thread.
  b.Connect<StreamKind::kRun>([&](const ::driver::RunRequest& r) {
    std::lock_guard lk(mu);
    order.push_back(r.id());
    // Only B fails; the message "B 坏了" is used only where the code is 500.
    return registry_test::Doc(r.id() == "B" ? 500 : 200, "B 坏了", nullptr);
  });
  // With retry 1, B is tried twice while A and C succeed on their first try.
  std::string id = b.BatchRun(Config("sync", Ids{"A", "B", "C"}, 1));
  // WaitLog covers runs still going when BatchRun returns.
  Outcomes log = b.WaitLog(id, 3);
  EXPECT_EQ(log, (Outcomes{{"A", kSucceeded}, {"B", "B 坏了"}, {"C", kSucceeded}}));
  {
    std::lock_guard lk(mu);
    // B's retry comes before C is sent, so the records run strictly one after another.
    EXPECT_EQ(order, (Ids{"A", "B", "B", "C"}));
  }
  // Each attempt is a whole single command of its own record.
  auto records = b.Records();
  ASSERT_EQ(records.size(), 4u);
  std::multiset<std::string> named;
  // Each record's TableData names exactly one id.
  for (const auto& r : records) named.insert(json::parse(*r.TableData).at(0));
  EXPECT_EQ(named, (std::multiset<std::string>{"A", "B", "B", "C"}));
  EXPECT_EQ(b.LogsOf("发送指令").size(), 4u);
}

TEST(BatchRun, AsyncRecordsRunSideBySideOnTheBoundedExecutor) {
  // A thousand records against four workers makes a thread-per-record run show up in the thread
  // count.
  constexpr int kRecords = 1000;
  // What the driver's answers touch is declared before the bed, so that a failed assertion, which
  // leaves the test while records still run, stops the executor before these go.
  std::atomic<int> maxThreads{0};
  std::atomic<std::size_t> maxWorkers{0};
  std::mutex mu;
  std::map<std::string, int> sent;  // record id -> requests naming it
  std::vector<std::string> wrong;   // requests whose command was not the batch's
  BatchBed b;
  // Baseline taken after the bed, with its executor, exists.
  const int threadsBefore = ProcessThreads();
  b.Connect<StreamKind::kRun>([&](const ::driver::RunRequest& r) {
    // The process thread count is sampled while each request is being answered.
    maxThreads = std::max(maxThreads.load(), ProcessThreads());
    // The executor's live worker count is sampled at the same moment.
    maxWorkers = std::max(maxWorkers.load(), b.executor->Threads());
    json command = json::parse(r.command());
    std::lock_guard lk(mu);
    ++sent[r.id()];
    // Every request must carry the batch's params unchanged.
    if (command["params"] != json{{"a", 2}}) wrong.push_back(r.id());
    // Only R7 fails, and with retry 0 it is sent once.
    return registry_test::Doc(r.id() == "R7" ? 500 : 200, "R7 坏了", nullptr);
  });
  Ids ids;
  for (int i = 0; i < kRecords; ++i) ids.push_back("R" + std::to_string(i));
  std::string id = b.BatchRun(Config("async", ids));
  Outcomes log = b.WaitLog(id, kRecords);
  // The assertion stops the per-id checks from running over a partial log.
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kRecords));
  for (const auto& r : ids) EXPECT_EQ(log[r], r == "R7" ? "R7 坏了" : kSucceeded) << r;
  std::lock_guard lk(mu);
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kRecords));
  // Each record was sent exactly once.
  for (const auto& [r, n] : sent) EXPECT_EQ(n, 1) << r;
  EXPECT_TRUE(wrong.empty());
  EXPECT_LE(maxWorkers.load(), kExecutorThreads);
  // A thread per record would add about a thousand threads; fewer than 20 extra passes.
  EXPECT_LT(maxThreads.load(), threadsBefore + 20) << "no thread per record";
}

// A batch whose executor is gone starts nothing and says so.
TEST(BatchRun, AStoppedExecutorStartsNoBatch) {
  BatchBed b;
  // A stopped executor makes the batch's start fail; BatchRun reports it as a plain error rather
  // than a response error.
  b.executor->Stop();
  auto e = apitest::PlainFailure([&] { b.BatchRun(Config("async", Ids{"A"})); });
  EXPECT_NE(e.find("批量发送指令任务无法启动"), std::string::npos) << e;
  // The refused call still leaves its one failure entry, and no batch log is made.
  ASSERT_EQ(b.LogsOf("批量发送指令").size(), 1u);
  EXPECT_TRUE(b.drv.batchRunLog.Snapshot().empty());
}

// A batch lane at its cap refuses the batch at once with a clear error instead of queueing it.
TEST(BatchRun, AFullLaneStartsNoBatchAndSaysSo) {
  BatchBed b;
  // One worker and room for one queued task; the two submits below fill both.
  auto lane = std::make_shared<kit::sync::Executor>(
      kit::sync::Executor::Options{.max_threads = 1, .idle_timeout = 30s, .name = "batch", .max_queue = 1});
  b.drv.Executor = lane;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, running = false;
  // Occupies the single worker until open is set, telling the test through running that it has
  // started.
  auto hold = [&] {
    std::unique_lock lk(mu);
    running = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  };
  ASSERT_TRUE(lane->Submit(hold));
  {
    std::unique_lock lk(mu);
    // The next submit must find the worker busy, so that it takes the queue slot.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return running; }));
  }
  ASSERT_TRUE(lane->Submit([] {}));
  // Both async and sync batches go through this lane, so both are refused when it is full.
  for (const char* type : {"async", "sync"}) {
    SCOPED_TRACE(type);
    auto e = apitest::PlainFailure([&] { b.BatchRun(Config(type, Ids{"A"})); });
    EXPECT_EQ(e, "批量发送指令任务无法启动: 批量任务队列已满");
  }
  // One failure entry for each refused call.
  EXPECT_EQ(b.LogsOf("批量发送指令").size(), 2u);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  // Releases hold; Stop then finishes the lane before mu, cv and open, which hold captures, go out
  // of scope.
  cv.notify_all();
  lane->Stop();
}

TEST(BatchRun, TheLogGoesAfterItsLifetime) {
  BatchBed b;
  // The 2s lifetime outlasts the batch's own run.
  b.drv.batchRunLogLifetime = 2s;  // outlasts the batch's own run on a busy machine
  // With no serving service the all batch ends at once with one outcome.
  b.drv.srvIdConfig.Delete(b.project + "_t1");
  std::string id = b.BatchRun(Config("all", Ids{"A"}));
  EXPECT_EQ(b.drv.GetBatchRunLog({}, id).size(), 1u);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!b.drv.GetBatchRunLog({}, id).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(b.drv.GetBatchRunLog({}, id).empty());
  // The entry is gone from the log store itself, not only from GetBatchRunLog.
  EXPECT_TRUE(b.drv.batchRunLog.Snapshot().empty());
}

}  // namespace
}  // namespace batchtest

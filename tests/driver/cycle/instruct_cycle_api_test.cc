// The HTTP handlers of cleaning and archiving over real HTTP on 127.0.0.1: tokens issued and
// checked by the token service on the real redis-server, plans in a SQLite store, the platform
// played in process. Also the reading of Extended JSON list queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "driver/api/instruct_cycle.h"
#include "driver/api/instruct_cycle_extjson.h"
#include "driver/instruct/support.h"
#include "driver/model/archive_rows.h"
#include "kit/auth/auther.h"
#include "kit/cron/cron.h"
#include "kit/httpserver/support.h"
#include "kit/redisdb/helpers.h"
#include "kit/sync/executor.h"
#include "kit/util/timex/timex.h"

namespace drvsvc::instructtest {
namespace {

using namespace std::chrono_literals;
using kit::httpserver::testing::Fetch;
using kit::httpserver::testing::Reply;
using kit::timex::Location;
using kit::timex::Time;

// Reads one query that uses every wrapper kind at once. $numberLong and $numberInt become
// integers, $numberDouble becomes a double, $oid becomes its text inside an $in list, and $date is
// given either as an ISO text with an offset or as a wrapped millisecond count. Plain members
// beside the wrappers, such as skip, withCount and sort, pass through as they are.
TEST(ExtendedQueryTest, ReadsTypedValuesAndRefusesWhatDoesNotRead) {
  auto q = api::ReadExtendedQuery(
      R"({"limit":{"$numberLong":"5"},"skip":1,"withCount":true,"sort":{"time":-1},
          "filter":{"id":{"$in":[{"$oid":"65a000000000000000000001"},"plain"]},
                    "n":{"$numberInt":"7"},"x":{"$numberDouble":"0.5"},
                    "time":{"$gte":{"$date":"2024-05-01T10:00:00.5+08:00"},"$lte":{"$date":{"$numberLong":"0"}}}}})");
  EXPECT_EQ(q.Limit, 5);
  EXPECT_EQ(q.Skip, 1);
  EXPECT_EQ(q.WithCount, true);
  EXPECT_EQ(q.Sort.at("time"), -1);
  // The $oid member of the list is unwrapped to its text, and the plain string next to it in the
  // same list is left untouched.
  EXPECT_EQ(json(q.Filter.at("id")), json::parse(R"({"$in":["65a000000000000000000001","plain"]})"));
  EXPECT_EQ(q.Filter.at("n"), 7);
  EXPECT_EQ(q.Filter.at("x"), 0.5);
  // Dates become the local texts that the list's time operators read (TZ is fixed in tests).
  const auto& t = q.Filter.at("time");
  // Worked example: 10:00:00.5 at +08:00 is 02:00:00.5 UTC. The expected text is that instant in
  // local time, and the optional nine-digit fraction keeps the .5, so the check holds in whatever
  // fixed TZ the tests run.
  EXPECT_EQ(t.at("$gte"), Time::Date(2024, 5, 1, 2, 0, 0, 500000000, Location::UTC()).Local().Format(
                              "2006-01-02 15:04:05.999999999"));
  // Zero milliseconds is the epoch. It has no fraction, and the format here has no fractional
  // part, so none is expected in the text.
  EXPECT_EQ(t.at("$lte"), Time::UnixMilli(0).Local().Format("2006-01-02 15:04:05"));
  // Parsing the produced text back gives the same millisecond count, so the half second survives
  // the round trip through local text.
  EXPECT_EQ(kit::timex::ParseDateTime(t.at("$gte").get<std::string>()).UnixMilli(),
            Time::Date(2024, 5, 1, 2, 0, 0, 500000000, Location::UTC()).UnixMilli());

  // An empty text reads as no query at all, with defaults and no count, rather than throwing.
  EXPECT_FALSE(api::ReadExtendedQuery("").WithCount);
  // Each text fails at a different step: truncated JSON, text that is not JSON, an $oid that is
  // not a string, a $numberInt whose text is not a number, a limit that is a bare string, and a
  // $date text that is not a date. Each one must throw rather than fall back to defaults.
  for (const char* bad : {R"({"filter":)", R"(not json)", R"({"filter":{"id":{"$oid":5}}})",
                          R"({"limit":{"$numberInt":"x"}})", R"({"limit":"many"})", R"({"filter":{"t":{"$date":"May"}}})"}) {
    EXPECT_ANY_THROW(api::ReadExtendedQuery(bad)) << bad;
  }
}

// {"filter":{"a":[[...[1]...]]}} with the filter's value nested depth lists deep.
std::string DeepQuery(int depth) {
  // DeepQuery(2) is {"filter":{"a":[[1]]}}. The total nesting is depth plus the two objects around
  // it.
  return R"({"filter":{"a":)" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}}";
}

// Nesting is bounded at 1000 levels (the query itself is two), far below what exhausts a
// thread's stack in any build; one-member objects read whether or not they are wrappers.
TEST(ExtendedQueryTest, NestingIsBoundedAndOneMemberObjectsRead) {
  // 998 lists plus the two objects is exactly 1000 levels, the deepest accepted, and 999 is one
  // past it. The last two texts are also unterminated. Every refusal must be
  // std::invalid_argument, so too-deep and malformed input share one exception type that callers
  // can catch.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {DeepQuery(998), true},
      {DeepQuery(999), false},
      {DeepQuery(20000), false},
      {R"({"filter":)" + std::string(30000, '['), false},
      {std::string(50000, '['), false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      // The case is labelled by its size rather than its text, so a failure does not print tens of
      // thousands of brackets.
      EXPECT_NO_THROW(api::ReadExtendedQuery(c.text)) << c.text.size();
    } else {
      EXPECT_THROW(api::ReadExtendedQuery(c.text), std::invalid_argument) << c.text.size();
    }
  }
  // Objects with one member that are not wrappers, like b's nested chain, are kept as given. Only
  // a known wrapper key such as $numberInt is replaced by its value.
  auto q = api::ReadExtendedQuery(R"({"filter":{"a":1,"b":{"c":{"d":"x"}},"n":{"$numberInt":"3"}}})");
  EXPECT_EQ(q.Filter.at("a"), 1);
  EXPECT_EQ(q.Filter.at("b"), json::parse(R"({"c":{"d":"x"}})"));
  EXPECT_EQ(q.Filter.at("n"), 3);
  json one = json::parse(R"({"a":{"b":[{"c":1}]}})");
  // ReadExtendedValues rewrites a JSON value in place. A value with no wrappers, including
  // one-member objects inside a list, comes back equal.
  api::ReadExtendedValues(one);
  EXPECT_EQ(one, json::parse(R"({"a":{"b":[{"c":1}]}})"));
}

// Percent-encodes a query for a URL query string. The buffer libcurl returns is copied into the
// string first and then released with curl_free.
std::string Encode(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// Builds the whole stack for each test. It has the token service on the redis named by
// TEST_REDIS_ADDR, the plan model on the played platform, the cron scheduler, the business object
// and the handlers, all served over HTTP under /driver. TearDown takes them down in the reverse
// order.
class CycleApiTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    kit::config::Redis r;
    r.Addrs = {kit::redisdb::testing::RequireEnv("TEST_REDIS_ADDR")};
    redis_ = kit::redisdb::NewRedisDB(r);
    kit::config::JWTAuth settings;
    // With a fixed key and the same claims, two tokens minted in one second have the same text,
    // which is why the prefix below changes per test.
    settings.SigningKey = "cycle-api-test-key";
    settings.Expired = 3600;
    // Per test as well as per process: a token minted in the same second by a later test of the
    // process has the same text, and must not find the revocation an earlier test wrote.
    static int seq = 0;
    settings.RedisPrefix = "test:cycle:" + std::to_string(::getpid()) + ":" + std::to_string(++seq) + ":";
    auth_ = kit::auth::auther::NewAuth(redis_.client, settings);
    // The token is for the project and user id u-http. The tests expect that id as the stored
    // plan's user, whatever the body says.
    token_ = auth_->GenerateToken(ctx_, {"project"}, project_, "u-http")->GetAccessToken();

    executor_ = std::make_shared<kit::sync::Executor>();
    model_ = std::make_shared<model::InstructCycle>(platform_.facade.client, opened_.client, executor_);
    auto cron = kit::cron::InitCron();
    stopCron_ = cron.cleanup;
    // The business object schedules plan jobs on this cron. Its cleanup is kept so TearDown can
    // stop the scheduler before releasing the objects its jobs use.
    cycle_ = std::make_shared<bll::InstructCycle>(model_, cron.cron);
    handlers_ = std::make_shared<api::InstructCycleApi>(api::InstructCycleApi{auth_, cycle_});
    server_ = std::make_unique<kit::httpserver::testing::Running>(
        kit::httpserver::testing::TestConfig(), "/driver", [h = handlers_](kit::httpserver::Engine& e) {
          auto g = e.Group("/driver");
          // Adapts a const member handler to the engine's callback type. Each route's closure
          // holds the shared pointer, so the handlers live as long as the routes.
          auto on = [h](void (api::InstructCycleApi::*f)(api::HttpContext&) const) {
            return [h, f](api::HttpContext& c) { ((*h).*f)(c); };
          };
          using A = api::InstructCycleApi;
          g.GET("/cleancycle", on(&A::CycleConfigs));
          g.GET("/cleancycle/:name", on(&A::CycleConfig));
          g.POST("/cleancycle", on(&A::SaveCycle));
          g.PATCH("/cleancycle/:name", on(&A::UpdateCycle));
          g.DELETE("/cleancycle/:name", on(&A::DeleteCycle));
          // Without a name in the path, the names to delete come from the JSON list in the body.
          g.DELETE("/cleancycle", on(&A::DeleteMulti));
          g.POST("/cleancycle/cleanonce", on(&A::SaveOnetime));
          g.GET("/archivecycle", on(&A::QueryACCs));
          g.GET("/archivecycle/:name", on(&A::QueryACCByName));
          g.POST("/archivecycle", on(&A::SaveACC));
          g.PATCH("/archivecycle/:name", on(&A::UpdateACC));
          g.DELETE("/archivecycle/:name", on(&A::DeleteACCByName));
          g.DELETE("/archivecycle", on(&A::DeleteACCs));
          g.POST("/archivecycle/archiveonce", on(&A::ArchiveSaveOneTime));
          g.GET("/archivedlog", on(&A::Logs));
          g.GET("/archivedlog/:id", on(&A::LogById));
          g.POST("/archivedlog/restore/:id", on(&A::RestoreLogByID));
          g.DELETE("/archivedlog/:id", on(&A::DeleteLogById));
          g.DELETE("/archivedlog", on(&A::DeleteLogs));
        });
  }
  void TearDown() override {
    // The server goes first, so no request reaches an object being torn down. Then the cron stops,
    // so no job fires into the released business object. The model and executor stop after that,
    // and the redis keys are removed before the platform ends.
    server_.reset();
    stopCron_();
    cycle_.reset();
    model_->Stop();
    executor_->Stop();
    if (redis_.cleanup) redis_.cleanup();
    PlatformTest::TearDown();
  }

  // Every request carries the project header. The bearer token is sent only while token_ is not
  // empty, so a test can clear it to send none, and a JSON content type is sent only with a body.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::string> headers = {}) {
    headers.push_back("x-request-project: " + project_);
    if (!token_.empty()) headers.push_back("Authorization: Bearer " + token_);
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return Fetch(server_->Port(), {method, path, headers, body});
  }
  // The JSON string of an answer.
  static std::string Text(const Reply& r) {
    json v = r.Json();
    // Error answers are JSON strings and are returned unquoted. Other answers are dumped, so a
    // mismatch still shows them.
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  entity::CycleConfig Stored(const std::string& task, const std::string& name) {
    // Reads the plan back through the business object into the API form. A missing plan gives a
    // default-constructed one rather than a failure.
    auto row = cycle_->GetByName(ctx_, project_, name, task);
    entity::CycleConfig plan;
    if (row) plan.FromEntity(&*row);
    return plan;
  }
  std::int64_t CountOf(const std::string& table) {
    return store_->Count(ctx_, project_, table, gormdb::QueryOption{}, gormdb::RecordType());
  }
  void Instructs() {
    // r1 (1 May) has a command and is linked through relation l1 to s1, which log g1 also carries.
    // r2 (2 May) has neither. The archived list is expected to show g1 under r1.
    std::vector<model::ArcInstruct> rows = {
        {"r1", "u1", "t1", R"(["a"])", R"({"id":"c","name":"open"})", std::nullopt,
         Time::Date(2024, 5, 1, 10, 0, 0, 0, Location::Local())},
        {"r2", "u1", "t1", R"(["a"])", std::nullopt, std::nullopt, Time::Date(2024, 5, 2, 10, 0, 0, 0, Location::Local())}};
    std::vector<model::ArcRelation> relations = {{"l1", "r1", "s1"}};
    std::vector<model::ArcLog> logs = {{"g1", "驱动", "s1", "ok", "A", Time::Date(2024, 5, 1, 11, 0, 0, 0, Location::Local())}};
    store_->Save(ctx_, project_, "driver_instruct", &rows);
    store_->Save(ctx_, project_, "driver_instruct_relations", &relations);
    store_->Save(ctx_, project_, "driver_instruct_log", &logs);
  }

  kit::redisdb::RedisDB redis_;
  std::shared_ptr<kit::auth::Auther> auth_;
  std::string token_;
  std::shared_ptr<kit::sync::Executor> executor_;
  std::shared_ptr<model::InstructCycle> model_;
  std::function<void()> stopCron_;
  std::shared_ptr<bll::InstructCycle> cycle_;
  std::shared_ptr<api::InstructCycleApi> handlers_;
  std::unique_ptr<kit::httpserver::testing::Running> server_;
};

// The body sets disabled, taskType and user. The tests expect the stored plan to be enabled, of
// its route's task, and of the token's user, so the body cannot choose any of these three.
constexpr char kPlan[] =
    R"({"name":"A","cycle":1,"cycleType":"day","timeConfig":{"hms":"10:30:00"},"disabled":true,
        "taskType":"archive","user":{"user":"forged","remoteAddr":"6.6.6.6"}})";

TEST_P(CycleApiTest, PlansTakeTheTaskTypeOfTheirGroupAndTheUserOfTheToken) {
  Reply r = Call("POST", "/driver/cleancycle", kPlan, {"X-Forwarded-For: 10.0.0.1, 10.0.0.2"});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  json row = r.Json();
  EXPECT_EQ(row["task_type"], "clean") << "the body's taskType is not the group's";
  EXPECT_EQ(row["cycle_type"], "day");
  EXPECT_TRUE(row.contains("time_config"));
  EXPECT_EQ(row["disabled"], false) << "a new plan is stored enabled";
  EXPECT_EQ(Stored("clean", "A").User, (entity::UserInfo{"u-http", "10.0.0.1"}));
  // The plan exists only in the cleaning group.
  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "A", "archive"));

  // The same name in the archiving group is another plan; the client address without headers.
  r = Call("POST", "/driver/archivecycle", kPlan);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Json()["task_type"], "archive");
  EXPECT_EQ(Stored("archive", "A").User, (entity::UserInfo{"u-http", "127.0.0.1"}));
  // A second create of the same name in the same group is refused with the handler's prefix before
  // the store's message.
  EXPECT_EQ(Text(Call("POST", "/driver/cleancycle", kPlan)), "保存周期清除配置出错:配置名称 [A] 已经存在");

  r = Call("GET", "/driver/cleancycle/A");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["name"], "A");
  // An unknown name answers 200 with a JSON null body, not a 404.
  r = Call("GET", "/driver/cleancycle/none");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");

  r = Call("GET", "/driver/cleancycle?query=" + Encode(R"({"withCount":true})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("count"), "1");
  ASSERT_EQ(r.Json().size(), 1u);
  // A single row answers in the stored form with snake_case keys (task_type, time_config), while
  // the list answers in the API form with camelCase keys.
  EXPECT_EQ(r.Json()[0]["cycleType"], "day") << "the list is of the API form";
  // The count header appears only when withCount is asked for.
  EXPECT_FALSE(Call("GET", "/driver/archivecycle").Has("count"));
  // A query that does not read gives 400 with the parse prefix, and never the unfiltered list.
  r = Call("GET", "/driver/cleancycle?query=" + Encode("{bad"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Text(r).rfind("解析query失败:", 0), 0u) << r.body;

  r = Call("PATCH", "/driver/cleancycle/A",
           R"({"name":"A","cycle":2,"cycleType":"day","timeConfig":{"hms":"08:00:00"},"disabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["cycleType"], "day");
  EXPECT_EQ(Stored("clean", "A").CycleInput.Cycle, 2);
  EXPECT_TRUE(Stored("clean", "A").CycleInput.Disabled);
  EXPECT_EQ(Stored("archive", "A").CycleInput.Cycle, 1) << "the archiving plan A is not touched";
  // Updating an unknown name gives 400 and names both the project and the name, under the
  // archiving handler's prefix.
  r = Call("PATCH", "/driver/archivecycle/none", R"({"name":"x","cycle":1,"cycleType":"day","timeConfig":{"hms":"08:00"}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Text(r), "更新周期归档配置出错:项目 [" + project_ + "] 没有指令状态定时任务 [none]");

  // Only names that exist are counted: A did and none did not, so the count is 1.
  r = Call("DELETE", "/driver/cleancycle", R"(["A","none"])");
  EXPECT_EQ(Text(r), "删除成功：1条");
  // An empty list answers [] rather than null.
  EXPECT_EQ(Call("GET", "/driver/cleancycle").body, "[]");
  // Deleting a single unknown name still answers success.
  r = Call("DELETE", "/driver/archivecycle/none");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Text(r), "删除成功");
  EXPECT_TRUE(cycle_->GetByName(ctx_, project_, "A", "archive"));
}

// A plan is addressed by its name, so a name that a route cannot carry back is refused, on
// create and on rename.
TEST_P(CycleApiTest, NamesThatNoRouteCanCarryAreRefused) {
  json plan = json::parse(kPlan);
  // a/b would split the route, . and .. are path segments that clients may resolve away, and a
  // newline cannot travel in a path. Each is tried on both groups.
  for (const std::string name : {"a/b", "..", ".", "a\nb"}) {
    plan["name"] = name;
    for (const auto& [path, prefix] : std::vector<std::pair<std::string, std::string>>{
             {"/driver/cleancycle", "保存周期清除配置出错:"}, {"/driver/archivecycle", "保存周期归档配置出错:"}}) {
      Reply r = Call("POST", path, plan.dump());
      EXPECT_EQ(r.status, 400) << name << " " << r.body;
      // The refusal starts with the handler's prefix followed by the field name.
      EXPECT_EQ(Text(r).rfind(prefix + "name", 0), 0u) << r.body;
    }
    EXPECT_FALSE(cycle_->GetByName(ctx_, project_, name, "clean"));
    EXPECT_FALSE(cycle_->GetByName(ctx_, project_, name, "archive"));
  }
  ASSERT_EQ(Call("POST", "/driver/archivecycle", kPlan).status, 201);
  // A rename to a name no route can carry is refused too, and the old plan stays.
  Reply r = Call("PATCH", "/driver/archivecycle/A",
                 R"({"name":"x/y","cycle":1,"cycleType":"day","timeConfig":{"hms":"08:00:00"}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Text(r).rfind("更新周期归档配置出错:name", 0), 0u) << r.body;
  EXPECT_TRUE(cycle_->GetByName(ctx_, project_, "A", "archive"));
  plan["name"] = "a b.c";  // a route carries it back escaped
  ASSERT_EQ(Call("POST", "/driver/cleancycle", plan.dump()).status, 201);
  // %20 decodes back to the space, so the plan is found under its own name.
  EXPECT_EQ(Call("GET", "/driver/cleancycle/a%20b.c").Json()["name"], "a b.c");
}

TEST_P(CycleApiTest, BodiesAndTokensThatDoNotReadAreRefusedBeforeAnythingChanges) {
  // A request with no body fails to read with EOF before any check of the token.
  Reply r = Call("POST", "/driver/cleancycle");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Text(r), "解析请求数据出错:EOF");

  Instructs();
  const std::string good = token_;
  // Destroying the token records its revocation in redis. The same text is then refused by one
  // handler of each kind: save, one-time run and delete.
  auth_->DestroyToken(ctx_, good);
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/driver/cleancycle", kPlan},
           {"POST", "/driver/cleancycle/cleanonce", R"({"time":{"$lte":"2030-01-01 00:00:00"}})"},
           {"DELETE", "/driver/archivecycle/A", ""}}) {
    r = Call(method, path, body);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(Text(r), "验证用户出错:无效令牌或者签名方法") << path;
  }
  token_.clear();
  // With no Authorization header at all, the answer carries the same user-check prefix.
  EXPECT_EQ(Text(Call("POST", "/driver/archivecycle", kPlan)).rfind("验证用户出错:", 0), 0u);
  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "A", "clean"));
  EXPECT_EQ(CountOf("driver_instruct"), 2) << "the refused one-time run ran nothing";
}

TEST_P(CycleApiTest, OneTimeRunsAndArchivedRecords) {
  Instructs();
  // The played platform answers user lookups with this list, which is how the archived list can
  // show u1's name.
  users_ = json::parse(R"([{"id":"u1","name":"张三"}])");
  Reply r = Call("POST", "/driver/archivecycle/archiveonce",
                 R"({"time":{"$lte":"2024-05-03 00:00:00"},"cleanArchive":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Both records are before 3 May, so both are moved.
  EXPECT_EQ(Text(r), "一次性归档指令状态条数:2");
  // The records move in the background, so the test waits for the moves before it reads any table.
  ASSERT_TRUE(model_->WaitMoves(60s));
  // An empty range is refused outright.
  EXPECT_EQ(Text(Call("POST", "/driver/archivecycle/archiveonce", R"({})")),
            "执行一次性归档指令状态出错:起始时间和终止时间不能同时为空");

  // The list reads Extended JSON; a query that does not read is a 400, never the whole list.
  r = Call("GET", "/driver/archivedlog?query=" +
                      Encode(R"({"withCount":true,"sort":{"time":1},"limit":{"$numberLong":"10"},
                                 "filter":{"time":{"$gte":{"$date":"2024-04-30T00:00:00Z"}}}})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("count"), "2");
  json list = r.Json();
  ASSERT_EQ(list.size(), 2u);
  // Sorting by time ascending puts r1, from 1 May, first.
  EXPECT_EQ(list[0]["id"], "r1");
  EXPECT_EQ(list[0]["user"]["name"], "张三");
  EXPECT_EQ(list[0]["command"]["name"], "open");
  ASSERT_EQ(list[0]["logs"].size(), 1u);
  EXPECT_EQ(list[0]["logs"][0]["desc"], "A");
  // The text lacks its last brace, so it does not read.
  r = Call("GET", "/driver/archivedlog?query=" + Encode(R"({"filter":{"id":"r1"})"));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Json()["code"], 100020001);
  // A query nested too deeply is a 400 like any that does not read; the deepest one allowed is
  // answered too, and the service goes on.
  for (int depth : {20000, 999}) {
    r = Call("GET", "/driver/archivedlog?query=" + Encode(DeepQuery(depth)));
    EXPECT_EQ(r.status, 400) << depth;
    EXPECT_EQ(r.Json()["code"], 100020001) << depth;
  }
  // The deepest allowed nesting reads. Whether the list then accepts a filter on key a is left
  // open; the check is only that the service answers.
  r = Call("GET", "/driver/archivedlog?query=" + Encode(DeepQuery(998)));
  EXPECT_TRUE(r.status == 200 || r.status == 400) << r.status << " " << r.body.substr(0, 200);
  r = Call("GET", "/driver/archivedlog?query=" + Encode(R"({"filter":{"a":1}})"));
  EXPECT_TRUE(r.status == 200 || r.status == 400) << r.body;
  // A time value that reads as JSON but is not the local text form gets a code of its own,
  // different from an unreadable query's.
  r = Call("GET", "/driver/archivedlog?query=" + Encode(R"({"filter":{"time":{"$gte":"2024/05/01"}}})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 130040017);

  r = Call("GET", "/driver/archivedlog/r2");
  ASSERT_EQ(r.status, 200) << r.body;
  // tableData comes back as the text it was stored as, not parsed into JSON.
  EXPECT_EQ(r.Json()["tableData"], R"(["a"])") << "the row as stored";
  // Restoring r1 brings it back into the live table together with its log, while r2 stays
  // archived.
  r = Call("POST", "/driver/archivedlog/restore/r1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("r1")");
  EXPECT_EQ(CountOf("driver_instruct"), 1);
  EXPECT_EQ(CountOf("driver_instruct_log"), 1);
  // Deleting an unknown archived record still answers success.
  EXPECT_EQ(Text(Call("DELETE", "/driver/archivedlog/none")), "删除归档日志 [none] 成功");
  // Of r1 and r2, only r2 is still archived, so one is deleted.
  EXPECT_EQ(Text(Call("DELETE", "/driver/archivedlog", R"(["r1","r2"])")), "删除归档日志成功，共删除 1 条日志");
  EXPECT_EQ(Text(Call("DELETE", "/driver/archivedlog", "[1")).rfind("解析请求数据出错:", 0), 0u);

  // Cleaning with the flag answers both counts: the live r1 and nothing archived any more.
  r = Call("POST", "/driver/cleancycle/cleanonce", R"({"time":{"$lte":"2024-05-03 00:00:00"},"cleanArchive":true})");
  EXPECT_EQ(Text(r), "清除指令状态条数:1, 归档信息0条");
  ASSERT_TRUE(model_->WaitMoves(60s));
  // The first run already cleaned r1, so a second run over the same range finds nothing.
  r = Call("POST", "/driver/cleancycle/cleanonce", R"({"time":{"$lte":"2024-05-03 00:00:00"}})");
  EXPECT_EQ(Text(r), "清除指令状态条数:0");
  ASSERT_TRUE(model_->WaitMoves(60s));
}

TEST_P(CycleApiTest, APlanDeletedOrRenamedAwayIsUnknownToAnUpdate) {
  const std::string change = R"({"name":"A","cycle":2,"cycleType":"day","timeConfig":{"hms":"08:00:00"}})";
  ASSERT_EQ(Call("POST", "/driver/cleancycle", kPlan).status, 201);
  ASSERT_EQ(Call("DELETE", "/driver/cleancycle/A").status, 200);
  // The number of log calls is noted before the update, to show that a refused update sends no
  // log.
  int logs = CallsOf("/core.LogService/Create");
  Reply r = Call("PATCH", "/driver/cleancycle/A", change);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Text(r), "保存周期清除配置出错:项目 [" + project_ + "] 没有指令状态定时任务 [A]");
  EXPECT_EQ(CallsOf("/core.LogService/Create"), logs) << "no operation log";
  EXPECT_EQ(Call("GET", "/driver/cleancycle/A").body, "null");

  ASSERT_EQ(Call("POST", "/driver/archivecycle", kPlan).status, 201);
  // A is renamed to B, so A is unknown to the update that follows.
  r = Call("PATCH", "/driver/archivecycle/A", R"({"name":"B","cycle":1,"cycleType":"day","timeConfig":{"hms":"09:00"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  logs = CallsOf("/core.LogService/Create");
  r = Call("PATCH", "/driver/archivecycle/A", change);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Text(r), "更新周期归档配置出错:项目 [" + project_ + "] 没有指令状态定时任务 [A]");
  EXPECT_EQ(CallsOf("/core.LogService/Create"), logs);
  EXPECT_EQ(Call("GET", "/driver/archivecycle/A").body, "null");
  // time_config is stored as a JSON text, so it is compared as a string.
  EXPECT_EQ(Call("GET", "/driver/archivecycle/B").Json()["time_config"], R"({"hms":"09:00"})");

  // A plan the scheduler would refuse is refused before it is stored; its name stays free.
  r = Call("POST", "/driver/cleancycle", R"({"name":"H","cycle":1,"cycleType":"hour","timeConfig":{"hms":"25:99"}})");
  EXPECT_EQ(r.status, 400);
  // The cycle type is checked before the time, so the unreadable 25:99 is not what gets reported
  // here.
  EXPECT_EQ(Text(r), "保存周期清除配置出错:不支持的周期类型: hour");
  r = Call("POST", "/driver/cleancycle", R"({"name":"H","cycle":1,"cycleType":"day","timeConfig":{"hms":"25:99"}})");
  EXPECT_EQ(Text(r), "保存周期清除配置出错:设置定时任务失败: 无法识别的时间: 25:99");
  EXPECT_EQ(Call("GET", "/driver/cleancycle/H").body, "null");
  // A time without seconds reads, and the refused tries left the name H free.
  EXPECT_EQ(Call("POST", "/driver/cleancycle", R"({"name":"H","cycle":1,"cycleType":"day","timeConfig":{"hms":"23:59"}})")
                .status,
            201);
}

TEST_P(CycleApiTest, AOneTimeRunWithOnlyAStartKeepsWhatCameBefore) {
  Instructs();  // r1 on 1 May, r2 on 2 May
  // Only a start is given: r2, on 2 May, is cleaned and r1, on 1 May, stays.
  Reply r = Call("POST", "/driver/cleancycle/cleanonce", R"({"time":{"$gte":"2024-05-02 00:00:00"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Text(r), "清除指令状态条数:1");
  ASSERT_TRUE(model_->WaitMoves(60s));
  std::vector<model::ArcInstruct> left;
  store_->FindFilter(ctx_, project_, "driver_instruct", gormdb::QueryOption{}, &left);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "r1");
  // $gt alone works as the start. Only r1 is still live, so the count is 1.
  r = Call("POST", "/driver/archivecycle/archiveonce", R"({"time":{"$gt":"2024-04-30 00:00:00"}})");
  EXPECT_EQ(Text(r), "一次性归档指令状态条数:1");
  ASSERT_TRUE(model_->WaitMoves(60s));
  EXPECT_EQ(CountOf("driver_instruct"), 0);
  EXPECT_EQ(CountOf("driver_instruct_archive"), 1);
}

// A bound that is not empty and does not read as a local time text refuses the run before
// anything is counted, moved or deleted, even beside a readable key of its side: read as no bound
// it would widen the range. Empty keys are no bound; ends are inclusive.
TEST_P(CycleApiTest, AOneTimeBoundThatDoesNotReadIsRefusedBeforeAnythingGoes) {
  // Every row is at 10:00 local time, so a bound at exactly 10:00 falls on a row.
  const auto at = [](int month, int day) { return Time::Date(2024, month, day, 10, 0, 0, 0, Location::Local()); };
  // Saves four rows of table t1, numbered prefix 1 to 4 in date order.
  const auto save = [&](const std::string& prefix) {
    std::vector<model::ArcInstruct> rows;
    int n = 0;
    for (const Time& t : {at(2, 20), at(2, 28), at(3, 1), at(3, 5)}) {
      model::ArcInstruct row;
      row.ID = prefix + std::to_string(++n);
      row.Table = "t1";
      row.Time = t;
      rows.push_back(row);
    }
    store_->Save(ctx_, project_, "driver_instruct", &rows);
  };
  // Sorted so that comparisons do not depend on the order the store returns.
  const auto ids = [&](const std::string& table) {
    std::vector<model::ArcInstruct> rows;
    store_->FindFilter(ctx_, project_, table, gormdb::QueryOption{}, &rows);
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Archived a1..a4 and live l1..l4, on 20 and 28 February, 1 and 5 March.
  save("a");
  // Archiving a1 to a4 first, and only then saving l1 to l4, puts rows of the same days in both
  // tables.
  ASSERT_EQ(Text(Call("POST", "/driver/archivecycle/archiveonce",
                      R"({"time":{"$gte":"2024-02-01 00:00:00","$lte":"2024-03-31 00:00:00"}})")),
            "一次性归档指令状态条数:4");
  ASSERT_TRUE(model_->WaitMoves(60s));
  save("l");
  const std::vector<std::string> live = {"l1", "l2", "l3", "l4"}, archived = {"a1", "a2", "a3", "a4"};
  ASSERT_EQ(ids("driver_instruct"), live);
  ASSERT_EQ(ids("driver_instruct_archive"), archived);

  const std::string start = R"("$gte":"2024-02-27 00:00:00")", end = R"("$lte":"2024-03-02 00:00:00")";
  // Each case names the first bound that does not read and its text: a date without a time, an ISO
  // T form, an offset suffix, month 13, day 32, or a word. Some cases place the bad bound beside a
  // readable bound of the same side, so the readable one cannot hide it.
  struct Case {
    std::string time;  // the members of "time"
    std::string key, value;
  } cases[] = {
      {start + R"(,"$lte":"2024-03-02")", "$lte", "2024-03-02"},
      {start + R"(,"$lte":"2024-03-02T00:00:00+08:00")", "$lte", "2024-03-02T00:00:00+08:00"},
      {R"("$gte":"2024-02-27",)" + end, "$gte", "2024-02-27"},
      {R"("$gte":"2024-13-01 00:00:00","$gt":"2024-02-27 00:00:00",)" + end, "$gte", "2024-13-01 00:00:00"},
      {R"("$lte":"2024-03-02")", "$lte", "2024-03-02"},
      {R"("$gt":"2024-13-01 00:00:00",)" + end, "$gt", "2024-13-01 00:00:00"},
      {start + R"(,"$lt":"2024-13-01 00:00:00")", "$lt", "2024-13-01 00:00:00"},
      {R"("$gte":"2024-01-32 00:00:00",)" + end, "$gte", "2024-01-32 00:00:00"},
      {start + R"(,"$lte":"2024-03-32 00:00:00")", "$lte", "2024-03-32 00:00:00"},
      {R"("$gte":"2024-02-27 00:00:00+08:00",)" + end, "$gte", "2024-02-27 00:00:00+08:00"},
      {start + R"(,"$gt":"yesterday",)" + end, "$gt", "yesterday"},
      {start + "," + end + R"(,"$lt":"2024-03-02")", "$lt", "2024-03-02"},
  };
  for (const auto& c : cases) {
    // cleanArchive is set, so a clean that ran would touch both tables.
    const std::string body = R"({"cleanArchive":true,"time":{)" + c.time + "}}";
    SCOPED_TRACE(body);
    const std::string refusal = "时间范围 " + c.key + " 的值 [" + c.value + "] 转换为时间格式错误, 应为 yyyy-MM-dd HH:mm:ss";
    Reply r = Call("POST", "/driver/cleancycle/cleanonce", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Text(r), "执行一次性清除计划出错:" + refusal);
    r = Call("POST", "/driver/archivecycle/archiveonce", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Text(r), "执行一次性归档指令状态出错:" + refusal);
    // After every refused pair of calls, both tables still hold all four rows.
    ASSERT_TRUE(model_->WaitMoves(60s));
    EXPECT_EQ(ids("driver_instruct"), live);
    EXPECT_EQ(ids("driver_instruct_archive"), archived);
  }

  // Readable ranges run as before: "$gt" and "$lt" stand in for empty "$gte" and "$lte", and a
  // record exactly on a bound is in the range.
  Reply r = Call("POST", "/driver/cleancycle/cleanonce",
                 R"({"cleanArchive":true,"time":{"$gte":"","$gt":"2024-02-28 10:00:00","$lte":"","$lt":"2024-03-01 10:00:00"}})");
  // Traced: the bounds fall exactly on the 28 February and 1 March rows, so l2, l3, a2 and a3 go,
  // which gives 2 and 2.
  EXPECT_EQ(Text(r), "清除指令状态条数:2, 归档信息2条");
  ASSERT_TRUE(model_->WaitMoves(60s));
  EXPECT_EQ(ids("driver_instruct"), (std::vector<std::string>{"l1", "l4"}));
  EXPECT_EQ(ids("driver_instruct_archive"), (std::vector<std::string>{"a1", "a4"}));
  // Equal bounds at 20 February 10:00 take that one row, l1, into the archive.
  r = Call("POST", "/driver/archivecycle/archiveonce",
           R"({"time":{"$gte":"2024-02-20 10:00:00","$lte":"2024-02-20 10:00:00","$lt":""}})");
  EXPECT_EQ(Text(r), "一次性归档指令状态条数:1");
  ASSERT_TRUE(model_->WaitMoves(60s));
  EXPECT_EQ(ids("driver_instruct"), (std::vector<std::string>{"l4"}));
  EXPECT_EQ(ids("driver_instruct_archive"), (std::vector<std::string>{"a1", "a4", "l1"}));
}

// Each test of the suite runs once per listed dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, CycleApiTest,
                         ::testing::Values(gormdb::driver::Dialect::kSQLite, gormdb::driver::Dialect::kPostgres,
                                           gormdb::driver::Dialect::kMySQL),
                         gormdb::testing::DialectName());

}  // namespace
}  // namespace drvsvc::instructtest

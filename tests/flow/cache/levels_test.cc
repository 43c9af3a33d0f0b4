// The levels of the caches against the real Redis (single node and cluster) and played platform
// services: local hit, Redis hit, platform fetch with write-back, the stored "null" of table
// definitions, Redis failures that must not fall through to the platform, and flows by type.
#include <gtest/gtest.h>

#include "flow/cache/department.h"
#include "flow/cache/flow.h"
#include "flow/cache/system_variable.h"
#include "flow/cache/table.h"
#include "flow/cache/table_data.h"
#include "kit/contextx/context.h"
#include "kit/entitys/table.h"
#include "support.h"

namespace {

using namespace cachetest;
using kit::entitys::TableSchema;

// CallsTo matches these exact method paths against the recorded calls, so a misspelt path would
// make every count below zero.
constexpr char kSchemaGet[] = "/core.TableSchemaService/Get";
constexpr char kDataGet[] = "/core.TableDataService/Get";

using TableCache = Bed;
// Each TableCache test runs twice, against the single-node Redis and against the cluster, with
// KindName naming the two instances.
CACHETEST_BOTH_REDIS(TableCache);

TEST_P(TableCache, AStoredNullIsFetchedAndWrittenBackThenHitsCopyOrDecode) {
  // The local cache now follows the test's ManualClock until the guard is destroyed, so
  // clock.Advance can expire entries without waiting.
  ClockOf guard(cache::table::LocalCache(), clock);
  const std::string raw = R"({"id":"t1", "schema":{"properties":{"a":{"type":"string"}}}})";
  Answer(kSchemaGet, raw);
  // The text null already stored in Redis counts as a miss here: the test expects one platform
  // call and the field overwritten with the platform's bytes.
  Store(project + ":table", "t1", "null");

  TableSchema first;
  cache::table::Get(Bg(), redis(), *dac, project, "t1", first);
  EXPECT_EQ(CallsTo(kSchemaGet), 1u);
  // Last() is the most recent recorded call, so this checks the fetch asked for the requested id.
  EXPECT_EQ(p.rec.Last().Request<::api::GetOrDeleteRequest>().id(), "t1");
  EXPECT_EQ(Field(project + ":table", "t1"), raw) << "the platform's bytes, unchanged";
  EXPECT_EQ(first.id, "t1");

  // Local hits: a target of the kept type gets a copy, another type the kept bytes decoded.
  TableSchema same;
  cache::table::Get(Bg(), redis(), *dac, project, "t1", same);
  EXPECT_EQ(same.id, "t1");
  EXPECT_EQ(same.schema, first.schema);
  json other;
  // A json target differs from the kept TableSchema, so the kept bytes are decoded into it, still
  // with no second call.
  cache::table::Get(Bg(), redis(), *dac, project, "t1", other);
  EXPECT_EQ(other, json::parse(raw));
  EXPECT_EQ(CallsTo(kSchemaGet), 1u);

  // After the local lifetime, Redis answers.
  clock.Advance(cache::kLifetime);
  json again;
  cache::table::Get(Bg(), redis(), *dac, project, "t1", again);
  EXPECT_EQ(again["id"], "t1");
  EXPECT_EQ(CallsTo(kSchemaGet), 1u);
}

TEST_P(TableCache, ADefinitionInRedisIsUsedWithoutThePlatform) {
  // No answer is set for kSchemaGet in this test, so had Get asked the platform it would have
  // failed instead of filling t.
  Store(project + ":table", "t2", R"({"id":"t2"})");
  TableSchema t;
  cache::table::Get(Bg(), redis(), *dac, project, "t2", t);
  EXPECT_EQ(t.id, "t2");
  EXPECT_EQ(CallsTo(kSchemaGet), 0u);
}

TEST_P(TableCache, RecordsAreKeyedByTheTextOfTheirId) {
  ClockOf guard(cache::table_data::LocalCache(), clock);
  const std::string raw = R"({"id":"5","v":1})";
  Answer(kDataGet, raw);
  json byInt, byText, byNumber;
  // The int 5, the text "5" and the JSON number 5.0 must all become the key "5": the request id,
  // the Redis field and the single call count below all rely on it.
  cache::table_data::Get(Bg(), redis(), *dac, project, "t1", 5, byInt);
  EXPECT_EQ(CallsTo(kDataGet), 1u);
  auto req = p.rec.Last().Request<::core::GetOrDeleteDataRequest>();
  EXPECT_EQ(req.table(), "t1");
  EXPECT_EQ(req.id(), "5");
  EXPECT_EQ(Field(project + ":t1", "5"), raw);
  cache::table_data::Get(Bg(), redis(), *dac, project, "t1", std::string("5"), byText);
  cache::table_data::Get(Bg(), redis(), *dac, project, "t1", json(5.0), byNumber);
  EXPECT_EQ(CallsTo(kDataGet), 1u) << "the same local key";
  EXPECT_EQ(byText, byInt);
  EXPECT_EQ(byNumber, byInt);

  // An id of no scalar kind is the empty text, which the platform refuses.
  json none;
  // kDataGet still has an answer set here, so this failure is not the played platform's
  // unanswered-method failure; the whole text is compared.
  EXPECT_EQ(FailureText([&] { cache::table_data::Get(Bg(), redis(), *dac, project, "t1", json::array({1}), none); }),
            "查询接口错误,调用工作表记录详情grpc错误,id为空");
}

TEST_P(TableCache, ARecordStoredAsNullIsDecodedAsNullAndKept) {
  // Unlike a table definition, a record stored as null is a hit: it decodes to null, asks nothing
  // and is kept locally.
  Store(project + ":t1", "r1", "null");
  // The local cache outlives single tests, so its size is measured rather than assumed to start at
  // zero.
  const size_t kept = cache::table_data::LocalCache().Len();
  json target = "before";
  cache::table_data::Get(Bg(), redis(), *dac, project, "t1", std::string("r1"), target);
  EXPECT_TRUE(target.is_null());
  EXPECT_EQ(CallsTo(kDataGet), 0u);
  EXPECT_EQ(cache::table_data::LocalCache().Len(), kept + 1);

  // Bytes that do not decode into the target: the record's own failure, nothing kept.
  Store(project + ":t1", "r2", R"("text")");
  TableSchema t;
  // rfind with position 0 is a starts-with test: the JSON string cannot decode into a TableSchema,
  // and the failure keeps its own prefix.
  EXPECT_EQ(FailureText([&] { cache::table_data::Get(Bg(), redis(), *dac, project, "t1", std::string("r2"), t); })
                .rfind("解序列化工作表记录错误,", 0),
            0u);
  EXPECT_EQ(cache::table_data::LocalCache().Len(), kept + 1);
}

using RecordCache = Bed;
CACHETEST_BOTH_REDIS(RecordCache);

// Departments and system variables: fetched by the platform's name of the kind, written back to
// their hash as the platform's bytes, then read from the local level and from Redis.
TEST_P(RecordCache, FetchWriteBackAndHitsOfDepartmentsAndSystemVariables) {
  // Both local caches follow the test clock, so one Advance expires the entries of both kinds.
  ClockOf g1(cache::department::LocalCache(), clock);
  ClockOf g2(cache::system_variable::LocalCache(), clock);
  struct Case {
    const char* method;
    std::string hash;
    std::string raw;
    // Returning the address lets the test compare identity: a local hit must hand back the very
    // object kept, not a copy.
    std::function<std::pair<const void*, std::string>()> get;  // the record's address and name
  };
  std::vector<Case> cases = {
      {"/core.DeptService/Get", project + ":dept", R"({"id":"k1",  "name":"研发部"})",
       [&] {
         auto d = cache::department::Get(Bg(), redis(), *dac, project, "k1");
         return std::pair<const void*, std::string>(d.get(), d->name);
       }},
      {"/core.SystemVariableService/Get", project + ":system_variable", R"({"id":"k1", "name":"研发部","value":3})",
       [&] {
         auto v = cache::system_variable::Get(Bg(), redis(), *dac, project, "k1");
         return std::pair<const void*, std::string>(v.get(), v->name);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    Answer(k.method, k.raw);
    // The first call misses both levels, fetches, and writes the platform's text unchanged into
    // the kind's hash.
    auto [fetched, name] = k.get();
    EXPECT_EQ(name, "研发部");
    EXPECT_EQ(CallsTo(k.method), 1u);
    EXPECT_EQ(Field(k.hash, "k1"), k.raw);
    EXPECT_EQ(k.get().first, fetched) << "a local hit hands out the kept record";
  }
  // Both kinds expire locally together; each next read must come from Redis, leaving the call
  // count per method at one.
  clock.Advance(cache::kLifetime);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    auto [decoded, name] = k.get();
    EXPECT_EQ(name, "研发部");
    EXPECT_EQ(CallsTo(k.method), 1u) << "Redis answered";
  }
}

TEST_P(RecordCache, ARedisFailureOtherThanNilDoesNotReachThePlatform) {
  Answer("/core.DeptService/Get", R"({"id":"k1"})");
  const size_t kept = cache::department::LocalCache().Len();
  // The hash's name holds a plain text, so HGET answers WRONGTYPE.
  ASSERT_FALSE(redis().Set(Bg(), project + ":dept", "text", {}).Err());
  // The failure carries the Redis read prefix followed by Redis's own WRONGTYPE message.
  auto text = FailureText([&] { (void)cache::department::Get(Bg(), redis(), *dac, project, "k1"); });
  EXPECT_EQ(text.rfind("查询内存数据库错误,WRONGTYPE", 0), 0u) << text;

  // An ended context fails the Redis read too, and still nothing asks the platform.
  auto [ctx, cancel] = kit::contextx::WithCancel(Bg());
  // Cancelling before the call makes the Redis read fail at once.
  cancel();
  text = FailureText([&] { (void)cache::department::Get(ctx, redis(), *dac, project, "k2"); });
  EXPECT_EQ(text.rfind("查询内存数据库错误,", 0), 0u) << text;
  // An answer was set for this method, so any fall-through to the platform would have been counted
  // here.
  EXPECT_EQ(CallsTo("/core.DeptService/Get"), 0u);
  EXPECT_EQ(cache::department::LocalCache().Len(), kept);
}

TEST_P(RecordCache, AFailedFetchKeepsNothingAndTheNextReadAsksAgain) {
  const char* method = "/core.SystemVariableService/Get";
  const size_t kept = cache::system_variable::LocalCache().Len();
  // No answer is set, so the played platform replies unsuccessfully and the fetch failure ends
  // with the played detail.
  EXPECT_EQ(FailureText([&] { (void)cache::system_variable::Get(Bg(), redis(), *dac, project, "v1"); }),
            "查询接口错误,调用系统变量详情grpc错误,响应不成功, 细节");
  EXPECT_EQ(cache::system_variable::LocalCache().Len(), kept);
  // Field returns "" for an absent field, so the failed fetch wrote nothing back.
  EXPECT_EQ(Field(project + ":system_variable", "v1"), "");
  Answer(method, R"({"id":"v1","value":true})");
  auto v = cache::system_variable::Get(Bg(), redis(), *dac, project, "v1");
  EXPECT_EQ(v->value, json(true));
  // Two calls: the failure was not remembered, so the second read asked again.
  EXPECT_EQ(CallsTo(method), 2u);
}

// Flow lists use only the played platform and the local caches; GetByType takes no Redis client.
class FlowCache : public ::testing::Test, public Played {};

TEST_F(FlowCache, FlowsOfATypeAreQueriedWithEveryColumnAndKeptEvenWhenEmpty) {
  ClockOf guard(cache::flow::LocalCache(), clock);
  const char* method = "/flow.FlowService/Query";
  Answer(method, R"([{"id":"f1","type":"指令事件"}])");
  auto flows = cache::flow::GetByType(Bg(), *dac, project, "指令事件");
  ASSERT_EQ(flows->size(), 1u);
  EXPECT_EQ((*flows)[0].id, "f1");
  // The query is compared as exact text, so the filter, the column set and their order and spacing
  // must all match.
  EXPECT_EQ(p.rec.Last().Request<::api::QueryRequest>().query(),
            R"({"filter":{"type":"指令事件"},"project":{"createTime":1,"disable":1,"endTime":1,"extra":1,)"
            R"("flow":1,"hasNoPublish":1,"id":1,"invalid":1,"isDelete":1,"modifyTime":1,"name":1,)"
            R"("publishFlow":1,"settings":1,"startTime":1,"status":1,"type":1}})");
  // Compares the list handles, so the second call must return the very list kept by the first.
  EXPECT_EQ(cache::flow::GetByType(Bg(), *dac, project, "指令事件"), flows) << "the same list";

  Answer(method, "[]");
  auto none = cache::flow::GetByType(Bg(), *dac, project, "驱动事件");
  EXPECT_TRUE(none->empty());
  // An empty list is kept like any other: no call is made for the repeat.
  EXPECT_EQ(cache::flow::GetByType(Bg(), *dac, project, "驱动事件"), none);
  EXPECT_EQ(CallsTo(method), 2u);
  clock.Advance(cache::kLifetime);
  (void)cache::flow::GetByType(Bg(), *dac, project, "驱动事件");
  EXPECT_EQ(CallsTo(method), 3u) << "asked again after the lifetime";
}

TEST_F(FlowCache, AFailedQueryIsRememberedBrieflyUnlessItsCallerCancelled) {
  // Failures sit in their own cache with their own lifetime, so both caches need the test clock.
  ClockOf flows(cache::flow::LocalCache(), clock);
  ClockOf failures(cache::flow::FailureCache(), clock);
  const char* method = "/flow.FlowService/Query";
  const char* prefix = "按类型查询流程错误,查询接口错误,调用流程grpc错误,";
  struct Case {
    std::string name;
    bool refused;   // the platform refuses; else the caller's context has ended before the call
    bool cancelled; // ended by a cancel (else by its deadline)
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"refused", true, false, true},
      {"deadline", false, false, true},
      {"cancelled", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A type of its own per case keeps a list or failure remembered by an earlier case from
    // answering.
    const std::string type = "指令事件-" + c.name;
    const size_t kept = cache::flow::LocalCache().Len();
    if (c.refused) {
      Unanswer(method);
    } else {
      Answer(method, "[]");
    }
    kit::contextx::Context ctx = Bg();
    kit::contextx::WithCancelResult ended;
    if (!c.refused) {
      // A zero-second timeout yields a context already past its deadline, distinct from the
      // cancelled one.
      ended = c.cancelled ? kit::contextx::WithCancel(Bg()) : kit::contextx::WithTimeout(Bg(), std::chrono::seconds(0));
      if (c.cancelled) ended.cancel();
      ctx = ended.ctx;
    }
    const std::string first = FailureText([&] { (void)cache::flow::GetByType(ctx, *dac, project, type); });
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
    if (c.refused) { EXPECT_EQ(first, std::string(prefix) + "响应不成功, 细节"); }
    EXPECT_EQ(cache::flow::LocalCache().Len(), kept) << "no list is kept for a failure";

    // The platform answers now; a remembered failure is given again without asking it.
    Answer(method, "[]");
    // Later counts are measured from this snapshot, since earlier failing calls may or may not
    // have reached the platform.
    const size_t asked = CallsTo(method);
    if (c.remembered) {
      EXPECT_EQ(FailureText([&] { (void)cache::flow::GetByType(Bg(), *dac, project, type); }), first);
      EXPECT_EQ(CallsTo(method), asked);
      // Advancing by kFailureLifetime expires the remembered failure so the next read asks again.
      clock.Advance(cache::flow::kFailureLifetime);
    }
    // Exactly one new call then returns the empty list; in the cancelled case this happens without
    // advancing, since nothing was remembered.
    EXPECT_TRUE(cache::flow::GetByType(Bg(), *dac, project, type)->empty());
    EXPECT_EQ(CallsTo(method), asked + 1);
  }
}

}  // namespace

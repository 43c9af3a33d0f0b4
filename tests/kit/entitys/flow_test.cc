/*
 * Tests the `Flow` record and its `FlowSchema` form. The cases cover the stored column list and
 * sizes, decoding platform JSON into a form and converting between form and row, and how empty
 * values map to unset columns. They also check that an end time in the past marks the form
 * invalid, and the failure texts from bad times, unencodable JSON and malformed stored columns.
 * Times are accepted as plain local text or RFC 3339 and come back as RFC 3339 with the local
 * offset, which the expectations assume is +08:00.
 */
#include "kit/entitys/flow.h"

#include <gtest/gtest.h>

#include "entitys_test_util.h"

namespace ke = kit::entitys;
using nlohmann::json;

namespace {

using entitys_test::FailureOf;
using entitys_test::Local;
using entitys_test::StartsWith;

TEST(EntitysFlow, ColumnTable) {
  EXPECT_EQ(ke::CheckTable<ke::Flow>(), std::vector<std::string>{});
  EXPECT_EQ(ke::Flow::TableName(), "flow");
  // The flow lookups' projection: every stored column in order.
  const std::vector<std::string_view> want = {
      "id", "name", "flow", "settings", "type", "disable", "isDelete", "invalid", "createTime",
      "modifyTime", "startTime", "endTime", "extra", "publishFlow", "status", "hasNoPublish"};
  EXPECT_EQ(ke::Flow::Columns().ColumnNames(), want);
  EXPECT_EQ(ke::Flow::Columns().FindColumn("id")->size, 30);
  EXPECT_EQ(ke::Flow::Columns().FindColumn("name")->size, 100);
}

TEST(EntitysFlow, GoldenAndRoundTrip) {
  // An empty form encodes as {}, so unset members are all omitted.
  EXPECT_EQ(ke::EncodeJSON(ke::FlowSchema{}), "{}");
  // Mixed-case and unknown keys are accepted, times arrive as plain local text or RFC 3339, and
  // the far-future end time leaves invalid as given.
  const std::string platform =
      R"({"Id":"f1","name":"泵站","flow":{"cells":[{"id":"n1","shape":"start"}]},)"
      R"("SETTINGS":{"eventType":"驱动事件","table":{"id":"t1"}},"type":"驱动事件","disable":false,)"
      R"("isDelete":false,"invalid":false,"createTime":"2023-05-01 10:20:30",)"
      R"("modifyTime":"2023-05-02T10:20:30+08:00","startTime":"2023-05-03 00:00:00",)"
      R"("endTime":"2999-01-01 00:00:00","extra":{"e":1},"publishFlow":[{"version":1}],)"
      R"("status":"published","hasNoPublish":true,"other":"dropped"})";
  ke::FlowSchema form;
  ke::DecodeJSON(platform, form);
  // ToEntity turns JSON members back into text and parses plain times in local time, giving
  // +08:00.
  ke::Flow row = form.ToEntity();
  EXPECT_EQ(row.Settings, R"({"eventType":"驱动事件","table":{"id":"t1"}})");
  EXPECT_EQ(row.CreateTime.FormatRFC3339(), "2023-05-01T10:20:30+08:00");
  EXPECT_EQ(row.ModifyTime->FormatRFC3339(), "2023-05-02T10:20:30+08:00");

  ke::FlowSchema back;
  back.FromEntity(&row);
  // The form rebuilt from the row writes every time as RFC 3339 and drops the unknown key; a
  // second ToEntity then matches the first row exactly.
  EXPECT_EQ(ke::EncodeJSON(back),
            R"({"id":"f1","name":"泵站","flow":{"cells":[{"id":"n1","shape":"start"}]},)"
            R"("settings":{"eventType":"驱动事件","table":{"id":"t1"}},"type":"驱动事件","disable":false,)"
            R"("isDelete":false,"invalid":false,"createTime":"2023-05-01T10:20:30+08:00",)"
            R"("modifyTime":"2023-05-02T10:20:30+08:00","startTime":"2023-05-03T00:00:00+08:00",)"
            R"("endTime":"2999-01-01T00:00:00+08:00","extra":{"e":1},"publishFlow":[{"version":1}],)"
            R"("status":"published","hasNoPublish":true})");
  ke::Flow again = back.ToEntity();
  EXPECT_EQ(ke::EncodeJSON(again), ke::EncodeJSON(row));
}

TEST(EntitysFlow, EmptyValues) {
  ke::FlowSchema form;
  form.settings = json::object();  // no member: NULL
  form.flow = json::object();      // present: {}
  form.extra = json::object();
  form.publishFlow.emplace();
  // Type, Status and StartTime were never set and stay unset, and a present empty publishFlow list
  // is stored as [].
  ke::Flow row = form.ToEntity();
  EXPECT_FALSE(row.Settings);
  EXPECT_EQ(row.Flow, "{}");
  EXPECT_EQ(row.Extra, "{}");
  EXPECT_EQ(row.PublishFlow, "[]");
  EXPECT_FALSE(row.Type);
  EXPECT_FALSE(row.Status);
  EXPECT_FALSE(row.StartTime);
}

TEST(EntitysFlow, EndTimeMarksInvalid) {
  // The clock is held at 1700000000, so the cases fall one second before, exactly at, and 100
  // seconds after the present.
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  kit::timex::ScopedClock clock(now);
  struct Case {
    int64_t end;
    std::optional<bool> rowInvalid;
    std::optional<bool> want;
  };
  // An end time before now forces invalid to true whatever the row holds; otherwise the row's
  // value, unset included, is copied as is.
  const Case cases[] = {
      {1699999999, false, true},         // one second past
      {1699999999, std::nullopt, true},  // NULL too
      {1700000000, false, false},        // the current second keeps the row's value
      {1700000100, std::nullopt, std::nullopt},
      {1700000100, true, true},
  };
  for (const auto& c : cases) {
    ke::Flow row;
    row.EndTime = kit::timex::Time::Unix(c.end);
    row.Invalid = c.rowInvalid;
    ke::FlowSchema form;
    form.FromEntity(&row);
    EXPECT_EQ(form.invalid, c.want) << c.end;
  }
}

TEST(EntitysFlow, Failures) {
  struct Case {
    std::function<void(ke::FlowSchema&)> set;
    std::string prefix;
  };
  // Each case puts one bad member on an empty form: 30 February and second 61 both fail parsing,
  // as does NaN inside flow.
  const Case to[] = {
      {[](ke::FlowSchema& f) { f.startTime = "2023-02-30 00:00:00"; }, "flowSchema field startTime err, parsing time "},
      {[](ke::FlowSchema& f) { f.createTime = "x"; }, "flowSchema field createTime err, "},
      {[](ke::FlowSchema& f) { f.endTime = "2023-01-01 00:00:61"; }, "flowSchema field endTime err, "},
      {[](ke::FlowSchema& f) { f.flow = json{{"n", std::nan("")}}; }, "flowSchema field flow err, "},
  };
  for (const auto& c : to) {
    ke::FlowSchema f;
    c.set(f);
    std::string text = FailureOf([&] { f.ToEntity(); });
    // Only the prefix is checked, since the rest comes from the time or JSON library.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
  }
  struct RowCase {
    std::function<void(ke::Flow&)> set;
    std::string prefix;
  };
  // Stored text must parse and fit its column: empty settings, an array in flow, truncated extra
  // and an object in publishFlow each fail.
  const RowCase from[] = {
      {[](ke::Flow& r) { r.Settings = ""; }, "flow field settings err, "},
      {[](ke::Flow& r) { r.Flow = "[]"; }, "flow field flow err, "},
      {[](ke::Flow& r) { r.Extra = "{"; }, "flow field extra err, "},
      {[](ke::Flow& r) { r.PublishFlow = "{}"; }, "flow field publishFlow err, "},
  };
  for (const auto& c : from) {
    ke::Flow r;
    c.set(r);
    ke::FlowSchema f;
    std::string text = FailureOf([&] { f.FromEntity(&r); });
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
  }
  ke::FlowSchema f;
  // A null row gives only the record name and is nil, with no field prefix.
  EXPECT_EQ(FailureOf([&] { f.FromEntity(nullptr); }), "flow is nil");
}

}  // namespace

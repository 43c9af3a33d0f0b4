/*
 * Tests the report and warning records: column tables and index order, the exact forms FromEntity
 * builds, recursive decoding of JSON with keys in any case, and the ToEntity and FromEntity
 * conversions with their error paths. FailureText catches each error as text, and the test matches
 * it by a prefix. The prefix names the form or row, the field and any nested record. FullReport
 * and FullWarning set every column, so the round trips at the end can compare whole encodings.
 */
#include "kit/entitys/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "entitys_test_util.h"

namespace ke = kit::entitys;
using nlohmann::json;

namespace {

using entitys_test::FailureText;
using entitys_test::Local;
using entitys_test::StartsWith;

// A report with every column set, its times in the local zone and JSON text columns filled.
ke::Report FullReport() {
  ke::Report r;
  r.ID = "r1";
  r.Name = "日报";
  r.Interval = "day";
  r.IntervalNum = 1;
  r.Type = "sum";
  r.ReportType = "table";
  r.CanEdit = "yes";
  r.StartTime = "08:00";
  r.CreateTime = Local(2023, 12, 14, 10, 30, 5);
  r.CatalogID = "c1";
  r.TableInfoID = "tb1";
  r.TableDataID = "d1";
  r.Table = R"({"cols":["a"]})";
  r.CreatorID = "u1";
  r.ModifyUserID = "u2";
  r.ExportUserID = "u3";
  r.PrintUserID = "u4";
  r.ModifyTime = Local(2023, 12, 15, 1, 2, 3);
  r.PrintTime = Local(2023, 12, 16, 1, 2, 3);
  r.ExportTime = Local(2023, 12, 17, 1, 2, 3);
  r.DataList = R"([{"v":1.5}])";
  return r;
}

// A warning with every column set. Type is a JSON array of strings, so FromEntity turns it into an
// array.
ke::Warning FullWarning() {
  ke::Warning w;
  w.ID = "w1";
  w.Level = "high";
  w.Uid = "A-1";
  w.Type = R"(["超温","超压"])";
  w.Status = "unconfirmed";
  w.Processed = "no";
  w.Desc = "d";
  w.Audio = "a.mp3";
  w.Interval = 30;
  w.Ruleid = "rule1";
  w.Remark = "r";
  w.TableID = "tb1";
  w.TableDataID = "rec1";
  w.Fields = R"([{"t":90}])";
  w.RecoveryFields = R"([{"t":20}])";
  w.Time = Local(2023, 12, 14, 10, 30, 5);
  w.RecoveryTime = Local(2023, 12, 14, 11, 0, 0);
  w.ConfirmTime = Local(2023, 12, 14, 10, 40, 0);
  w.HandleTime = Local(2023, 12, 14, 10, 50, 0);
  w.Other = R"({"o":1})";
  w.WarnTag = R"({"tag":"t"})";
  w.TimesOfPlay = R"({"n":3})";
  w.Handle = true;
  w.Alert = false;
  w.HandleUserID = "u1";
  w.ConfirmUserID = "u2";
  return w;
}

TEST(EntitysReport, ColumnTables) {
  EXPECT_EQ(ke::CheckTable<ke::Report>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<ke::Warning>(), std::vector<std::string>{});
  EXPECT_EQ(ke::Report::TableName(), "report");
  EXPECT_EQ(ke::Warning::TableName(), "warning");
  // A report's modifyTime is its writer's: the store never fills it.
  EXPECT_FALSE(ke::Report::Columns().FindColumn("modifyTime")->auto_update_time());
  // A warning's time is filled when the row is created, which is why ToEntity drops any time a
  // form carries.
  EXPECT_TRUE(ke::Warning::Columns().FindColumn("time")->auto_create_time());
  EXPECT_TRUE(ke::Warning::Columns().FindColumn("table")->not_null());
  const auto& idx = ke::Warning::Columns().indexes;
  // Index 2 sorts status and processed ascending and time newest first.
  ASSERT_EQ(idx.size(), 5u);
  EXPECT_EQ(idx[2].name, "idx_status_processed_time");
  ASSERT_EQ(idx[2].Columns().size(), 3u);
  EXPECT_EQ(idx[2].Columns()[1].column, "processed");
  EXPECT_TRUE(idx[2].Columns()[2].descending);
  EXPECT_FALSE(idx[2].Columns()[0].descending);
}

TEST(EntitysReport, GoldenForms) {
  EXPECT_EQ(ke::EncodeJSON(ke::ReportSchema{}), "{}");
  EXPECT_EQ(ke::EncodeJSON(ke::WarningSchema{}), "{}");

  ke::Report empty;
  ke::ReportSchema nearly;
  nearly.FromEntity(&empty);  // name and startTime are written even when empty
  EXPECT_EQ(ke::EncodeJSON(nearly), R"({"name":"","startTime":""})");

  ke::Report r = FullReport();
  r.TableData = R"({"id":"d1","v":2})";
  r.Creator = std::make_shared<ke::User>();
  r.Creator->ID = "u1";
  // A loaded creator's password must not appear anywhere in the encoded text.
  r.Creator->Password = "never-written";
  ke::ReportSchema form;
  form.FromEntity(&r);
  std::string text = ke::EncodeJSON(form);
  EXPECT_EQ(text.find("never-written"), std::string::npos);
  json v = kit::json::Parse(text);
  v.erase("creator");  // the user's own form is the user record's business
  // The expected text lists keys alphabetically, so this comparison ignores field order, which the
  // next check pins separately. TableData comes from the row's text, not from TableDataID.
  EXPECT_EQ(kit::json::Marshal(v),
            R"({"canEdit":"yes","createTime":"2023-12-14T10:30:05+08:00","dataList":[{"v":1.5}],)"
            R"("exportTime":"2023-12-17T01:02:03+08:00","id":"r1","interval":"day","interval_num":1,)"
            R"("modifyTime":"2023-12-15T01:02:03+08:00","name":"日报","printTime":"2023-12-16T01:02:03+08:00",)"
            R"("reportType":"table","startTime":"08:00","table":{"cols":["a"]},"tableData":{"id":"d1","v":2},)"
            R"("type":"sum"})");
  // Keys in declared order.
  EXPECT_TRUE(StartsWith(text, R"({"id":"r1","name":"日报","type":"sum","reportType":"table","tableData":)"))
      << text;

  ke::Warning w = FullWarning();
  ke::WarningSchema wf;
  wf.FromEntity(&w);
  // JSON text columns come back as JSON values: type and fields as arrays, other, warnTag and
  // timesOfPlay as objects. Every time is written with the local offset.
  EXPECT_EQ(ke::EncodeJSON(wf),
            R"({"id":"w1","level":"high","uid":"A-1","type":["超温","超压"],"status":"unconfirmed",)"
            R"("processed":"no","desc":"d","remark":"r","audio":"a.mp3","interval":30,"ruleid":"rule1",)"
            R"("fields":[{"t":90}],"recoveryFields":[{"t":20}],"time":"2023-12-14T10:30:05+08:00",)"
            R"("recoveryTime":"2023-12-14T11:00:00+08:00","confirmTime":"2023-12-14T10:40:00+08:00",)"
            R"("handleTime":"2023-12-14T10:50:00+08:00","other":{"o":1},"warnTag":{"tag":"t"},)"
            R"("timesOfPlay":{"n":3},"handle":true,"alert":false})");
}

// Keys match regardless of case at every depth, down to a department's users' roles, and unknown
// keys are dropped.
TEST(EntitysReport, DecodesPlatformJsonRecursively) {
  const std::string platform =
      R"({"ID":"w1","Type":"超温","INTERVAL":5,"Table":{"id":"tb1"},"TableData":{"id":3},)"
      R"("Department":[{"ID":"d1","Users":[{"id":"u1","Password":"p","Roles":[{"id":"r1"}]}]}],)"
      R"("departmentids":["d1"],"handleuser":{"id":"u9"},"Fields":[{"a":1}],"zzz":{"q":1}})";
  ke::WarningSchema w;
  ke::DecodeJSON(platform, w);
  ASSERT_EQ(w.department.size(), 1u);
  ASSERT_EQ(w.department[0].users.size(), 1u);
  EXPECT_EQ(w.department[0].users[0].password.value(), "p");
  ASSERT_EQ(w.department[0].users[0].roles.size(), 1u);
  std::string text = ke::EncodeJSON(w);
  EXPECT_EQ(text.find("\"p\""), std::string::npos) << text;  // passwords never written
  EXPECT_TRUE(StartsWith(text, R"({"id":"w1","type":"超温","interval":5,"table":{"id":"tb1"},)"
                               R"("tableData":{"id":3},"fields":[{"a":1}],"departmentIds":["d1"],)"
                               R"("department":[{"id":"d1","users":[{"id":"u1",)"))
      << text;
  // ToEntity takes the ids from table, tableData and handleUser. tableData's numeric id 3 becomes
  // the text "3", a plain string type is stored as it is, and department rows are not copied.
  ke::Warning row = w.ToEntity();
  EXPECT_EQ(row.TableID, "tb1");
  EXPECT_EQ(row.TableDataID, "3");
  EXPECT_EQ(row.HandleUserID, "u9");
  EXPECT_EQ(row.Type, "超温");
  EXPECT_TRUE(row.Department.empty());
}

// Empty name and startTime are kept as present values.
TEST(EntitysReport, ReportConversions) {
  ke::ReportSchema f;
  f.name = "";
  f.startTime = "";
  f.modifyTime = "2023-12-15 01:02:03";
  f.tableData = json{{"id", 12.0}};
  f.table = json::object();
  f.dataList = std::vector<json>{};
  f.focus = true;  // carried only
  ke::Report r = f.ToEntity();
  EXPECT_EQ(r.Name, "");
  ASSERT_TRUE(r.ModifyTime);
  EXPECT_TRUE(r.ModifyTime->Equal(Local(2023, 12, 15, 1, 2, 3)));
  // tableData's id 12.0 is written as "12", and the empty table object and empty dataList become
  // "{}" and "[]".
  EXPECT_EQ(r.TableDataID, "12");
  EXPECT_EQ(r.Table, "{}");
  EXPECT_EQ(r.DataList, "[]");
  EXPECT_FALSE(r.PrintTime);

  struct ToCase {
    std::function<void(ke::ReportSchema&)> edit;
    std::string prefix;
  };
  // Each case sets one bad value: a date that does not exist, such as month 13 or February 30,
  // text that is not a time, or a NaN that JSON cannot encode.
  const ToCase to[] = {
      {[](ke::ReportSchema& s) { s.modifyTime = "2023-13-01"; }, "reportSchema field modifyTime err, "},
      {[](ke::ReportSchema& s) { s.exportTime = "x"; }, "reportSchema field exportTime err, "},
      {[](ke::ReportSchema& s) { s.printTime = "2023-02-30"; }, "reportSchema field printTime err, "},
      {[](ke::ReportSchema& s) { s.createTime = "bad"; }, "reportSchema field createTime err, "},
      {[](ke::ReportSchema& s) { s.table = json{{"n", NAN}}; }, "reportSchema field table err, "},
      {[](ke::ReportSchema& s) { s.dataList = std::vector<json>{json{{"n", NAN}}}; },
       "reportSchema field DataList err, "},
  };
  for (const auto& c : to) {
    ke::ReportSchema s;
    c.edit(s);
    std::string text = FailureText([&] { s.ToEntity(); });
    EXPECT_TRUE(StartsWith(text, c.prefix)) << text;
  }

  // A null row fails with a fixed text and no prefix.
  EXPECT_EQ(FailureText([] { ke::ReportSchema().FromEntity(nullptr); }), "report is nil");
  struct FromCase {
    std::function<void(ke::Report&)> edit;
    std::string prefix;
  };
  // Each case breaks one column of an otherwise full report, so the error comes only from that
  // column.
  const FromCase from[] = {
      {[](ke::Report& r) { r.TableData = ""; }, "report field tableData err, "},
      {[](ke::Report& r) { r.Table = "[1]"; }, "report field table err, "},
      {[](ke::Report& r) { r.DataList = ""; }, "report field DataList err, "},
      {[](ke::Report& r) { r.DataList = "[1]"; }, "report field DataList err, "},
      {[](ke::Report& r) {
         r.PrintUser = std::make_shared<ke::User>();
         r.PrintUser->PageSetting = "";
       },
       "report field printUser err, user field pageSetting err, "},
      {[](ke::Report& r) {
         // A broken site inside a loaded catalog reports the path through both nested records.
         r.Catalog = std::make_shared<ke::Catalog>();
         r.Catalog->Site = std::make_shared<ke::Site>();
         r.Catalog->Site->Routes = "";
       },
       "report field catalog err, Catalog field Site err, site field Routes err, "},
  };
  for (const auto& c : from) {
    ke::Report r = FullReport();
    c.edit(r);
    std::string text = FailureText([&] { ke::ReportSchema().FromEntity(&r); });
    EXPECT_TRUE(StartsWith(text, c.prefix)) << text;
  }
}

// Type round-trips: an array is stored as its JSON text and read back as the same array.
TEST(EntitysReport, WarningConversions) {
  ke::WarningSchema f;
  f.type = json::array({"a", "b"});
  ke::Warning r = f.ToEntity();
  EXPECT_EQ(r.Type, R"(["a","b"])");
  ke::WarningSchema back;
  back.FromEntity(&r);
  EXPECT_EQ(back.type, json::array({"a", "b"}));
  f.type = "";
  EXPECT_EQ(f.ToEntity().Type, "");  // an empty text is stored, not NULL
  f.type = json();
  // A null type leaves the column unset, while an object is stored as its JSON text.
  EXPECT_FALSE(f.ToEntity().Type);
  f.type = json{{"k", 1}};
  EXPECT_EQ(f.ToEntity().Type, R"({"k":1})");
  f.type = json::array({NAN});
  // A NaN in the type fails with this prefix followed by the JSON encoder's message.
  EXPECT_TRUE(StartsWith(FailureText([&] { f.ToEntity(); }), "序列化报警类型失败:json: "));
  f.type = json();
  f.time = "2023-12-14 10:30:05";  // the store sets it
  f.departmentIds = {"d1"};
  f.department.resize(1);
  f.fields = std::vector<json>{};
  r = f.ToEntity();
  // The time is left zero, department ids are not copied to the row, and an empty fields list is
  // stored as [].
  EXPECT_TRUE(r.Time.IsZero());
  EXPECT_TRUE(r.DepartmentIds.empty());
  EXPECT_EQ(r.Fields, "[]");
  // Month 13 in confirmTime fails with the field named in the prefix.
  f.confirmTime = "2023-13-01 00:00:00";
  EXPECT_TRUE(StartsWith(FailureText([&] { f.ToEntity(); }), "warningSchema field confirmTime err, "));
  f.confirmTime.clear();
  f.warnTag = json{{"n", NAN}};
  EXPECT_TRUE(StartsWith(FailureText([&] { f.ToEntity(); }), "warningSchema field warnTag err, "));

  EXPECT_EQ(FailureText([] { ke::WarningSchema().FromEntity(nullptr); }), "warning is nil");
  // Broken JSON and an array of numbers both fail with the same prefix, while text that is not
  // JSON at all comes back as a JSON string.
  ke::Warning text_type;
  text_type.Type = "[not json";
  EXPECT_TRUE(StartsWith(FailureText([&] { ke::WarningSchema().FromEntity(&text_type); }),
                         "解序列化报警类型失败:"));
  text_type.Type = "[1,2]";
  EXPECT_TRUE(StartsWith(FailureText([&] { ke::WarningSchema().FromEntity(&text_type); }),
                         "解序列化报警类型失败:"));
  text_type.Type = "plain";
  ke::WarningSchema plain;
  plain.FromEntity(&text_type);
  EXPECT_EQ(plain.type, json("plain"));

  struct FromCase {
    std::function<void(ke::Warning&)> edit;
    std::string prefix;
  };
  const FromCase from[] = {
      {[](ke::Warning& w) { w.Fields = ""; }, "warning field fields err, "},
      {[](ke::Warning& w) { w.RecoveryFields = "{}"; }, "warning field recoveryFields err, "},
      {[](ke::Warning& w) { w.Other = ""; }, "warning field other err, "},
      {[](ke::Warning& w) { w.WarnTag = "[]"; }, "warning field warnTag err, "},
      {[](ke::Warning& w) { w.TimesOfPlay = "1"; }, "warning field timesOfPlay err, "},
      {[](ke::Warning& w) { w.TableData = ""; }, "warning field tableData err, "},
      {[](ke::Warning& w) {
         w.Department.resize(2);
         w.Department[1].DataSetting = "";
       },
       "warning field department index [1] err, dept field dataSetting err, "},
      {[](ke::Warning& w) {
         w.ConfirmUser = std::make_shared<ke::User>();
         w.ConfirmUser->Extra = "";
       },
       "warning field confirmUser err, user field extra err, "},
      {[](ke::Warning& w) {
         w.HandleUser = std::make_shared<ke::User>();
         // Unclosed JSON in the user's extra fails just as empty text does.
         w.HandleUser->Extra = "[";
       },
       "warning field handleUser err, user field extra err, "},
  };
  for (const auto& c : from) {
    ke::Warning w = FullWarning();
    c.edit(w);
    std::string text = FailureText([&] { ke::WarningSchema().FromEntity(&w); });
    EXPECT_TRUE(StartsWith(text, c.prefix)) << text;
  }

  // Department ids travel only with the department rows.
  ke::Warning ids_only = FullWarning();
  ids_only.DepartmentIds = {"d1"};
  ke::WarningSchema no_ids;
  no_ids.FromEntity(&ids_only);
  // Ids alone are not written, and once a department row is present both the ids and the rows come
  // through.
  EXPECT_TRUE(no_ids.departmentIds.empty());
  ids_only.Department.resize(1);
  ids_only.Department[0].ID = "d1";
  ke::WarningSchema with_ids;
  with_ids.FromEntity(&ids_only);
  EXPECT_EQ(with_ids.departmentIds, std::vector<std::string>{"d1"});
  ASSERT_EQ(with_ids.department.size(), 1u);
  EXPECT_EQ(with_ids.department[0].id, "d1");
}

TEST(EntitysReport, RoundTrips) {
  ke::Report r = FullReport();
  ke::ReportSchema rf;
  rf.FromEntity(&r);
  // References travel as nested forms, which the loader fills from the slots.
  auto user = [](const std::string& id) {
    auto u = std::make_shared<ke::UserSchema>();
    u->id = id;
    return u;
  };
  // FromEntity writes no reference for an id without its loaded row, so each reference is set by
  // hand to carry its id back.
  rf.creator = user(r.CreatorID);
  rf.modifyUser = user(r.ModifyUserID);
  rf.exportUser = user(r.ExportUserID);
  rf.printUser = user(r.PrintUserID);
  rf.catalog = std::make_shared<ke::CatalogSchema>();
  rf.catalog->id = r.CatalogID;
  rf.tableInfo = std::make_shared<ke::TableSchema>();
  rf.tableInfo->id = r.TableInfoID;
  // The id is given as a string, so ToEntity yields the same TableDataID text.
  rf.tableData = json{{"id", r.TableDataID}};
  EXPECT_EQ(ke::EncodeJSON(rf.ToEntity()), ke::EncodeJSON(r));

  ke::Warning w = FullWarning();
  ke::WarningSchema wf;
  wf.FromEntity(&w);
  wf.table = std::make_shared<ke::TableSchema>();
  wf.table->id = w.TableID;
  wf.tableData = json{{"id", w.TableDataID}};
  wf.handleUser = user(w.HandleUserID);
  wf.confirmUser = user(w.ConfirmUserID);
  // The warning is converted before its time is cleared, and ToEntity leaves the time zero, so
  // both sides compare with an empty time.
  ke::Warning w2 = wf.ToEntity();
  w.Time = {};  // the store's
  EXPECT_EQ(ke::EncodeJSON(w2), ke::EncodeJSON(w));
}

}  // namespace

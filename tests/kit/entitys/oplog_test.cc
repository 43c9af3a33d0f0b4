/*
 * Tests the log record and its form. The first test checks the column table and indexes that Log
 * declares. The middle tests check how LogSchema::ToEntity turns form fields into row columns: the
 * time is read as UTC, JSON values are stored as text, and nested references are cut down to ids.
 * They also check how FromEntity rebuilds a form from a row. FailureOf catches each failure as
 * text, and the test matches it by prefix so the whole nested path of names is pinned. The last
 * two tests fix the exact encoding of a row and check that row, form, JSON, form and row again
 * give the same encoding.
 */
#include "kit/entitys/oplog.h"

#include <gtest/gtest.h>

#include "entitys_test_util.h"

namespace ke = kit::entitys;
using nlohmann::json;

namespace {

using entitys_test::FailureOf;
using entitys_test::Local;
using entitys_test::StartsWith;

// FromEntity writes this dataSetting when the row holds none, with every key present as empty text
// or null. Its encoding is therefore fixed text that later checks can compare whole.
const char* kEmptyDataSetting =
    R"({"table":{"id":"","title":""},"selectType":"","selectRecord":null,"query":null})";

// CheckTable returns mismatch texts between the column table and the row's fields, so an empty
// list means they agree.
TEST(EntitysLog, ColumnTableAndIndexes) {
  EXPECT_EQ(ke::CheckTable<ke::Log>(), std::vector<std::string>{});
  EXPECT_EQ(ke::Log::TableName(), "log");
  const auto& def = ke::Log::Columns();
  ASSERT_EQ(def.indexes.size(), 5u);
  // Indexes keep their declared order, so position 2 is idx_user_time. It sorts time newest first
  // and then user ascending.
  const auto& userTime = def.indexes[2];
  EXPECT_EQ(userTime.name, "idx_user_time");
  ASSERT_EQ(userTime.Columns().size(), 2u);
  EXPECT_EQ(userTime.Columns()[0].column, "time");
  EXPECT_TRUE(userTime.Columns()[0].descending);
  EXPECT_EQ(userTime.Columns()[1].column, "user");
  EXPECT_FALSE(userTime.Columns()[1].descending);
  EXPECT_EQ(def.FindColumn("data")->type, ke::ColumnType::kJsonb);
  EXPECT_TRUE(def.FindColumn("eventHandler")->indexed());
  EXPECT_FALSE(def.FindColumn("user")->indexed());  // indexed through idx_user
  // DataSetting is a field with no column. FindField still finds it, but stored() is false, so it
  // is never written to the table.
  EXPECT_FALSE(def.FindField("DataSetting")->stored());
}

TEST(EntitysLog, ToEntityTimeIsUtc) {
  ke::LogSchema form;
  form.time = "2024-01-02 03:04:05";
  ke::Log r = form.ToEntity();
  // Only the log form reads its time text as UTC. The wall clock 03:04:05 is kept and the offset
  // becomes Z.
  EXPECT_EQ(r.Time.FormatRFC3339(), "2024-01-02T03:04:05Z");
  // The same text in any other record is local time.
  EXPECT_EQ(ke::ParseTimeText(form.time).FormatRFC3339(), "2024-01-02T03:04:05+08:00");
  // A failure is the reading error alone.
  form.time = "2024-01-02 03:04:65";
  // 65 seconds cannot be read, so ToEntity throws. Only the start of the text is pinned, because
  // the rest is the time parser's wording.
  std::string text = FailureOf([&] { form.ToEntity(); });
  EXPECT_TRUE(StartsWith(text, "parsing time ")) << text;
}

// TableDataID is the text of tableData's id. Strings pass as they are, while numbers and booleans
// keep their JSON spelling, so 12 gives "12" and true gives "true". Null, a missing key and an
// object id all give the empty text.
TEST(EntitysLog, TableDataIds) {
  struct Case {
    const char* tableData;
    const char* column;
  };
  const Case cases[] = {
      {R"({"id":12})", "12"},       {R"({"id":"a1"})", "a1"}, {R"({"id":null})", ""},
      {R"({"name":"x"})", ""},      {R"({"id":{"x":1}})", ""}, {R"({"id":true})", "true"},
      {R"({"id":0.5})", "0.5"},
  };
  for (const auto& c : cases) {
    ke::LogSchema form;
    // Each case is built by decoding JSON into the form rather than by assigning fields.
    ke::DecodeJSON(std::string(R"({"tableData":)") + c.tableData + "}", form);
    EXPECT_EQ(form.ToEntity().TableDataID, c.column) << c.tableData;
  }

  struct Batch {
    const char* tableDatas;
    std::optional<std::string> column;
  };
  // TableDatas keeps only the usable ids and stores them as a JSON array of strings. Entries with
  // no id or a null id are skipped, and a numeric id 3 becomes "3". An empty input list leaves the
  // column unset, while a list with no usable ids gives [].
  const Batch batches[] = {
      {R"([{"id":"a"},{"x":1},{"id":"b"}])", R"(["a","b"])"},
      {R"([{"x":1},{"id":null}])", "[]"},
      {"[]", std::nullopt},
      {R"([{"id":3}])", R"(["3"])"},
  };
  for (const auto& b : batches) {
    ke::LogSchema form;
    ke::DecodeJSON(std::string(R"({"tableDatas":)") + b.tableDatas + "}", form);
    EXPECT_EQ(form.ToEntity().TableDatas, b.column) << b.tableDatas;
  }
}

// One form with every field set is decoded, and each column that ToEntity writes from it is then
// checked.
TEST(EntitysLog, ToEntityJsonValuesAndReferences) {
  ke::LogSchema form;
  ke::DecodeJSON(
      R"({"id":"l1","remoteAddr":"10.0.0.1","message":"写入","data":{},"oldData":{"v":1},"extra":{},)"
      R"("signatures":"sig","ext":{"e":[1]},"user":{"id":"u1"},"userops":{"id":""},"flow":{"id":"f1"},)"
      R"("role":{"id":"r1"},"confirmUser":{"id":"u2"},"warning":{"id":"w1"},"dashboard":{"id":"db1"},)"
      R"("table":{"id":"t1"},"event":{"id":"e1"},"eventHandler":{"id":"eh1"},"report":{"id":"rp1"},)"
      R"("systemVariable":{"id":"sv1"},"type":"tag","diff":"d","needPermission":"p","extName":"泵",)"
      R"("userName":"alice","departmentIds":["d1","d2"],"department":[{"id":"d1","fullName":"A/B"},)"
      R"({"id":"d2","fullName":"A/C"}],"authorizers":[],"dataSetting":{"selectType":"all"},)"
      R"("dataTmpName":"dt","objTmpName":"ot","level":"info"})",
      form);
  ke::Log r = form.ToEntity();
  EXPECT_EQ(r.Data, "{}");        // an empty object is present
  EXPECT_FALSE(r.Extra);          // except for extra
  EXPECT_EQ(r.OldData, R"({"v":1})");
  // A string signature is stored as its JSON text, quotes included.
  EXPECT_EQ(r.Signature, R"("sig")");
  EXPECT_EQ(r.Ext, R"({"e":[1]})");
  EXPECT_EQ(r.UserID, "u1");
  // userops has an empty id, which yields an empty UserOpsID.
  EXPECT_EQ(r.UserOpsID, "");
  EXPECT_EQ(r.FlowID, "f1");
  EXPECT_EQ(r.RoleID, "r1");
  EXPECT_EQ(r.ConfirmUserID, "u2");
  EXPECT_EQ(r.WarningID, "w1");
  EXPECT_EQ(r.DashboardID, "db1");
  EXPECT_EQ(r.TableID, "t1");
  EXPECT_EQ(r.EventID, "e1");
  EXPECT_EQ(r.EventHandlerID, "eh1");
  EXPECT_EQ(r.ReportID, "rp1");
  EXPECT_EQ(r.SystemVariableID, "sv1");
  EXPECT_EQ(r.Authorizers, "[]");
  // dataSetting is a typed struct, so keys the input lacked are written with their empty or null
  // defaults.
  EXPECT_EQ(r.DataSetting,
            R"({"table":{"id":"","title":""},"selectType":"all","selectRecord":null,"query":null})");
  EXPECT_EQ(r.DepartmentIds, (std::vector<std::string>{"d1", "d2"}));
  // Each department keeps its own values.
  ASSERT_EQ(r.Department.size(), 2u);
  EXPECT_EQ(r.Department[0].FullName, "A/B");
  EXPECT_EQ(r.Department[1].FullName, "A/C");
  EXPECT_EQ(r.Message, "写入");
  EXPECT_EQ(r.Level, "info");

  // A NaN in a department's dataSetting query cannot be encoded as JSON. The error names each step
  // of the path: the log form, department index 1, the inner form, then the field.
  ke::LogSchema bad;
  bad.department.resize(2);
  bad.department[1].dataSetting.emplace();
  bad.department[1].dataSetting->push_back(ke::DataSetting{});
  bad.department[1].dataSetting->back().Query = json{{"q", std::nan("")}};
  EXPECT_TRUE(StartsWith(FailureOf([&] { bad.ToEntity(); }),
                         "logSchema field department index [1] err, deptSchema field dataSetting err, "));
}

TEST(EntitysLog, FromEntityReferencesAndDefaults) {
  ke::Log r;
  r.ID = "l1";
  r.UserID = "u1";         // no row: a form with the id alone
  r.ConfirmUserID = "u2";  // no row: nothing
  r.UserOpsID = "u3";
  // When both the id and the loaded row are set, the form is built from the row, so the row's name
  // comes through.
  r.UserOps = std::make_shared<ke::User>();
  r.UserOps->ID = "u3";
  r.UserOps->Name = "bob";
  ke::LogSchema form;
  form.FromEntity(&r);
  ASSERT_TRUE(form.user);
  EXPECT_EQ(form.user->id, "u1");
  EXPECT_FALSE(form.confirmUser);
  ASSERT_TRUE(form.userops);
  EXPECT_EQ(form.userops->name, "bob");
  // FromEntity always writes a dataSetting and falls back to the empty default when the row has
  // none.
  ASSERT_TRUE(form.dataSetting);
  EXPECT_EQ(ke::EncodeJSON(*form.dataSetting), kEmptyDataSetting);

  ke::Log empty;
  ke::LogSchema e;
  e.FromEntity(&empty);
  // An empty row gives a form holding only dataSetting, while a default form encodes to {}. The
  // key therefore comes from FromEntity, not from the form's defaults.
  EXPECT_EQ(ke::EncodeJSON(e), std::string(R"({"dataSetting":)") + kEmptyDataSetting + "}");
  EXPECT_EQ(ke::EncodeJSON(ke::LogSchema{}), "{}");

  // Department ids are copied whether or not the rows are there.
  ke::Log ids;
  ids.DepartmentIds = {"d1"};
  ke::LogSchema withIds;
  withIds.FromEntity(&ids);
  EXPECT_EQ(withIds.departmentIds, std::vector<std::string>{"d1"});
  EXPECT_TRUE(withIds.department.empty());
}

// Each case breaks one column or one loaded reference. The error must begin with the chain of
// names down to the failing field, spelled as each form spells it (TableDatas, Authorizers,
// UserOps, Role).
TEST(EntitysLog, FromEntityFailures) {
  struct Case {
    std::function<void(ke::Log&)> set;
    std::string prefix;
  };
  const Case cases[] = {
      {[](ke::Log& l) { l.Data = ""; }, "log field data err, "},
      {[](ke::Log& l) { l.OldData = "[]"; }, "log field oldData err, "},
      {[](ke::Log& l) { l.Extra = "x"; }, "log field extra err, "},
      {[](ke::Log& l) { l.Signature = ""; }, "log field signature err, "},
      {[](ke::Log& l) { l.Ext = ""; }, "log field ext err, "},
      {[](ke::Log& l) { l.TableDatas = "{}"; }, "log field TableDatas err, "},
      {[](ke::Log& l) { l.TableDatas = "[[1]]"; }, "log field TableDatas err, "},
      {[](ke::Log& l) { l.DataSetting = ""; }, "log field dataSetting err, "},
      {[](ke::Log& l) { l.Authorizers = "[1]"; }, "log field Authorizers err, "},
      {[](ke::Log& l) {
         // A loaded user row is converted as well, so its own unreadable column fails the whole
         // log.
         l.User = std::make_shared<ke::User>();
         l.User->PageSetting = "";
       },
       "log field user err, user field pageSetting err, "},
      {[](ke::Log& l) {
         l.UserOps = std::make_shared<ke::User>();
         l.UserOps->Extra = "";
       },
       "log field UserOps err, user field extra err, "},
      {[](ke::Log& l) {
         l.Flow = std::make_shared<ke::Flow>();
         l.Flow->Settings = "";
       },
       "log field flow err, flow field settings err, "},
      {[](ke::Log& l) {
         l.Role = std::make_shared<ke::Role>();
         l.Role->Dashboard = "";
       },
       "log field Role err, role field dashboard err, "},
      {[](ke::Log& l) {
         l.Table = std::make_shared<ke::Table>();
         l.Table->Schema = "";
       },
       "log field table err, table field schema err, "},
      {[](ke::Log& l) {
         l.EventHandler = std::make_shared<ke::EventHandler>();
         l.EventHandler->Settings = "";
       },
       "log field eventHandler err, eventHandler field settings err, "},
      {[](ke::Log& l) {
         // Only department index 1 is broken, and the path names that index.
         l.Department.resize(2);
         l.Department[1].DataSetting = "";
       },
       "log field department index [1] err, dept field dataSetting err, "},
  };
  for (const auto& c : cases) {
    ke::Log row;
    c.set(row);
    ke::LogSchema s;
    std::string text = FailureOf([&] { s.FromEntity(&row); });
    EXPECT_TRUE(StartsWith(text, c.prefix)) << c.prefix << " / " << text;
  }
  ke::LogSchema s;
  EXPECT_EQ(FailureOf([&] { s.FromEntity(nullptr); }), "log is nil");
}

// Pins the whole encoded form of a row. Keys come in a fixed order and unset optional fields are
// left out. The user reference expands to a form with its fixed string keys. TableDatas ids are
// turned back into objects with an id.
TEST(EntitysLog, GoldenFromRow) {
  ke::Log r;
  r.ID = "l1";
  r.RemoteAddr = "10.0.0.1";
  // The time is given in UTC, so the form writes it with the Z offset.
  r.Time = kit::timex::Time::Date(2024, 1, 2, 3, 4, 5, 0, kit::timex::Location::UTC());
  r.Message = "m";
  r.Data = R"({"a":1})";
  r.UserID = "u1";
  r.TableDatas = R"(["a","b"])";
  r.Type = "command";
  r.Signature = R"({"s":[1,2]})";
  r.Authorizers = R"(["u1"])";
  r.DepartmentIds = {"d1"};
  r.Department.resize(1);
  r.Department[0].ID = "d1";
  r.Department[0].FullName = "A";
  r.Flow = std::make_shared<ke::Flow>();
  r.Flow->ID = "f1";
  r.TableData = json{{"id", "x"}};
  ke::LogSchema form;
  form.FromEntity(&r);
  EXPECT_EQ(ke::EncodeJSON(form),
            R"({"id":"l1","remoteAddr":"10.0.0.1","time":"2024-01-02T03:04:05Z","message":"m",)"
            R"("data":{"a":1},"user":{"id":"u1","old_password":"","new_password":"","password2":"",)"
            R"("sleepTimeouttime":"","examineType":"","examineStatus":"","examineObj":null,"examineFinal":""},)"
            R"("tableData":{"id":"x"},"tableDatas":[{"id":"a"},{"id":"b"}],"dataSetting":{"table":)"
            R"({"id":"","title":""},"selectType":"","selectRecord":null,"query":null},"flow":{"id":"f1"},)"
            R"("type":"command","departmentIds":["d1"],"department":[{"id":"d1","fullName":"A"}],)"
            R"("signatures":{"s":[1,2]},"authorizers":["u1"]})");
}

// Every column is set, so any field lost on the way from row to form to JSON and back shows up as
// a difference in the final encoding.
TEST(EntitysLog, RoundTripRowFormRow) {
  ke::Log r;
  r.ID = "l1";
  r.RemoteAddr = "10.0.0.1";
  r.Time = kit::timex::Time::Date(2024, 1, 2, 3, 4, 5, 0, kit::timex::Location::UTC());
  r.Message = "m";
  r.Data = R"({"a":1})";
  r.OldData = R"({"a":0})";
  r.UserID = "u1";
  r.TableDataID = "";
  r.TableDatas = R"(["a","b"])";  // as ToEntity writes it
  r.DataSetting = R"({"table":{"id":"t","title":"T"},"selectType":"x","selectRecord":[{"id":"r"}],"query":null})";
  r.Ext = R"({"e":1})";
  r.ExtName = "泵";
  r.UserName = "alice";
  r.Type = "command";
  r.Diff = "d";
  r.NeedPermission = "p";
  r.Extra = R"({"x":true})";
  r.Signature = R"({"s":[1,2]})";
  r.Authorizers = R"(["u1"])";
  r.DataTmpName = "dt";
  r.ObjTmpName = "ot";
  r.Level = "warn";
  r.DepartmentIds = {"d1"};
  r.Department.resize(1);
  r.Department[0].ID = "d1";
  r.Department[0].FullName = "A";

  ke::LogSchema form;
  form.FromEntity(&r);
  // FromEntity writes the time in RFC 3339, and ToEntity reads the log's time as UTC, so the value
  // survives the trip.
  EXPECT_EQ(form.time, "2024-01-02T03:04:05Z");
  ASSERT_TRUE(form.tableDatas);
  EXPECT_EQ(ke::EncodeJSON(*form.tableDatas), R"([{"id":"a"},{"id":"b"}])");

  std::string text = ke::EncodeJSON(form);
  ke::LogSchema decoded;
  ke::DecodeJSON(text, decoded);
  // Decoding and encoding again must reproduce the same text, so the form's encoding is stable.
  EXPECT_EQ(ke::EncodeJSON(decoded), text);

  ke::Log back = decoded.ToEntity();
  // Comparing encodings covers every column at once, including the JSON text columns and the
  // department list.
  EXPECT_EQ(ke::EncodeJSON(back), ke::EncodeJSON(r));
}

}  // namespace

/*
 * Checks the table pair: the TableSchema form decoded from platform JSON and the Table row it
 * converts to and from. ToEntity flattens the JSON-valued fields into text columns and keeps only
 * the ids of the referenced creator and catalog. FromEntity parses those texts back, builds nested
 * forms from loaded related rows and prefixes each failure with the failing field. The golden test
 * fixes the exact encoding, and the round trip shows which fields the conversions do not carry.
 */
#include "kit/entitys/table.h"

#include <gtest/gtest.h>

#include "entitys_test_util.h"

namespace ke = kit::entitys;
using nlohmann::json;

namespace {

using entitys_test::FailureOf;
using entitys_test::Local;
using entitys_test::StartsWith;

// creator is a stored, indexed column 24 wide, while the Creator field only holds a related row
// and is not stored. order is a float column, which matches the 1.5 in the platform JSON.
TEST(EntitysTable, ColumnTable) {
  EXPECT_EQ(ke::CheckTable<ke::Table>(), std::vector<std::string>{});
  EXPECT_EQ(ke::Table::TableName(), "table");
  const auto* creator = ke::Table::Columns().FindColumn("creator");
  ASSERT_NE(creator, nullptr);
  EXPECT_EQ(creator->size, 24);
  EXPECT_TRUE(creator->indexed());
  EXPECT_EQ(ke::Table::Columns().FindColumn("order")->type, ke::ColumnType::kFloat);
  EXPECT_FALSE(ke::Table::Columns().FindField("Creator")->stored());
}

// Platform JSON with keys in mixed case, an unknown _id, a creator carrying a password and a data
// source keyed GET, used to exercise how decoding folds and drops keys.
const char* kPlatformTable =
    R"({"_id":"x","id":"t1","Title":"泵","schema":{"properties":{"温度":{"type":"number"}}},)"
    R"("permission":{"read":["r1"]},"dashboardIds":["d1"],"createTime":"2023-05-01T10:20:30+08:00",)"
    R"("creator":{"id":"u1","name":"alice","password":"secret"},"function":["import","export"],)"
    R"("catalog":{"id":"c1","name":"设备"},"defaultProperties":{"id":{"title":"ID"}},"order":1.5,)"
    R"("showField":"name","icon":"pump","draft":{"d":1},"dataSource":{"create":"api1","GET":"api2"}})";

// The encoding shows what decoding changes. _id is dropped, Title becomes title and the creator's
// password is not written, while its empty fields are. The data source writes all ten operations,
// with empty text for those not given.
TEST(EntitysTable, GoldenDecodedFromPlatformJson) {
  EXPECT_EQ(ke::EncodeJSON(ke::TableSchema{}), "{}");
  ke::TableSchema form;
  ke::DecodeJSON(kPlatformTable, form);
  ASSERT_TRUE(form.dataSource);
  EXPECT_EQ(form.dataSource->Get, "api2");  // "GET" matched without regard to case
  EXPECT_EQ(ke::EncodeJSON(form),
            R"({"id":"t1","title":"泵","schema":{"properties":{"温度":{"type":"number"}}},)"
            R"("permission":{"read":["r1"]},"dashboardIds":["d1"],"createTime":"2023-05-01T10:20:30+08:00",)"
            R"("creator":{"id":"u1","name":"alice","old_password":"","new_password":"","password2":"",)"
            R"("sleepTimeouttime":"","examineType":"","examineStatus":"","examineObj":null,"examineFinal":""},)"
            R"("function":["import","export"],"catalog":{"id":"c1","name":"设备"},)"
            R"("defaultProperties":{"id":{"title":"ID"}},"order":1.5,"showField":"name","icon":"pump",)"
            R"("draft":{"d":1},"dataSource":{"create":"api1","createMany":"","delete":"","deleteMany":"",)"
            R"("update":"","updateMany":"","replace":"","get":"api2","getMany":"","count":""}})");
}

// The creator and catalog are copied only as ids. function and dataSource become compact JSON
// text, and the data source keeps all ten keys in their written order.
TEST(EntitysTable, ToEntity) {
  ke::TableSchema form;
  ke::DecodeJSON(kPlatformTable, form);
  ke::Table r = form.ToEntity();
  EXPECT_EQ(r.ID, "t1");
  EXPECT_EQ(r.CreatorID, "u1");
  EXPECT_EQ(r.CatalogID, "c1");
  EXPECT_EQ(r.Order, 1.5);
  EXPECT_EQ(r.Function, R"(["import","export"])");
  EXPECT_EQ(r.DataSource,
            R"({"create":"api1","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"",)"
            R"("replace":"","get":"api2","getMany":"","count":""})");
  EXPECT_TRUE(r.DashboardIds.empty());  // not taken
  EXPECT_TRUE(r.CreateTime.IsZero());
  EXPECT_FALSE(r.Creator);  // only the id of a reference

  // Empty values are not treated alike. An empty defaultProperties and an unset showField or order
  // become absent, while an empty schema or permission object is stored as {}. A creator object
  // with no id still sets CreatorID, to the empty string.
  ke::TableSchema empties;
  empties.defaultProperties = json::object();
  empties.schema = json::object();
  empties.permission = json::object();
  empties.creator = std::make_shared<ke::UserSchema>();  // an empty id is still taken
  ke::Table e = empties.ToEntity();
  EXPECT_FALSE(e.DefaultProperties);
  EXPECT_EQ(e.Schema, "{}");
  EXPECT_EQ(e.Permission, "{}");
  EXPECT_EQ(e.CreatorID, "");
  EXPECT_FALSE(e.ShowField);
  EXPECT_FALSE(e.Order);
}

// The first part expects no failure. A {} data source gives a DataServiceOp equal to a default one
// rather than no value.
TEST(EntitysTable, FromEntityRules) {
  ke::Table r;
  r.ID = "t1";
  r.Function = "";  // skipped
  r.DataSource = "{}";
  r.DashboardIds = {"d1"};  // ids without rows: not copied
  ke::TableSchema form;
  EXPECT_EQ(FailureOf([&] { form.FromEntity(&r); }), "");
  EXPECT_FALSE(form.function.has_value());
  ASSERT_TRUE(form.dataSource);
  EXPECT_EQ(*form.dataSource, ke::DataServiceOp{});
  EXPECT_TRUE(form.dashboardIds.empty());

  // Each case spoils one field of an otherwise default row, and the failure must start with that
  // field's prefix. An empty schema text fails even though an empty function text is skipped, and
  // a list where an object is expected also fails. Nested rows add their own prefix after the
  // table's, and a list element is named by index, as [1] for the second dashboard.
  struct Case {
    std::function<void(ke::Table&)> set;
    std::string prefix;
  };
  const Case cases[] = {
      {[](ke::Table& t) { t.Schema = ""; }, "table field schema err, "},
      {[](ke::Table& t) { t.Permission = "[]"; }, "table field permission err, "},
      {[](ke::Table& t) { t.DataSource = "[]"; }, "table field dataSource err, "},
      {[](ke::Table& t) { t.Function = "{}"; }, "table field function err, "},
      {[](ke::Table& t) { t.DefaultProperties = ""; }, "table field DefaultProperties err, "},
      {[](ke::Table& t) { t.Draft = "1"; }, "table field Draft err, "},
      {[](ke::Table& t) {
         t.Creator = std::make_shared<ke::User>();
         t.Creator->PageSetting = "";
       },
       "table field creator err, user field pageSetting err, "},
      {[](ke::Table& t) {
         t.Dashboard.resize(2);
         t.Dashboard[1].Settings = "";
       },
       "table field dashboard index [1] err, dashboard field "},
  };
  for (const auto& c : cases) {
    ke::Table row;
    c.set(row);
    ke::TableSchema s;
    std::string text = FailureOf([&] { s.FromEntity(&row); });
    EXPECT_TRUE(StartsWith(text, c.prefix)) << c.prefix << " / " << text;
  }
  // A null row has its own failure text.
  ke::TableSchema s;
  EXPECT_EQ(FailureOf([&] { s.FromEntity(nullptr); }), "table is nil");
}

// Builds a row with every column set and loaded creator, catalog and dashboard rows. It converts
// the row to a form and back, then expects the same encoding once the fields the conversion leaves
// behind are restored.
TEST(EntitysTable, NestedRowsAndRoundTrip) {
  ke::Table r;
  r.ID = "t1";
  r.Title = "泵";
  r.Schema = R"({"properties":{"a":{"type":"string"}}})";
  r.Permission = R"({"p":1})";
  r.CreateTime = kit::timex::Time::Date(2023, 5, 1, 10, 20, 30, 0, kit::timex::Location::Local());
  r.CreatorID = "u1";
  r.Creator = std::make_shared<ke::User>();
  r.Creator->ID = "u1";
  r.Creator->Password = "secret";
  r.Function = R"(["a"])";
  r.CatalogID = "c1";
  r.Catalog = std::make_shared<ke::Catalog>();
  r.Catalog->ID = "c1";
  r.DefaultProperties = R"({"x":1})";
  r.Order = 2;
  r.ShowField = "name";
  r.Icon = "i";
  r.Draft = "{}";
  r.DataSource = R"({"create":"c","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"",)"
                 R"("replace":"","get":"","getMany":"","count":""})";
  r.Dashboard.resize(1);
  r.Dashboard[0].ID = "d1";
  r.DashboardIds = {"d1"};

  ke::TableSchema form;
  form.FromEntity(&r);
  ASSERT_TRUE(form.creator);
  EXPECT_EQ(form.creator->id, "u1");
  // The loaded creator's password does not reach the nested form.
  EXPECT_TRUE(form.creator->password.empty());
  ASSERT_TRUE(form.catalog);
  EXPECT_EQ(form.catalog->id, "c1");
  ASSERT_EQ(form.dashboard.size(), 1u);
  EXPECT_EQ(form.dashboard[0].id, "d1");
  // The ids are copied here, unlike in the rules test, because their Dashboard rows are loaded.
  EXPECT_EQ(form.dashboardIds, std::vector<std::string>{"d1"});
  EXPECT_EQ(form.createTime, "2023-05-01T10:20:30+08:00");

  ke::Table back = form.ToEntity();
  // What the conversion does not carry back: the creation time, slots and related lists.
  back.CreateTime = r.CreateTime;
  back.Creator = r.Creator;
  back.Catalog = r.Catalog;
  back.Dashboard = r.Dashboard;
  back.DashboardIds = r.DashboardIds;
  // Encoding both rows compares every column at once, so each JSON text must come back byte for
  // byte.
  EXPECT_EQ(ke::EncodeJSON(back), ke::EncodeJSON(r));
}

}  // namespace

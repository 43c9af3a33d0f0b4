/*
 * Checks four stored row types (Catalog, Dashboard, Site, Theme) and their schema forms. The tests
 * cover the column tables, the form's JSON encoding against a golden string, and decoding of
 * loosely keyed platform JSON with nested forms. They also cover ToEntity/FromEntity conversions,
 * the chained error texts a failed conversion throws, and row-to-form-to-row round trips. The
 * Full* helpers fill every field, so the golden and round-trip checks cover each column. Columns
 * that hold JSON text (routes, settings, config, sizes) appear as nested JSON in forms.
 */
#include "kit/entitys/catalogue.h"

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

// Theme row with every field set; Config holds JSON text that the form shows as an object.
ke::Theme FullTheme() {
  ke::Theme t;
  t.ID = "t1";
  t.Name = "dark";
  t.Config = R"({"color":"#000"})";
  t.ThemeType = "system";
  return t;
}

// Site row with every field set. TerminalSize, Routes, HomeRoute and Settings hold JSON text that
// the golden form expands into nested values.
ke::Site FullSite() {
  ke::Site s;
  s.ID = "s1";
  s.Name = "pc";
  s.Terminal = "pc";
  s.TerminalType = "t";
  s.TerminalSize = R"({"h":1080,"w":1920})";
  s.DashboardID = "d1";
  s.ThemeID = "t1";
  s.CreateTime = Local(2023, 12, 14, 10, 30, 5);
  s.Routes = R"([{"path":"/a"}])";
  s.HomeRoute = R"({"path":"/"})";
  s.IsDefault = false;
  s.Settings = R"({"k":"v"})";
  return s;
}

// Dashboard row with every field set. Unlike the site's columns, Data appears as a JSON string in
// the golden form, not as parsed JSON, and ApplyStyle is empty yet still encoded.
ke::Dashboard FullDashboard() {
  ke::Dashboard d;
  d.ID = "d1";
  d.Name = "总览";
  d.Cover = "c.png";
  d.NeedPermission = "p";
  d.Remark = "r";
  d.DraftStatus = "saved";
  d.Draft = "draft";
  d.Data = R"({"raw":"text"})";
  d.DashboardModel = "m";
  d.Focus = true;
  d.IsDelete = false;
  d.NotShowCode = false;
  d.CreateTime = Local(2023, 12, 14, 10, 30, 5);
  d.ModifyTime = Local(2023, 12, 15, 8, 0, 0);
  d.SiteID = "s1";
  d.UserID = "u1";
  d.TableID = "tb1";
  d.TableDataID = "12";
  d.CatalogID = "c1";
  d.Settings = R"({"a":1})";
  d.AutoSave = true;
  d.ApplyStyle = "";
  d.Resource = "res";
  return d;
}

// Catalog row with every field set. Parent is encoded as "parentId" and ParentObj as "parent", and
// Order is fractional so its number format is checked.
ke::Catalog FullCatalog() {
  ke::Catalog c;
  c.ID = "c1";
  c.Name = "目录";
  c.Type = "dashboard";
  c.UserID = "u1";
  c.Parent = "c0";
  c.ParentObj = json{{"id", "c0"}, {"name", "top"}};
  c.Order = 1.5;
  c.CreateTime = Local(2023, 12, 14, 10, 30, 5);
  c.SiteID = "s1";
  return c;
}

// Each row type must get an empty list from CheckTable, and the column metadata must map column
// names to fields as shown below.
TEST(EntitysCatalogue, ColumnTables) {
  EXPECT_EQ(ke::CheckTable<ke::Catalog>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<ke::Dashboard>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<ke::Site>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<ke::Theme>(), std::vector<std::string>{});
  EXPECT_EQ(ke::Catalog::TableName(), "catalog");
  EXPECT_EQ(ke::Dashboard::TableName(), "dashboard");
  EXPECT_EQ(ke::Site::TableName(), "site");
  EXPECT_EQ(ke::Theme::TableName(), "theme");
  // The "tableData" column maps to the TableDataID field and is indexed, while the TableData field
  // itself has no stored column.
  const ke::Column* td = ke::Dashboard::Columns().FindColumn("tableData");
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(td->field, "TableDataID");
  EXPECT_TRUE(td->indexed());
  EXPECT_FALSE(ke::Dashboard::Columns().FindField("TableData")->stored());
  EXPECT_TRUE(ke::Dashboard::Columns().FindColumn("modifyTime")->auto_update_time());
  EXPECT_EQ(ke::Site::Columns().FindColumn("dashboard")->size, 24);
}

// Forms with no members set encode to "{}", so every unset member is left out of the output.
TEST(EntitysCatalogue, GoldenForms) {
  EXPECT_EQ(ke::EncodeJSON(ke::CatalogSchema{}), "{}");
  EXPECT_EQ(ke::EncodeJSON(ke::DashboardSchema{}), "{}");
  EXPECT_EQ(ke::EncodeJSON(ke::SiteSchema{}), "{}");
  EXPECT_EQ(ke::EncodeJSON(ke::ThemeSchema{}), "{}");

  // The dashboard is given a site with a theme, a tableData object and a catalog, so the golden
  // string covers nesting at two levels.
  ke::Dashboard d = FullDashboard();
  ke::Site s = FullSite();
  s.Theme = std::make_shared<ke::Theme>(FullTheme());
  d.Site = std::make_shared<ke::Site>(s);
  d.TableData = json{{"id", 12}, {"v", "x"}};
  ke::Catalog c = FullCatalog();
  d.Catalog = std::make_shared<ke::Catalog>(c);
  ke::DashboardSchema form;
  form.FromEntity(&d);
  // Member order follows the form, not the row. Times are encoded with the +08:00 offset. The
  // catalog's "parentId" and "parent" appear side by side.
  EXPECT_EQ(ke::EncodeJSON(form),
            R"({"id":"d1","name":"总览","cover":"c.png","needPermission":"p","remark":"r",)"
            R"("draftStatus":"saved","draft":"draft","data":"{\"raw\":\"text\"}","dashboardModel":"m",)"
            R"("focus":true,"isDelete":false,"notShowCode":false,"createTime":"2023-12-14T10:30:05+08:00",)"
            R"("modifyTime":"2023-12-15T08:00:00+08:00","site":{"id":"s1","name":"pc","terminal":"pc",)"
            R"("terminalType":"t","terminalSize":{"h":1080,"w":1920},"theme":{"id":"t1","name":"dark",)"
            R"("config":{"color":"#000"},"themeType":"system"},"createTime":"2023-12-14T10:30:05+08:00",)"
            R"("routes":[{"path":"/a"}],"homeRoute":{"path":"/"},"isDefault":false,"settings":{"k":"v"}},)"
            R"("tableData":{"id":12,"v":"x"},"catalog":{"id":"c1","name":"目录","type":"dashboard",)"
            R"("parentId":"c0","parent":{"id":"c0","name":"top"},"order":1.5,)"
            R"("createTime":"2023-12-14T10:30:05+08:00"},"settings":{"a":1},"autosave":true,)"
            R"("applyStyle":"","resource":"res"})");
}

// Platform keys arrive in mixed case ("NAME", "terminalsize", "Id", "ORDER") and still fill the
// matching members. Unknown keys such as "junk" and "unknown" do not appear when the form is
// encoded again.
TEST(EntitysCatalogue, DecodesPlatformJsonRecursively) {
  const std::string platform =
      R"({"ID":"s1","NAME":"pc","terminalsize":{"w":1},"Dashboard":{"Id":"d1","Site":{"id":"s1",)"
      R"("Theme":{"ID":"t1","Config":{"a":[1]}}},"Catalog":{"id":"c1","Site":{"id":"s2"},)"
      R"("Parent":{"id":"c0"},"ORDER":2},"Data":{"x":1},"TableData":{"id":"r1"},"junk":[1]},)"
      R"("routes":[{"p":1}],"IsDefault":true,"unknown":{"deep":1}})";
  ke::SiteSchema s;
  ke::DecodeJSON(platform, s);
  ASSERT_TRUE(s.dashboard && s.dashboard->site && s.dashboard->site->theme);
  ASSERT_TRUE(s.dashboard->catalog && s.dashboard->catalog->site);
  // Numbers inside config decode as floating point, yet the encoding below still prints them as 1.
  EXPECT_TRUE(s.dashboard->site->theme->config["a"][0].is_number_float());
  // The catalog keeps its own site ("s2"), separate from the dashboard's site, and its members are
  // encoded in the form's order.
  EXPECT_EQ(ke::EncodeJSON(s),
            R"({"id":"s1","name":"pc","terminalSize":{"w":1},"dashboard":{"id":"d1","data":{"x":1},)"
            R"("site":{"id":"s1","theme":{"id":"t1","config":{"a":[1]}}},"tableData":{"id":"r1"},)"
            R"("catalog":{"id":"c1","parent":{"id":"c0"},"order":2,"site":{"id":"s2"}}},)"
            R"("routes":[{"p":1}],"isDefault":true})");
}

// parentId is never read. ToEntity takes Parent only from an object "parent" whose "id" is a
// string, so a numeric id or an array gives "".
TEST(EntitysCatalog, Conversions) {
  ke::CatalogSchema f;
  f.parentId = "p1";  // never read
  EXPECT_EQ(f.ToEntity().Parent, "");
  f.parent = json{{"id", 7}};
  EXPECT_EQ(f.ToEntity().Parent, "");
  f.parent = json{{"id", "p2"}};
  EXPECT_EQ(f.ToEntity().Parent, "p2");
  f.parent = json::array({json{{"id", "p3"}}});
  EXPECT_EQ(f.ToEntity().Parent, "");
  // A linked form with an empty id gives an empty UserID, while the site form's id is copied. An
  // empty type leaves Type unset, and createTime is not carried over.
  f.user = std::make_shared<ke::UserSchema>();
  f.site = std::make_shared<ke::SiteSchema>();
  f.site->id = "s9";
  f.type = "";
  f.createTime = "2023-12-14 10:30:05";  // the store sets it
  ke::Catalog r = f.ToEntity();
  EXPECT_EQ(r.UserID, "");
  EXPECT_EQ(r.SiteID, "s9");
  EXPECT_FALSE(r.Type);
  EXPECT_FALSE(r.Order);
  EXPECT_TRUE(r.CreateTime.IsZero());

  // FailureText returns the text of what the call throws, so a null row yields a bare message.
  EXPECT_EQ(FailureText([] { ke::CatalogSchema().FromEntity(nullptr); }), "catalog is nil");
  ke::Catalog row = FullCatalog();
  // With a null ParentObj, FromEntity still fills parentId from Parent and leaves parent null.
  row.ParentObj = json();
  ke::CatalogSchema back;
  back.FromEntity(&row);
  EXPECT_EQ(back.parentId, "c0");
  EXPECT_TRUE(back.parent.is_null());

  // Each level adds its own prefix, "<name> field <Field> err, ", in front of the inner text. The
  // catalog's message is therefore its prefix followed by the whole site message.
  row.Site = std::make_shared<ke::Site>(FullSite());
  row.Site->Routes = "";
  std::string inner = FailureText([&] { ke::SiteSchema().FromEntity(row.Site.get()); });
  EXPECT_TRUE(StartsWith(inner, "site field Routes err, ")) << inner;
  EXPECT_EQ(FailureText([&] { ke::CatalogSchema().FromEntity(&row); }), "Catalog field Site err, " + inner);
}

// data reaches the row only as a non-empty string. An object or an empty string leaves Data unset,
// and FromEntity gives the raw text back as a JSON string.
TEST(EntitysDashboard, Conversions) {
  ke::DashboardSchema f;
  f.data = json{{"a", 1}};
  EXPECT_FALSE(f.ToEntity().Data);
  f.data = "";
  EXPECT_FALSE(f.ToEntity().Data);
  f.data = "<raw>";
  ke::Dashboard r = f.ToEntity();
  EXPECT_EQ(r.Data, "<raw>");
  ke::DashboardSchema back;
  back.FromEntity(&r);
  EXPECT_EQ(back.data, json("<raw>"));

  struct IdCase {
    json tableData;
    std::string id;
  };
  // TableDataID is the text of tableData's "id". 12 and 12.0 both give "12", strings pass as they
  // are, 0.5 gives "0.5", and a null id, a missing id or an array give "".
  const IdCase ids[] = {
      {json{{"id", 12}}, "12"},  {json{{"id", 12.0}}, "12"}, {json{{"id", "r1"}}, "r1"},
      {json{{"id", nullptr}}, ""}, {json{{"x", 1}}, ""},     {json::array({1}), ""},
      {json{{"id", 0.5}}, "0.5"},
  };
  for (const auto& c : ids) {
    f.tableData = c.tableData;
    EXPECT_EQ(f.ToEntity().TableDataID, c.id) << c.tableData.dump();
  }

  // An empty object is stored as "{}", null leaves Settings unset, and a NaN that JSON cannot hold
  // throws instead of being dropped.
  f.settings = json::object();
  EXPECT_EQ(f.ToEntity().Settings, "{}");
  f.settings = json();
  EXPECT_FALSE(f.ToEntity().Settings);
  f.settings = json{{"x", std::nan("")}};  // a value JSON cannot hold is a failure, not lost
  EXPECT_TRUE(StartsWith(FailureText([&] { f.ToEntity(); }), "dashboardSchema field settings err, "));
  f.settings = json();
  // Table and catalog ids are copied from the linked forms. Both times are ignored: CreateTime
  // stays zero and ModifyTime stays unset.
  f.table = std::make_shared<ke::TableSchema>();
  f.table->id = "tb1";
  f.catalog = std::make_shared<ke::CatalogSchema>();
  f.catalog->id = "c1";
  f.createTime = "2023-12-14 10:30:05";  // the store sets both times
  f.modifyTime = "2023-12-14 10:30:05";
  r = f.ToEntity();
  EXPECT_EQ(r.TableID, "tb1");
  EXPECT_EQ(r.CatalogID, "c1");
  EXPECT_TRUE(r.CreateTime.IsZero());
  EXPECT_FALSE(r.ModifyTime);

  EXPECT_EQ(FailureText([] { ke::DashboardSchema().FromEntity(nullptr); }), "dashboard is nil");
  struct FromCase {
    std::function<void(ke::Dashboard&)> edit;
    std::string prefix;
  };
  // Each edit breaks one column FromEntity must parse. Empty Settings and a JSON array are both
  // refused. Nested rows chain their prefixes, for example dashboard → catalog → site.
  const FromCase cases[] = {
      {[](ke::Dashboard& d) { d.Settings = ""; }, "dashboard field Settings err, "},
      {[](ke::Dashboard& d) { d.Settings = "[1]"; }, "dashboard field Settings err, "},
      {[](ke::Dashboard& d) {
         d.Site = std::make_shared<ke::Site>();
         d.Site->HomeRoute = "";
       },
       "dashboard field Site err, site field HomeRoute err, "},
      {[](ke::Dashboard& d) {
         d.Catalog = std::make_shared<ke::Catalog>();
         d.Catalog->Site = std::make_shared<ke::Site>();
         d.Catalog->Site->TerminalSize = "{";
       },
       "dashboard field catalog err, Catalog field Site err, site field TerminalSize err, "},
  };
  for (const auto& c : cases) {
    ke::Dashboard d;
    c.edit(d);
    std::string text = FailureText([&] { ke::DashboardSchema().FromEntity(&d); });
    EXPECT_TRUE(StartsWith(text, c.prefix)) << text;
  }
}

// A present but empty routes list is stored as "[]", absent homeRoute and settings leave their
// columns unset, and a theme form with no id gives ThemeID "".
TEST(EntitysSite, Conversions) {
  ke::SiteSchema f;
  f.routes.emplace();  // present and empty
  f.terminalSize = json::object();
  f.dashboard = std::make_shared<ke::DashboardSchema>();
  f.dashboard->id = "d1";
  f.theme = std::make_shared<ke::ThemeSchema>();
  ke::Site r = f.ToEntity();
  EXPECT_EQ(r.Routes, "[]");
  EXPECT_EQ(r.TerminalSize, "{}");
  EXPECT_FALSE(r.HomeRoute);
  EXPECT_FALSE(r.Settings);
  EXPECT_EQ(r.DashboardID, "d1");
  EXPECT_EQ(r.ThemeID, "");
  // Routes that JSON cannot encode fail with the field prefix placed before the encoder's own
  // "json: " message.
  f.routes = std::vector<json>{json{{"x", INFINITY}}};
  EXPECT_TRUE(StartsWith(FailureText([&] { f.ToEntity(); }), "site field Routes err, json: "));
  f.routes.reset();
  f.settings = json{{"x", INFINITY}};
  // A settings failure carries no field prefix, only the encoder's message, unlike the routes
  // failure above.
  std::string alone = FailureText([&] { f.ToEntity(); });
  EXPECT_TRUE(StartsWith(alone, "json: ")) << alone;  // the encoder's failure alone

  EXPECT_EQ(FailureText([] { ke::SiteSchema().FromEntity(nullptr); }), "site is nil");
  ke::Site row = FullSite();
  // Without Settings, FromEntity fills an empty object, which the encoding then leaves out.
  row.Settings.reset();
  ke::SiteSchema back;
  back.FromEntity(&row);
  EXPECT_TRUE(back.settings.is_object());
  EXPECT_EQ(ke::EncodeJSON(back).find("settings"), std::string::npos);

  // A bad nested column fails with the site's prefix, then the inner row's prefix, then the parse
  // error, as with the broken theme and dashboard here.
  row.Theme = std::make_shared<ke::Theme>(FullTheme());
  row.Theme->Config = "[";
  EXPECT_TRUE(StartsWith(FailureText([&] { ke::SiteSchema().FromEntity(&row); }),
                         "site field Theme err, theme field config err, "));
  row.Theme.reset();
  row.Dashboard = std::make_shared<ke::Dashboard>();
  row.Dashboard->Settings = "";
  EXPECT_TRUE(StartsWith(FailureText([&] { ke::SiteSchema().FromEntity(&row); }),
                         "site field dashboard err, dashboard field Settings err, "));
  row.Dashboard.reset();
  // Routes that parse but are not a list of objects are refused as well.
  row.Routes = R"([1])";
  EXPECT_TRUE(StartsWith(FailureText([&] { ke::SiteSchema().FromEntity(&row); }),
                         "site field Routes err, "));
}

// A null config is stored as "", not as the text "null", while an empty object becomes "{}".
TEST(EntitysTheme, Conversions) {
  ke::ThemeSchema f;
  EXPECT_EQ(f.ToEntity().Config, "");
  f.config = json::object();
  EXPECT_EQ(f.ToEntity().Config, "{}");
  f.config = json{{"n", NAN}};
  EXPECT_TRUE(StartsWith(FailureText([&] { f.ToEntity(); }), "themeSchema field config err, "));

  EXPECT_EQ(FailureText([] { ke::ThemeSchema().FromEntity(nullptr); }), "theme is nil");
  ke::Theme row = FullTheme();
  // Empty Config text gives a form whose config is left out of the encoding.
  row.Config = "";
  ke::ThemeSchema back;
  back.FromEntity(&row);
  EXPECT_EQ(ke::EncodeJSON(back), R"({"id":"t1","name":"dark","themeType":"system"})");
  row.Config = "{";
  EXPECT_TRUE(StartsWith(FailureText([&] { ke::ThemeSchema().FromEntity(&row); }),
                         "theme field config err, "));
}

// Each row goes to its form and back. The linked forms (user, site, table, catalog, dashboard,
// theme) are filled with the row's ids because ToEntity reads the ids from them. Fields that do
// not come back, such as ParentObj and the times, are cleared on the original before comparing.
TEST(EntitysCatalogue, RoundTrips) {
  // Times the store sets and loader-filled slots do not travel back into a row.
  ke::Catalog c = FullCatalog();
  ke::CatalogSchema cf;
  cf.FromEntity(&c);
  cf.user = std::make_shared<ke::UserSchema>();
  cf.user->id = c.UserID;
  cf.site = std::make_shared<ke::SiteSchema>();
  cf.site->id = c.SiteID;
  ke::Catalog c2 = cf.ToEntity();
  c.ParentObj = json();
  c.CreateTime = {};
  EXPECT_EQ(ke::EncodeJSON(c2), ke::EncodeJSON(c));

  ke::Dashboard d = FullDashboard();
  d.Data = "text";
  ke::DashboardSchema df;
  df.FromEntity(&d);
  // tableData is given a string "id", so TableDataID comes back as the same "12".
  df.tableData = json{{"id", "12"}};
  df.site = std::make_shared<ke::SiteSchema>();
  df.site->id = d.SiteID;
  df.user = std::make_shared<ke::UserSchema>();
  df.user->id = d.UserID;
  df.table = std::make_shared<ke::TableSchema>();
  df.table->id = d.TableID;
  df.catalog = std::make_shared<ke::CatalogSchema>();
  df.catalog->id = d.CatalogID;
  ke::Dashboard d2 = df.ToEntity();
  d.CreateTime = {};
  d.ModifyTime.reset();
  EXPECT_EQ(ke::EncodeJSON(d2), ke::EncodeJSON(d));

  ke::Site s = FullSite();
  ke::SiteSchema sf;
  sf.FromEntity(&s);
  sf.dashboard = std::make_shared<ke::DashboardSchema>();
  sf.dashboard->id = s.DashboardID;
  sf.theme = std::make_shared<ke::ThemeSchema>();
  sf.theme->id = s.ThemeID;
  ke::Site s2 = sf.ToEntity();
  s.CreateTime = {};
  EXPECT_EQ(ke::EncodeJSON(s2), ke::EncodeJSON(s));

  ke::Theme t = FullTheme();
  ke::ThemeSchema tf;
  tf.FromEntity(&t);
  // A theme links to no other row, so it round-trips with nothing added and nothing cleared.
  EXPECT_EQ(ke::EncodeJSON(tf.ToEntity()), ke::EncodeJSON(t));
}

}  // namespace

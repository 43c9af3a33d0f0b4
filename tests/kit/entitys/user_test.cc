// Users, departments and roles: they nest one another.
#include "kit/entitys/user.h"

#include <gtest/gtest.h>

#include "entitys_test_util.h"

#include "kit/entitys/role.h"

namespace ke = kit::entitys;
using nlohmann::json;

namespace {

using entitys_test::FailureOf;
using entitys_test::Local;
using entitys_test::StartsWith;

// All three tables check clean. id is primary key, not null and unique, and custom is jsonb.
// createTime and modifyTime are filled automatically on create and update. Roles holds related
// rows and is not stored.
TEST(EntitysUser, ColumnTables) {
  EXPECT_EQ(ke::CheckTable<ke::User>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<ke::Dept>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<ke::Role>(), std::vector<std::string>{});
  EXPECT_EQ(ke::User::TableName(), "user");
  EXPECT_EQ(ke::Dept::TableName(), "dept");
  EXPECT_EQ(ke::Role::TableName(), "role");
  const auto* id = ke::User::Columns().FindColumn("id");
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(id->primary_key() && id->not_null() && id->unique_index());
  EXPECT_EQ(ke::User::Columns().FindColumn("custom")->type, ke::ColumnType::kJsonb);
  EXPECT_TRUE(ke::User::Columns().FindColumn("createTime")->auto_create_time());
  EXPECT_FALSE(ke::User::Columns().FindField("Roles")->stored());
  EXPECT_TRUE(ke::Dept::Columns().FindColumn("modifyTime")->auto_update_time());
  EXPECT_EQ(ke::Role::Columns().FindColumn("isBlackList")->comment, "黑名单权限");
}

// Even an empty user form writes eight fields: the three password-change texts, the sleep timeout,
// and the examine fields with examineObj as null. An empty dept or role form writes nothing.
TEST(EntitysUser, GoldenNearlyEmpty) {
  ke::UserSchema empty;
  EXPECT_EQ(ke::EncodeJSON(empty),
            R"({"old_password":"","new_password":"","password2":"","sleepTimeouttime":"",)"
            R"("examineType":"","examineStatus":"","examineObj":null,"examineFinal":""})");
  // A form made from a row always carries the password-expiry setting; NULL settings give
  // empty objects, which are left out.
  ke::User row;
  row.ID = "u1";
  row.Password = "secret";
  ke::UserSchema s;
  s.FromEntity(&row);
  // settings becomes an empty object rather than null, and the encoder leaves it out. The password
  // read from the row is not written either.
  EXPECT_TRUE(s.settings.is_object() && s.settings.empty());
  EXPECT_EQ(ke::EncodeJSON(s),
            R"({"id":"u1","old_password":"","new_password":"","password2":"",)"
            R"("pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0},"sleepTimeouttime":"",)"
            R"("examineType":"","examineStatus":"","examineObj":null,"examineFinal":""})");
  EXPECT_EQ(ke::EncodeJSON(ke::DeptSchema{}), "{}");
  EXPECT_EQ(ke::EncodeJSON(ke::RoleSchema{}), "{}");
}

// A full platform user with keys in mixed case, a password, nested roles with users, a department
// with a parent, time texts without zone, HTML in extra and an unknown key. Together these
// exercise every field of decoding and encoding.
const char* kFullUser =
    R"({"ID":"u1","Name":"alice","password":"p","old_password":"o","new_password":"n","password2":"n",)"
    R"("isSuper":false,"isShare":true,"rolesIds":["r1"],"roles":[{"id":"r1","name":"admin",)"
    R"("permission":["a"],"users":[{"id":"u2","name":"bob"}]}],"departmentIds":["d1"],)"
    R"("department":[{"id":"d1","name":"ops","parent":{"id":"d0","name":"root"},"parentId":"d0"}],)"
    R"("tableSetting":[{"id":"t1","title":"泵"}],"tableDataSetting":[{"table":{"id":"t1","title":"泵"},)"
    R"("selectType":"all","selectRecord":null,"query":{"a":1}}],"EMAIL":"a@x","type":"normal",)"
    R"("openid":"o1","openName":"on","nickName":"nn","dduserid":"dd","phone":"123",)"
    R"("permission":["p1","p2"],"timeoutTimeUse":"2024-01-02 03:04:05",)"
    R"("createTime":"2023-05-01T10:20:30+08:00","adminAccess":false,"pageSetting":{"k":[1,2]},)"
    R"("extra":{"e":"<b>"},"industry":"oil","remark":"r","onlyNode":false,"expireUse":3600,)"
    R"("expires":0,"dashboard":{"d":1},"startTime":{"s":1},"noChildDept":true,"disabled":false,)"
    R"("binddingtalk":false,"mainmenu":[{"m":1}],"shareUserType":"x","warningFilter":[{"w":1}],)"
    R"("noOpTimeouttime":"2024-01-02 03:04:05","noOpTimeouttimeAdmin":"2024-01-02 03:04:06",)"
    R"("pwdTimeouttime":"2024-01-02 03:04:07","pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":30},)"
    R"("pwdExpireConfigSetting":{"p":1},"errorLoginTimeouttime":"2024-01-02 03:04:08",)"
    R"("errorLoginTimeouttimeAdmin":"2024-01-02 03:04:09","custom":{"c":1.5},"settings":{"s":1},)"
    R"("bindwechatee":true,"wechateeuserid":"w","tableFieldsSetting":{"f":1},"tableSizeSetting":{"z":1},)"
    R"("status":"ok","isFirstLogin":false,"allPermission":["x"],"sleepTimeouttime":"2024-01-02 03:04:10",)"
    R"("examineType":"t","examineStatus":"s","examineObj":{"o":1},"examineFinal":"f",)"
    R"("highSetting":{"h":1},"unknownKey":{"dropped":true}})";

TEST(EntitysUser, GoldenFullDecodedFromPlatformJson) {
  ke::UserSchema u;
  ke::DecodeJSON(kFullUser, u);
  EXPECT_EQ(u.id, "u1");             // "ID" matched without regard to case
  EXPECT_EQ(u.email, "a@x");         // "EMAIL" too
  EXPECT_EQ(u.password.value(), "p");  // read ...
  EXPECT_TRUE(u.custom["c"].is_number_float());
  ASSERT_EQ(u.roles.size(), 1u);
  ASSERT_EQ(u.roles[0].users.size(), 1u);
  EXPECT_EQ(u.roles[0].users[0].name, "bob");
  // ... but never written; false, 0 and empty optional values are written when present.
  EXPECT_EQ(
      ke::EncodeJSON(u),
      R"({"id":"u1","name":"alice","old_password":"","new_password":"","password2":"",)"
      R"("isSuper":false,"isShare":true,"rolesIds":["r1"],"roles":[{"id":"r1","name":"admin",)"
      R"("users":[{"id":"u2","name":"bob","old_password":"","new_password":"","password2":"",)"
      R"("sleepTimeouttime":"","examineType":"","examineStatus":"","examineObj":null,"examineFinal":""}],)"
      R"("permission":["a"]}],"departmentIds":["d1"],)"
      R"("department":[{"id":"d1","name":"ops","parentId":"d0","parent":{"id":"d0","name":"root"}}],)"
      R"("tableSetting":[{"id":"t1","title":"泵"}],"tableDataSetting":[{"table":{"id":"t1","title":"泵"},)"
      R"("selectType":"all","selectRecord":null,"query":{"a":1}}],"email":"a@x","type":"normal",)"
      R"("openid":"o1","openName":"on","nickName":"nn","dduserid":"dd","phone":"123",)"
      R"("permission":["p1","p2"],"timeoutTimeUse":"2024-01-02 03:04:05",)"
      R"("createTime":"2023-05-01T10:20:30+08:00","adminAccess":false,"pageSetting":{"k":[1,2]},)"
      R"("extra":{"e":"\u003cb\u003e"},"industry":"oil","remark":"r","onlyNode":false,"expireUse":3600,)"
      R"("expires":0,"dashboard":{"d":1},"startTime":{"s":1},"noChildDept":true,"disabled":false,)"
      R"("binddingtalk":false,"mainmenu":[{"m":1}],"shareUserType":"x","warningFilter":[{"w":1}],)"
      R"("noOpTimeouttime":"2024-01-02 03:04:05","noOpTimeouttimeAdmin":"2024-01-02 03:04:06",)"
      R"("pwdTimeouttime":"2024-01-02 03:04:07","pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":30},)"
      R"("pwdExpireConfigSetting":{"p":1},"errorLoginTimeouttime":"2024-01-02 03:04:08",)"
      R"("errorLoginTimeouttimeAdmin":"2024-01-02 03:04:09","custom":{"c":1.5},"settings":{"s":1},)"
      R"("bindwechatee":true,"wechateeuserid":"w","tableFieldsSetting":{"f":1},"tableSizeSetting":{"z":1},)"
      R"("status":"ok","isFirstLogin":false,"allPermission":["x"],"sleepTimeouttime":"2024-01-02 03:04:10",)"
      R"("examineType":"t","examineStatus":"s","examineObj":{"o":1},"examineFinal":"f","highSetting":{"h":1}})");
  // The password never reaches a printed form either.
  EXPECT_EQ(kit::gofmt::Sprintf("%+v", u).find("\"p\""), std::string::npos);
}

// ToEntity copies the password into the row, even though the form never writes it. A time text
// without zone is read in local time, and JSON fields become compact text with their escapes kept.
// ExpireUse and Expires are copied as numbers, 0 included.
TEST(EntitysUser, ToEntityCopiesAndStores) {
  ke::UserSchema u;
  ke::DecodeJSON(kFullUser, u);
  ke::User r = u.ToEntity();
  EXPECT_EQ(r.Password, "p");
  EXPECT_EQ(r.Email, "a@x");
  EXPECT_EQ(r.TimeoutTimeUse->FormatRFC3339(), "2024-01-02T03:04:05+08:00");  // local time
  EXPECT_TRUE(r.CreateTime.IsZero());  // the store sets it
  EXPECT_EQ(r.Permission, R"(["p1","p2"])");
  EXPECT_EQ(r.Mainmenu, R"([{"m":1}])");
  EXPECT_EQ(r.Extra, R"({"e":"\u003cb\u003e"})");
  EXPECT_EQ(r.PwdExpireConfig, R"({"hasPwdExpire":true,"pwdExpire":30})");
  EXPECT_EQ(r.TableDataSetting,
            R"([{"table":{"id":"t1","title":"泵"},"selectType":"all","selectRecord":null,"query":{"a":1}}])");
  EXPECT_EQ(r.ExamineObj, R"({"o":1})");
  EXPECT_EQ(r.ExpireUse, 3600);
  EXPECT_EQ(r.Expires, 0);
  EXPECT_EQ(r.IsSuper, false);
  EXPECT_TRUE(r.Roles.empty());  // related lists are not converted
  EXPECT_TRUE(r.RolesIds.empty());
}

// An emplaced but empty permission or allPermission list stores NULL. Empty mainmenu, pageSetting
// and tableSetting store their empty JSON text instead.
TEST(EntitysUser, ToEntityEmptyAndAbsentRules) {
  ke::UserSchema u;
  u.permission.emplace();
  u.allPermission.emplace();
  u.mainmenu.emplace();
  u.pageSetting = json::object();
  u.tableSetting.emplace();
  ke::User r = u.ToEntity();
  EXPECT_FALSE(r.Permission);  // an empty permission list counts as absent
  EXPECT_FALSE(r.AllPermission);
  EXPECT_EQ(r.Mainmenu, "[]");  // other empty values are present
  EXPECT_EQ(r.PageSetting, "{}");
  EXPECT_EQ(r.TableSetting, "[]");
  EXPECT_FALSE(r.Extra);  // absent stays NULL
  EXPECT_FALSE(r.Email);  // empty texts stay NULL
  EXPECT_FALSE(r.IsSuper);
  EXPECT_FALSE(r.PwdExpireConfig);
}

// Each case spoils one field, and the failure must start with that field's prefix. A time text
// fails on month 13, on a word and on hour 25, with the parse message after the prefix. The field
// names in the prefixes differ in letter case from field to field, so the expected texts must
// match exactly.
TEST(EntitysUser, ToEntityFailures) {
  struct Case {
    const char* name;
    std::function<void(ke::UserSchema&)> set;
    std::string prefix;
  };
  const Case cases[] = {
      {"timeoutTimeUse", [](ke::UserSchema& u) { u.timeoutTimeUse = "2024-13-01"; },
       "userSchema field timeoutTimeUse err, parsing time "},
      {"errorLogin", [](ke::UserSchema& u) { u.errorLoginTimeouttime = "soon"; },
       "userSchema field ErrorLoginTimeouttime err, "},
      {"sleep", [](ke::UserSchema& u) { u.sleepTimeouttime = "2024-01-02 25:00:00"; },
       "userSchema field SleepTimeouttime err, "},
      {"extra NaN", [](ke::UserSchema& u) { u.extra = json{{"x", std::nan("")}}; },
       "userSchema field extra err, json: "},
      // The last three report the encoder's failure alone.
      {"settings NaN", [](ke::UserSchema& u) { u.settings = json{{"x", std::nan("")}}; }, "json: "},
  };
  for (const auto& c : cases) {
    ke::UserSchema u;
    c.set(u);
    std::string text = FailureOf([&] { u.ToEntity(); });
    EXPECT_TRUE(StartsWith(text, c.prefix)) << c.name << ": " << text;
  }
  // The first failing field ends the conversion.
  ke::UserSchema u;
  u.timeoutTimeUse = "bad";
  u.noOpTimeouttime = "bad";
  // Only timeoutTimeUse is named, so it is checked before noOpTimeouttime, and the later bad field
  // goes unreported.
  EXPECT_TRUE(StartsWith(FailureOf([&] { u.ToEntity(); }), "userSchema field timeoutTimeUse err, "));
}

// A default row converts without failure. The cases then spoil one column each. An empty text
// fails for pageSetting, allPermission, pwdExpireConfig, settings and TableSizeSetting, a list
// where an object is wanted fails, and a list of the wrong item kind, such as [1] for permission,
// also fails. Department and role failures add the user's prefix and the element index before the
// nested type's own prefix.
TEST(EntitysUser, FromEntityRules) {
  ke::User r;
  r.TableSetting = "";      // an empty text is skipped for the managed tables
  r.TableDataSetting = "";
  r.RolesIds = {"r1"};      // ids without rows are not copied
  r.DepartmentIds = {"d1"};
  ke::UserSchema s;
  EXPECT_EQ(FailureOf([&] { s.FromEntity(&r); }), "");
  EXPECT_FALSE(s.tableSetting.has_value());
  EXPECT_TRUE(s.rolesIds.empty());
  EXPECT_TRUE(s.departmentIds.empty());

  struct Case {
    const char* name;
    std::function<void(ke::User&)> set;
    std::string prefix;
  };
  const Case cases[] = {
      {"pageSetting empty", [](ke::User& u) { u.PageSetting = ""; }, "user field pageSetting err, "},
      {"pageSetting list", [](ke::User& u) { u.PageSetting = "[1]"; }, "user field pageSetting err, "},
      {"examineObj", [](ke::User& u) { u.ExamineObj = "{"; }, "user field ExamineObj err, "},
      {"permission", [](ke::User& u) { u.Permission = "[1]"; }, "user field permission err, "},
      {"allPermission", [](ke::User& u) { u.AllPermission = ""; }, "user field AllPermission err, "},
      {"mainmenu", [](ke::User& u) { u.Mainmenu = "[1]"; }, "user field mainmenu err, "},
      {"tableSetting", [](ke::User& u) { u.TableSetting = "{}"; }, "user field TableSetting err, "},
      {"pwdExpireConfig", [](ke::User& u) { u.PwdExpireConfig = ""; }, "user field pwdExpireConfig err, "},
      {"custom", [](ke::User& u) { u.Custom = "x"; }, "user field Custom err, "},
      {"settings", [](ke::User& u) { u.Settings = ""; }, "user field settings err, "},
      {"tableSize", [](ke::User& u) { u.TableSizeSetting = ""; }, "user field TableSizeSetting err, "},
      {"department", [](ke::User& u) { u.Department.resize(2); u.Department[1].DataSetting = ""; },
       "user field department index [1] err, dept field dataSetting err, "},
      {"roles", [](ke::User& u) { u.Roles.resize(1); u.Roles[0].Dashboard = ""; },
       "user field roles index [0] err, role field dashboard err, "},
  };
  for (const auto& c : cases) {
    ke::User row;
    c.set(row);
    ke::UserSchema form;
    std::string text = FailureOf([&] { form.FromEntity(&row); });
    EXPECT_TRUE(StartsWith(text, c.prefix)) << c.name << ": " << text;
  }
  ke::UserSchema form;
  EXPECT_EQ(FailureOf([&] { form.FromEntity(nullptr); }), "user is nil");
}

// Builds a user row with every column set. Its times are in the local zone one second apart, so a
// swapped pair would show. Its JSON texts are in the compact form the encoder writes, so a round
// trip can compare encodings exactly.
ke::User FullUserRow() {
  ke::User r;
  r.ID = "u1";
  r.Name = "alice";
  r.IsSuper = true;
  r.IsShare = false;
  r.TableSetting = R"([{"id":"t1","title":"泵"}])";
  // selectRecord holds a list and query is null here, the reverse of the platform JSON, so both
  // kinds are covered.
  r.TableDataSetting = R"([{"table":{"id":"t1","title":""},"selectType":"all","selectRecord":[{"id":1}],"query":null}])";
  r.Email = "a@x";
  r.Type = "normal";
  r.OpenID = "o";
  r.OpenName = "on";
  r.NickName = "nn";
  r.DDUserID = "dd";
  r.Phone = "1";
  r.Industry = "oil";
  r.Permission = R"(["a","b"])";
  r.Extra = R"({"e":1})";
  r.Remark = "r";
  r.OnlyNode = false;
  r.ExpireUse = 60;
  r.Expires = 0;
  r.Dashboard = R"({"d":"x"})";
  r.StartTime = R"({"s":1})";
  r.NoChildDept = true;
  r.Disabled = false;
  r.Binddingtalk = true;
  r.AdminAccess = false;
  r.PageSetting = "{}";
  r.Mainmenu = R"([{"m":1}])";
  r.ShareUserType = "t";
  r.TimeoutTimeUse = Local(2024, 1, 2, 3, 4, 5);
  r.WarningFilter = "[]";
  r.NoOpTimeouttime = Local(2024, 1, 2, 3, 4, 6);
  r.NoOpTimeouttimeAdmin = Local(2024, 1, 2, 3, 4, 7);
  r.PwdTimeouttime = Local(2024, 1, 2, 3, 4, 8);
  r.PwdExpireConfig = R"({"hasPwdExpire":true,"pwdExpire":7})";
  r.PwdExpireConfigSetting = R"({"p":true})";
  r.ErrorLoginTimeouttime = Local(2024, 1, 2, 3, 4, 9);
  r.ErrorLoginTimeouttimeAdmin = Local(2024, 1, 2, 3, 4, 10);
  r.Custom = R"({"c":[1,"x"]})";
  r.Settings = R"({"s":{}})";
  r.Bindwechatee = false;
  r.Wechateeuserid = "w";
  r.TableFieldsSetting = R"({"f":1})";
  r.TableSizeSetting = R"({"z":2})";
  r.Status = "ok";
  r.IsFirstLogin = true;
  r.AllPermission = R"(["x"])";
  r.SleepTimeouttime = Local(2024, 1, 2, 3, 4, 11);
  r.ExamineType = "et";
  r.ExamineStatus = "es";
  r.ExamineObj = R"({"o":null})";
  r.ExamineFinal = "ef";
  r.HighSetting = R"({"h":1})";
  return r;
}

// The form does not receive the password, and times come back in RFC 3339 with the local offset.
// Converting back must then give the same columns apart from the password and the creation time.
TEST(EntitysUser, RoundTripRowFormRow) {
  ke::User row = FullUserRow();
  row.Password = "kept only in the row";
  ke::UserSchema form;
  form.FromEntity(&row);
  EXPECT_TRUE(form.password.empty());
  EXPECT_EQ(form.timeoutTimeUse, "2024-01-02T03:04:05+08:00");
  ke::User back = form.ToEntity();
  // What the conversions do not carry: the password and the creation time.
  back.Password = row.Password;
  back.CreateTime = row.CreateTime;
  EXPECT_EQ(ke::EncodeJSON(back), ke::EncodeJSON(row));
}

// Builds four levels of rows, each with loaded related rows and matching ids, so FromEntity
// recurses through role, user, department and user again. The ids are copied at every level
// because their rows are present.
TEST(EntitysUser, RecursiveNesting) {
  // user -> role -> user -> department -> user
  ke::User inner;
  inner.ID = "u3";
  ke::Dept dept;
  dept.ID = "d1";
  dept.User = {inner};
  dept.UserIds = {"u3"};
  ke::User member;
  member.ID = "u2";
  member.Department = {dept};
  member.DepartmentIds = {"d1"};
  ke::Role role;
  role.ID = "r1";
  role.User = {member};
  role.UserIds = {"u2"};
  ke::User top;
  top.ID = "u1";
  top.Roles = {role};
  top.RolesIds = {"r1"};

  ke::UserSchema form;
  form.FromEntity(&top);
  ASSERT_EQ(form.roles.size(), 1u);
  ASSERT_EQ(form.roles[0].users.size(), 1u);
  ASSERT_EQ(form.roles[0].users[0].department.size(), 1u);
  ASSERT_EQ(form.roles[0].users[0].department[0].users.size(), 1u);
  EXPECT_EQ(form.roles[0].users[0].department[0].users[0].id, "u3");
  EXPECT_EQ(form.roles[0].userIds, std::vector<std::string>{"u2"});

  // Encoding the nested form and decoding it again must give the same text, so each nested form
  // type reads what it writes.
  std::string text = ke::EncodeJSON(form);
  ke::UserSchema decoded;
  ke::DecodeJSON(text, decoded);
  EXPECT_EQ(ke::EncodeJSON(decoded), text);

  // A failure deep inside names every level.
  top.Roles[0].User[0].Department[0].User[0].PageSetting = "";
  ke::UserSchema failing;
  EXPECT_TRUE(StartsWith(FailureOf([&] { failing.FromEntity(&top); }),
                         "user field roles index [0] err, role field user index [0] err, "
                         "user field department index [0] err, dept field user index [0] err, "
                         "user field pageSetting err, "));
}

// A department keeps a parent only when it is an object with a string id; then Parent gets that id
// and ParentObj gets the object. A numeric id, a bare string, an object without id or null leaves
// both empty, and the form's parentId is never used for the column. From a row, Parent alone is
// not enough; only a set ParentObj writes parentId and parent.
TEST(EntitysDept, ParentRules) {
  struct Case {
    const char* parent;
    const char* column;
    bool keepsObject;
  };
  const Case cases[] = {
      {R"({"id":"p1","name":"A"})", "p1", true},
      {R"({"id":7})", "", false},
      {R"("p1")", "", false},
      {R"({"name":"A"})", "", false},
      {"null", "", false},
  };
  for (const auto& c : cases) {
    ke::DeptSchema s;
    ke::DecodeJSON(std::string(R"({"id":"d","name":"n","parentId":"p1","parent":)") + c.parent + "}", s);
    ke::Dept r = s.ToEntity();
    EXPECT_EQ(r.Parent, c.column) << c.parent;
    EXPECT_EQ(!r.ParentObj.is_null(), c.keepsObject) << c.parent;
  }
  ke::Dept row;
  row.ID = "d";
  row.Parent = "p1";
  ke::DeptSchema s;
  s.FromEntity(&row);
  EXPECT_EQ(ke::EncodeJSON(s), R"({"id":"d"})");  // neither parentId nor parent
  row.ParentObj = json{{"id", "p1"}};
  ke::DeptSchema s2;
  s2.FromEntity(&row);
  EXPECT_EQ(ke::EncodeJSON(s2), R"({"id":"d","parentId":"p1","parent":{"id":"p1"}})");
}

// An empty dataSetting list stores [], an unset one stays NULL, and an empty fullName is absent.
// From a row, each time keeps its own zone: the local createTime writes +08:00 and the UTC
// modifyTime writes Z. ToEntity gives back the same texts, but not the creation time.
TEST(EntitysDept, Conversions) {
  ke::DeptSchema s;
  s.dataSetting = std::vector<ke::DataSetting>{};
  EXPECT_EQ(s.ToEntity().DataSetting, "[]");
  s.dataSetting.reset();
  EXPECT_FALSE(s.ToEntity().DataSetting);
  s.fullName = "";
  EXPECT_FALSE(s.ToEntity().FullName);

  ke::Dept row;
  row.ID = "d1";
  row.Name = "ops";
  row.FullName = "总部/ops";
  row.DataSetting = R"([{"table":{"id":"t","title":"T"},"selectType":"x","selectRecord":null,"query":{"q":1}}])";
  row.CreateTime = Local(2023, 5, 1, 10, 20, 30);
  row.ModifyTime = kit::timex::Time::Date(2023, 5, 2, 0, 0, 0, 0, kit::timex::Location::UTC());
  ke::DeptSchema form;
  form.FromEntity(&row);
  EXPECT_EQ(ke::EncodeJSON(form),
            R"({"id":"d1","name":"ops","fullName":"总部/ops","dataSetting":[{"table":{"id":"t","title":"T"},)"
            R"("selectType":"x","selectRecord":null,"query":{"q":1}}],"createTime":"2023-05-01T10:20:30+08:00",)"
            R"("modifyTime":"2023-05-02T00:00:00Z"})");
  ke::Dept back = form.ToEntity();
  EXPECT_EQ(back.DataSetting, row.DataSetting);
  EXPECT_EQ(back.FullName, row.FullName);
  EXPECT_TRUE(back.CreateTime.IsZero());  // not taken from the form

  row.DataSetting = "";
  ke::DeptSchema bad;
  // The form that just failed is reused for the null check, which gets its own text.
  EXPECT_TRUE(StartsWith(FailureOf([&] { bad.FromEntity(&row); }), "dept field dataSetting err, "));
  EXPECT_EQ(FailureOf([&] { bad.FromEntity(nullptr); }), "dept is nil");
}

TEST(EntitysRole, Conversions) {
  ke::RoleSchema s;
  s.permission = std::vector<std::string>{};
  EXPECT_EQ(s.ToEntity().Permission, "[]");  // present, unlike a user's
  s.permission.reset();
  EXPECT_FALSE(s.ToEntity().Permission);

  // Decoding accepts a createTime without zone, yet ToEntity takes neither it nor userIds. Every
  // other field is copied as text or value, false included.
  ke::RoleSchema full;
  ke::DecodeJSON(R"({"id":"r1","name":"admin","description":"d","userIds":["u1"],"permission":["a"],)"
                 R"("createTime":"2023-01-01 00:00:00","dashboard":{"x":1},"disabled":false,)"
                 R"("mainmenu":[{"m":1}],"isBlackList":true,"highSetting":{"h":[]}})",
                 full);
  ke::Role r = full.ToEntity();
  EXPECT_EQ(r.Description, "d");
  EXPECT_EQ(r.Permission, R"(["a"])");
  EXPECT_EQ(r.Dashboard, R"({"x":1})");
  EXPECT_EQ(r.HighSetting, R"({"h":[]})");
  EXPECT_EQ(r.Mainmenu, R"([{"m":1}])");
  EXPECT_EQ(r.Disabled, false);
  EXPECT_TRUE(r.CreateTime.IsZero());
  EXPECT_TRUE(r.UserIds.empty());

  // With the time set but no User rows, FromEntity writes createTime with the local offset and
  // leaves out userIds. The round trip restores both before comparing.
  r.CreateTime = Local(2023, 1, 1, 0, 0, 0);
  r.UserIds = {"u1"};  // without rows: not copied
  ke::RoleSchema form;
  form.FromEntity(&r);
  EXPECT_EQ(ke::EncodeJSON(form),
            R"({"id":"r1","name":"admin","description":"d","permission":["a"],)"
            R"("createTime":"2023-01-01T00:00:00+08:00","dashboard":{"x":1},"disabled":false,)"
            R"("mainmenu":[{"m":1}],"isBlackList":true,"highSetting":{"h":[]}})");
  ke::Role back = form.ToEntity();
  back.CreateTime = r.CreateTime;
  back.UserIds = r.UserIds;
  EXPECT_EQ(ke::EncodeJSON(back), ke::EncodeJSON(r));
}

// An empty dashboard text fails. For a failing nested user, the role's failure is exactly its
// prefix with the index followed by the text the user's own FromEntity gives, so nesting adds a
// prefix and changes nothing else.
TEST(EntitysRole, FromEntityFailures) {
  ke::Role r;
  r.Dashboard = "";
  ke::RoleSchema s;
  EXPECT_TRUE(StartsWith(FailureOf([&] { s.FromEntity(&r); }), "role field dashboard err, "));

  ke::Role withUsers;
  // Three default users with the second one spoiled, so the index [1] shows the first converted
  // and the failing one is named by position.
  withUsers.User.resize(3);
  withUsers.User[1].PageSetting = "";
  std::string inner;
  {
    ke::UserSchema u;
    inner = FailureOf([&] { u.FromEntity(&withUsers.User[1]); });
  }
  ke::RoleSchema s2;
  EXPECT_EQ(FailureOf([&] { s2.FromEntity(&withUsers); }), "role field user index [1] err, " + inner);
  EXPECT_EQ(FailureOf([&] { s2.FromEntity(nullptr); }), "role is nil");
}

}  // namespace

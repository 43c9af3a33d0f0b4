/*
 * Tests the project and tenant-account records: their column tables, the exact JSON forms built
 * from full rows, decoding of JSON whose keys differ in case from the declared ones, and
 * conversions between form and row in both directions. Failures are ResponseError values caught by
 * Failure. Each is checked by status, code, field, message and cause. The last test checks that a
 * full row survives the trip to a form and back.
 */
#include "kit/entitys/project.h"

#include <gtest/gtest.h>

#include "entitys_test_util.h"

#include "kit/errors/errors.h"

namespace ke = kit::entitys;
using kit::errors::ResponseError;

namespace {

using entitys_test::Local;

// A project with every column set and its time in the local zone, so the round trip covers each
// field.
ke::Project FullProject() {
  ke::Project p;
  p.ID = "650000000000000000000001";
  p.Name = "水厂";
  p.UserID = "650000000000000000000009";
  p.Industry = "water";
  p.Remarks = "";
  p.CreateTime = Local(2023, 5, 1, 10, 20, 30);
  p.Default = false;
  p.Status = true;
  p.BgColor = "#fff";
  p.ProjectType = "normal";
  p.PlanId = "plan1";
  p.HasSSO = false;
  return p;
}

// The password and secret are set so the tests can show that a form holds them but never encodes
// them.
ke::SpmUser FullSpmUser() {
  ke::SpmUser u;
  u.ID = "650000000000000000000009";
  u.Name = "tenant";
  u.Password = "pw-hash";
  u.AK = "ak-1";
  u.SK = "sk-secret";
  u.Type = 2;
  u.Industry = "water";
  u.Telephone = "123";
  u.Company = "c";
  u.Remarks = "r";
  u.Privileges = "[1,2,3]";
  u.CreateTime = Local(2023, 5, 1, 10, 20, 30);
  u.Status = true;
  return u;
}

// The thrown ResponseError of f.
template <class F>
ResponseError Failure(F&& f) {
  // Returns the first ResponseError that f throws. If f returns normally, it records a test
  // failure and hands back a default error so the caller's checks still run.
  try {
    f();
  } catch (const ResponseError& e) {
    return e;
  }
  ADD_FAILURE() << "no ResponseError thrown";
  return ResponseError();
}

TEST(EntitysProject, ColumnTables) {
  EXPECT_EQ(ke::CheckTable<ke::Project>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<ke::SpmUser>(), std::vector<std::string>{});
  EXPECT_EQ(ke::Project::TableName(), "project");
  EXPECT_EQ(ke::SpmUser::TableName(), "user");
  const auto& idx = ke::Project::Columns().indexes;
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0].name, "idx_name_user");
  ASSERT_EQ(idx[0].Columns().size(), 2u);
  EXPECT_EQ(idx[0].Columns()[0].column, "name");
  EXPECT_EQ(idx[0].Columns()[1].column, "user");
  // The password column is sized 50 and must not be null.
  const ke::Column* pw = ke::SpmUser::Columns().FindColumn("password");
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->size, 50);
  EXPECT_TRUE(pw->not_null());
}

TEST(EntitysProject, GoldenForms) {
  ke::ProjectSchema nearly;
  nearly.id = "p1";
  // A form with only id set encodes just that key, because unset optional fields are left out.
  EXPECT_EQ(ke::EncodeJSON(nearly), R"({"id":"p1"})");

  const ke::Project row = FullProject();
  ke::ProjectSchema full;
  full.FromEntity(&row);
  // The owner becomes a nested object holding only its id, and createTime is written with the
  // local offset.
  EXPECT_EQ(ke::EncodeJSON(full),
            R"({"id":"650000000000000000000001","name":"水厂","user":{"id":"650000000000000000000009"},)"
            R"("industry":"water","status":true,"remarks":"","bgColor":"#fff","projectType":"normal",)"
            R"("planId":"plan1","createTime":"2023-05-01T10:20:30+08:00","default":false,"hasSSO":false})");

  const ke::SpmUser accountRow = FullSpmUser();
  ke::SpmUserSchema account;
  account.FromEntity(&accountRow);
  // The password and the access-key secret never leave in a form.
  EXPECT_EQ(ke::EncodeJSON(account),
            R"({"id":"650000000000000000000009","name":"tenant","ak":"ak-1","type":2,)"
            R"("industry":"water","telephone":"123","company":"c","remarks":"r",)"
            R"("createTime":"2023-05-01T10:20:30+08:00","status":true,"privileges":[1,2,3]})");
  // The form still holds the password and secret after FromEntity, even though the encoding above
  // leaves them out.
  EXPECT_EQ(account.password.value(), "pw-hash");
  EXPECT_EQ(account.sk.value(), "sk-secret");
}

// Keys such as ID, USER, STATUS and hasSso land on their fields whatever their case, and keys the
// form lacks are dropped. On output every key takes its declared spelling.
TEST(EntitysProject, DecodesPlatformJson) {
  const std::string platform =
      R"({"ID":"p1","Name":"n","USER":{"Id":"u1","Password":"x","SK":"s","privileges":[1,2],)"
      R"("projects":[{"id":"p2"}],"unknown":1},"Industry":"i","STATUS":false,"url":"http://x",)"
      R"("Collections":["a","b"],"default":true,"hasSso":true,"createTime":"2023-12-14T10:30:05+08:00",)"
      R"("extra":{"a":1}})";
  ke::ProjectSchema p;
  ke::DecodeJSON(platform, p);
  ASSERT_TRUE(p.user);
  EXPECT_EQ(p.user->password.value(), "x");
  EXPECT_EQ(p.user->sk.value(), "s");
  ASSERT_EQ(p.user->projects.size(), 1u);
  EXPECT_EQ(ke::EncodeJSON(p),
            R"({"id":"p1","name":"n","user":{"id":"u1","privileges":[1,2],"projects":[{"id":"p2"}]},)"
            R"("industry":"i","status":false,"createTime":"2023-12-14T10:30:05+08:00","default":true,)"
            R"("url":"http://x","collections":["a","b"],"hasSSO":true})");
  // Map keys are the JSON keys.
  ke::ProjectSchema m;
  // MapToStruct matches keys regardless of case in the same way, here Default and PLANID.
  kit::json::MapToStruct(&m, nlohmann::json{{"Default", true}, {"PLANID", "x"}});
  ASSERT_TRUE(m.default_);
  EXPECT_TRUE(*m.default_);
  EXPECT_EQ(m.planId, "x");
  ke::Project row;
  // On the row, the JSON key user fills UserID.
  kit::json::MapToStruct(&row, nlohmann::json{{"user", "u1"}, {"HASSSO", true}});
  EXPECT_EQ(row.UserID, "u1");
  EXPECT_EQ(row.HasSSO, true);
}

// Presence is kept: status false and empty remarks are written, while industry, never set, stays
// unset.
TEST(EntitysProject, ToEntity) {
  ke::ProjectSchema p;
  p.id = "p1";
  p.name = "n";
  p.user = std::make_shared<ke::SpmUserSchema>();  // no id: the owner stays empty
  p.status = false;
  p.remarks = "";
  p.url = "http://x";
  p.collections = {"a"};
  // The space-separated createTime text is read in the local zone.
  p.createTime = "2023-05-01 10:20:30";
  ke::Project r = p.ToEntity();
  EXPECT_EQ(r.UserID, "");
  EXPECT_EQ(r.Status, false);
  EXPECT_EQ(r.Remarks, "");  // present, empty
  EXPECT_FALSE(r.Industry);
  EXPECT_TRUE(r.CreateTime.Equal(Local(2023, 5, 1, 10, 20, 30)));
  p.user->id = "u1";
  EXPECT_EQ(p.ToEntity().UserID, "u1");

  p.createTime = "2023-13-01";
  // Month 13 fails with status 400 and field createTime. The message stays empty, and Error() is
  // the cause's own text.
  ResponseError e = Failure([&] { p.ToEntity(); });
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), 110050025);
  EXPECT_EQ(e.Field(), "createTime");
  EXPECT_EQ(e.Message(), "");
  ASSERT_TRUE(e.Cause());
  EXPECT_EQ(e.Error(), ke::ErrorText(e.Cause()));
  EXPECT_NE(e.Error().find("month out of range"), std::string::npos) << e.Error();
}

TEST(EntitysProject, FromEntity) {
  ke::Project row;  // an owner without an id is still written, as {}
  ke::ProjectSchema p;
  p.FromEntity(&row);
  EXPECT_EQ(ke::EncodeJSON(p), R"({"user":{}})");
  EXPECT_TRUE(p.url.empty());
  EXPECT_TRUE(p.collections.empty());

  // A null row fails with status 400 and a fixed message.
  ResponseError e = Failure([] { ke::ProjectSchema().FromEntity(nullptr); });
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), 110050026);
  EXPECT_EQ(e.Message(), "项目对象为空");
}

TEST(EntitysSpmUser, Conversions) {
  ke::SpmUserSchema s;
  // An empty privileges list is stored as [], while an unset one leaves the column unset.
  s.privileges = std::vector<int64_t>{};
  EXPECT_EQ(s.ToEntity().Privileges, "[]");
  s.privileges.reset();
  EXPECT_FALSE(s.ToEntity().Privileges);
  s.password1 = "again";
  s.projects.resize(1);
  s.createTime = "2023-05-01 10:20:30";
  ke::SpmUser r = s.ToEntity();
  EXPECT_TRUE(r.CreateTime.Equal(Local(2023, 5, 1, 10, 20, 30)));
  // password1 does not reach the row, so Password stays empty.
  EXPECT_EQ(r.Password, "");

  s.createTime = "not a time";
  ResponseError e = Failure([&] { s.ToEntity(); });
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), 110080020);
  EXPECT_EQ(e.Field(), "createTime");

  // A privileges column that is not a list of integers, the empty text included.
  for (const char* bad : {"", "[1.5]", R"(["a"])", "{}", "[1,"}) {
    // Each bad text must fail with status 400, the privileges field and a non-empty error.
    ke::SpmUser row;
    row.Privileges = bad;
    ResponseError f = Failure([&] { ke::SpmUserSchema().FromEntity(&row); });
    EXPECT_EQ(f.StatusCode(), 400) << bad;
    EXPECT_EQ(f.Code(), 110080020) << bad;
    EXPECT_EQ(f.Field(), "privileges") << bad;
    EXPECT_FALSE(f.Error().empty()) << bad;
  }

  ResponseError nil = Failure([] { ke::SpmUserSchema().FromEntity(nullptr); });
  EXPECT_EQ(nil.Code(), 110080021);
  EXPECT_EQ(nil.Message(), "用户对象为空");
}

// Both records must encode the same after going to a form and back.
TEST(EntitysProject, RoundTrips) {
  const ke::Project p = FullProject();
  ke::ProjectSchema pf;
  pf.FromEntity(&p);
  EXPECT_EQ(ke::EncodeJSON(pf.ToEntity()), ke::EncodeJSON(p));

  const ke::SpmUser u = FullSpmUser();
  ke::SpmUserSchema uf;
  uf.FromEntity(&u);
  EXPECT_EQ(ke::EncodeJSON(uf.ToEntity()), ke::EncodeJSON(u));
}

}  // namespace

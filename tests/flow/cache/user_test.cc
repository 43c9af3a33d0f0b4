// The user cache: its write-back files the user under its departments and roles, each write
// guarded by a lock field that only its creator writes behind.
#include <gtest/gtest.h>

#include "flow/cache/user.h"
#include "kit/json/codec.h"
#include "support.h"

namespace {

using namespace cachetest;
using kit::entitys::UserSchema;

constexpr char kUserGet[] = "/core.UserService/Get";

UserSchema MakeUser(const std::string& name, std::vector<std::string> depts, std::vector<std::string> roles) {
  UserSchema u;
  u.id = "u1";
  u.name = name;
  for (auto& d : depts) u.department.emplace_back().id = d;
  for (auto& r : roles) u.roles.emplace_back().id = r;
  return u;
}

using UserCache = Bed;
CACHETEST_BOTH_REDIS(UserCache);

TEST_P(UserCache, AFetchedUserIsWrittenUnderItselfItsDepartmentsAndRoles) {
  ClockOf guard(cache::user::LocalCache(), clock);
  Answer(kUserGet, R"({"id":"u1","name":"张三","password":"secret","department":[{"id":"d1"}],)"
                   R"("roles":[{"id":"r1"},{"id":"r2"}]})");
  auto u = cache::user::Get(Bg(), redis(), *dac, project, "u1");
  EXPECT_EQ(u->name, "张三");
  const std::string json = kit::json::Marshal(*u);
  EXPECT_EQ(json.find("secret"), std::string::npos) << "passwords are never written";
  for (const auto& hash : {project + ":user", project + ":d1:dept", project + ":r1:role", project + ":r2:role"}) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(Field(hash, "u1"), json);
    EXPECT_EQ(Field(hash + ":lock", "u1"), "0");
  }
  EXPECT_EQ(cache::user::Get(Bg(), redis(), *dac, project, "u1"), u) << "a local hit";
  clock.Advance(cache::kLifetime);
  EXPECT_EQ(cache::user::Get(Bg(), redis(), *dac, project, "u1")->name, "张三");
  EXPECT_EQ(CallsTo(kUserGet), 1u) << "the second level answered";
}

TEST_P(UserCache, SetWritesOnlyWhereItCreatedTheLock) {
  cache::user::Set(Bg(), redis(), project, "user", "u1", MakeUser("v1", {"d1"}, {"r1"}));
  const std::string v1 = Field(project + ":user", "u1");
  ASSERT_NE(v1, "");

  // Changed data and a new department: only the new department's hash is written.
  const UserSchema second = MakeUser("v2", {"d1", "d2"}, {"r1"});
  cache::user::Set(Bg(), redis(), project, "user", "u1", second);
  EXPECT_EQ(Field(project + ":user", "u1"), v1);
  EXPECT_EQ(Field(project + ":d1:dept", "u1"), v1);
  EXPECT_EQ(Field(project + ":r1:role", "u1"), v1);
  EXPECT_EQ(Field(project + ":d2:dept", "u1"), kit::json::Marshal(second));

  // Department ids without department records write no department hash.
  UserSchema idsOnly = MakeUser("v3", {}, {});
  idsOnly.id = "u2";
  idsOnly.departmentIds = {"d9"};
  cache::user::Set(Bg(), redis(), project, "user", "u2", idsOnly);
  EXPECT_EQ(redis().Exists(Bg(), {project + ":d9:dept"}).Val(), 0);
  EXPECT_EQ(redis().Exists(Bg(), {project + ":d9:dept:lock"}).Val(), 0);
  EXPECT_NE(Field(project + ":user", "u2"), "");
}

TEST_P(UserCache, AFailedWriteEndsTheCallKeepsWhatWasWrittenAndFailsTheRead) {
  // The first department's lock hash holds a plain text.
  ASSERT_FALSE(redis().Set(Bg(), project + ":d1:dept:lock", "text", {}).Err());
  auto text = FailureText([&] { cache::user::Set(Bg(), redis(), project, "user", "u1", MakeUser("v", {"d1"}, {"r1"})); });
  EXPECT_EQ(text.rfind("增加缓存数据锁错误, WRONGTYPE", 0), 0u) << text;
  EXPECT_NE(Field(project + ":user", "u1"), "") << "written before the failure";
  EXPECT_EQ(Field(project + ":r1:role", "u1"), "") << "not reached";

  // Through a read: the fetched user is neither kept nor returned.
  ASSERT_FALSE(redis().Set(Bg(), project + ":user:lock", "text", {}).Err());
  Answer(kUserGet, R"({"id":"u5"})");
  const size_t kept = cache::user::LocalCache().Len();
  text = FailureText([&] { (void)cache::user::Get(Bg(), redis(), *dac, project, "u5"); });
  EXPECT_EQ(text.rfind("更新内存数据库错误,增加缓存锁错误, WRONGTYPE", 0), 0u) << text;
  EXPECT_EQ(cache::user::LocalCache().Len(), kept);
}

}  // namespace

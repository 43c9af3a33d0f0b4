// Driver instances on every dialect: create validation and uniqueness, update and replace,
// get and delete, the list query with its projection rewriting, user join and container states,
// and the group queries.
#include "instance_support.h"

#include <array>

#include "kit/util/ids/ids.h"

namespace drvsvc::instancetest {
namespace {

using apitest::Failure;
using nlohmann::json;

// The one-mode instance most tests create, with no id or group id of its own. Its driver type
// "modbus" is the suffix seen in the container names of the delete and state tests, and its name
// is what the "linux" environment matches on.
const char* kPump = R"({"name":"泵站","driverType":"modbus","runMode":"one","distributed":"average"})";

// Each case passes every check before the one it breaks, so the codes and fields in order show the
// order of the checks: driver type, run mode, distribution, id, id uniqueness, name, name
// uniqueness.
TEST_P(InstanceTest, CreateValidatesInOrder) {
  struct Case {
    std::string form;
    int64_t code;
    std::string field;
  };
  // Seeds the id "taken" and the name the two uniqueness cases collide with; "node" with "all"
  // passes every check.
  Create(R"({"id":"taken","name":"已有","driverType":"m","runMode":"node","distributed":"all"})");
  // Values are matched case-sensitively ("One" fails run mode, "Average" fails distribution). An
  // id or name of only spaces counts as blank. A mode other than node without a distribution fails
  // at distribution.
  const Case cases[] = {
      {R"({"name":"a"})", 130030008, "driverType"},
      {R"({"name":"a","driverType":"m","runMode":"One","distributed":"all"})", 130030009, "runMode"},
      {R"({"name":"a","driverType":"m","runMode":"one"})", 130030010, "distributed"},
      {R"({"name":"a","driverType":"m","runMode":"cluster","distributed":"Average"})", 130030010, "distributed"},
      {R"({"id":"  ","name":"a","driverType":"m","runMode":"node","distributed":"all"})", 130030011, "id"},
      {R"({"id":"taken","name":"a","driverType":"m","runMode":"node","distributed":"all"})", 130030012, "id"},
      {R"({"name":" ","driverType":"m","runMode":"node","distributed":"all"})", 130030013, "name"},
      {R"({"name":"已有","driverType":"m","runMode":"one","distributed":"all"})", 130030016, "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    auto f = Form(c.form);
    // Failure hands back the error the create threw, and ExpectCode requires a 400 with the case's
    // code and field.
    ExpectCode(Failure([&] { base_->Create(ctx_, project_, "u1", f); }), c.code, c.field);
    // The new ids are made before any check.
    EXPECT_FALSE(f.id.empty());
    // The form is filled in place, so even a rejected form holds a fresh ObjectID group id, though
    // no case gave one.
    EXPECT_TRUE(kit::ids::ObjectID::IsValidHex(f.groupId));
  }
  // An empty option selects every row of the project, so the seeded instance must be the only one
  // after all eight failures.
  auto [count, all] = base_->Query(ctx_, project_, {});
  EXPECT_EQ(all.size(), 1u) << "a failed create stores nothing";
}

// kPump carries no id and no group id, so Create makes both as distinct ObjectID hex strings. It
// stores the calling user on the row, and Disable is false when the form omits it.
TEST_P(InstanceTest, CreateMakesIdsAndStoresTheUser) {
  auto f = Form(kPump);
  base_->Create(ctx_, project_, "u7", f);
  EXPECT_TRUE(kit::ids::ObjectID::IsValidHex(f.id)) << f.id;
  EXPECT_TRUE(kit::ids::ObjectID::IsValidHex(f.groupId)) << f.groupId;
  EXPECT_NE(f.id, f.groupId);
  // Reading through the model shows the stored columns as they are, without the user join that the
  // base's Get adds.
  entity::DriverInstance row = model_->Get(ctx_, project_, f.id);
  EXPECT_EQ(row.ID, f.id);
  EXPECT_EQ(row.GroupID, f.groupId);
  EXPECT_EQ(row.UserID, "u7");
  EXPECT_EQ(row.Distributed, "average");
  EXPECT_EQ(row.Disable, false);
  EXPECT_FALSE(row.CreateTime.IsZero()) << "the store sets the insertion time";

  // A node needs no distribution; a caller-chosen id is kept.
  auto node = Form(R"({"id":"node-1","name":"节点","groupId":"g","driverType":"modbus","runMode":"node","distributed":"all"})");
  // "node-1" is not ObjectID hex, yet a given id is stored as it stands.
  base_->Create(ctx_, project_, "u7", node);
  EXPECT_EQ(model_->Get(ctx_, project_, "node-1").RunMode, "node");

  // A node uses no distribution: without one it is stored with an empty one (the column is
  // NOT NULL), and so is its replace.
  auto bare = Form(R"({"name":"裸节点","driverType":"modbus","runMode":"node"})");
  // With run mode "node" a missing distribution passes, unlike the "one" case in
  // CreateValidatesInOrder.
  base_->Create(ctx_, project_, "u7", bare);
  EXPECT_EQ(model_->Get(ctx_, project_, bare.id).Distributed, "");
  // Replace takes the same rule as create: a node without distribution passes and the column is
  // written empty.
  base_->Replace(ctx_, project_, bare.id, Form(R"({"name":"裸节点2","driverType":"modbus","runMode":"node"})"));
  entity::DriverInstance replaced = model_->Get(ctx_, project_, bare.id);
  EXPECT_EQ(replaced.Name, "裸节点2");
  EXPECT_EQ(replaced.Distributed, "");
}

// Two creates of one name that pass their checks side by side: the unique index refuses one.
TEST_P(InstanceTest, UniqueNameIndexIsTheBackstop) {
  // Both come from kPump, so they share a name. Calling the model directly skips the base's name
  // check, which leaves only the store's unique index to refuse b.
  entity::DriverInstance a = Form(kPump).ToEntity(), b = Form(kPump).ToEntity();
  a.GroupID = b.GroupID = "g";
  model_->Create(ctx_, project_, &a);
  auto e = Failure([&] { model_->Create(ctx_, project_, &b); });
  // The store's refusal has its own code, not the 130030016 the base gives a taken name.
  EXPECT_EQ(e.Code(), 100030001) << e.what();
  // A null entity is refused before the store is touched, as a 400 with no field.
  ExpectCode(Failure([&] { model_->Create(ctx_, project_, nullptr); }), 130030017);
}

TEST_P(InstanceTest, UpdateAndReplaceCheckNameAndRunMode) {
  std::string pump = Create(kPump);
  std::string other = Create(R"({"name":"阀门","driverType":"modbus","runMode":"one","distributed":"all"})");

  // Keeping its own name passes; another instance's name does not.
  base_->Update(ctx_, project_, pump, Form(R"({"name":"泵站","disable":true})"));
  // Update writes only what the form carries; the name equals the row's own, so the name check
  // passes and only disable changes.
  EXPECT_EQ(model_->Get(ctx_, project_, pump).Disable, true);
  // The name check leaves out the row being changed, so this name fails only because other holds
  // it.
  ExpectCode(Failure([&] { base_->Update(ctx_, project_, pump, Form(R"({"name":"阀门"})")); }), 130030016, "name");
  // Replace applies the same name rule from the other instance's side.
  ExpectCode(Failure([&] { base_->Replace(ctx_, project_, other, Form(R"({"name":"泵站","driverType":"m","runMode":"node","distributed":"all"})")); }),
             130030016, "name");

  // Run mode and distribution: as a create checks them, on the values the row will hold.
  ExpectCode(Failure([&] { base_->Update(ctx_, project_, pump, Form(R"({"runMode":"xyz"})")); }), 130030009, "runMode");
  // Update checks the merged row: stored mode "one" with the new distribution "half", which fails
  // at distribution.
  ExpectCode(Failure([&] { base_->Update(ctx_, project_, pump, Form(R"({"distributed":"half"})")); }), 130030010,
             "distributed");
  // Replace does not merge with the stored row: its form has mode "one" and no distribution, so it
  // fails though the row holds "average".
  ExpectCode(Failure([&] { base_->Replace(ctx_, project_, pump, Form(R"({"name":"泵站","driverType":"m","runMode":"one"})")); }),
             130030010, "distributed");
  // The stored "average" is merged in and checked against "cluster", which accepts it.
  base_->Update(ctx_, project_, pump, Form(R"({"runMode":"cluster"})"));  // keeps "average"
  entity::DriverInstance row = model_->Get(ctx_, project_, pump);
  EXPECT_EQ(row.RunMode, "cluster");
  EXPECT_EQ(row.Distributed, "average");
  EXPECT_EQ(row.Name, "泵站");

  // Replace writes the whole row.
  base_->Replace(ctx_, project_, pump,
                 Form(R"({"name":"泵站2","groupId":"g2","driverType":"opc","runMode":"node","distributed":"customized","device":{"a":1}})"));
  // A device given as a JSON object is stored as its compact text.
  row = model_->Get(ctx_, project_, pump);
  EXPECT_EQ(row.DriverType, "opc");
  EXPECT_EQ(row.Device, R"({"a":1})");
  EXPECT_EQ(row.Distributed, "customized");
}

// Get looks up the row's user id on the platform user service and attaches the answer's fields to
// the form.
TEST_P(InstanceTest, GetJoinsTheWholeUser) {
  std::string id = Create(kPump, "u1");
  // SetAnswer sets what the in-process user service replies to the calls that follow.
  platform_.rec.SetAnswer(apitest::Succeed(R"({"id":"u1","name":"张三","phone":"123"})"));
  entity::DriverInstanceSchema got = base_->Get(ctx_, project_, id);
  ASSERT_TRUE(got.user);
  EXPECT_EQ(got.user->name, "张三");
  EXPECT_EQ(got.user->phone, "123");
  EXPECT_EQ(platform_.rec.Last().method, "/core.UserService/Get");
  // The request names the user id stored on the row, not the caller.
  EXPECT_EQ(platform_.rec.Last().Request<::api::GetOrDeleteRequest>().id(), "u1");

  // A gRPC OK whose body has status false still fails. The error text is built from the detail,
  // and the info is not used.
  platform_.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    r->set_status(false);
    r->set_info("无用户");
    r->set_detail("gone");
    return grpc::Status::OK;
  });
  auto e = Failure([&] { base_->Get(ctx_, project_, id); });
  // A user-service failure becomes a 400 with code 130030020 and no field.
  ExpectCode(e, 130030020);
  EXPECT_STREQ(e.what(), "响应不成功, gone");

  auto missing = Failure([&] { base_->Get(ctx_, project_, "nope"); });
  // An unknown instance id fails as the not-found record.
  EXPECT_TRUE(missing.SameRecord(kit::errors::ErrNotFound));
}

// Delete removes the row first and then asks the operation service to remove the driver's
// container.
TEST_P(InstanceTest, DeleteRemovesTheRowThenTheDriver) {
  std::string id = Create(kPump);
  // Answer sets the reply of the operation service played over HTTP: status, content type and
  // body.
  ops_.Answer(204, "", "");
  base_->Delete(ctx_, project_, id);
  // A missing row reads back through the model as an empty entity rather than an error.
  EXPECT_TRUE(model_->Get(ctx_, project_, id).ID.empty());
  auto sent = ops_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  // The container name joins project, instance id and driver type with hyphens, e.g.
  // "drv_deleteremovestherowthenthedriver-<id>-modbus".
  EXPECT_EQ(sent[0].path, "/api/backend/driver/" + project_ + "-" + id + "-modbus");

  // An unknown id: not found, and the operation service is not asked.
  auto missing = Failure([&] { base_->Delete(ctx_, project_, id); });
  EXPECT_TRUE(missing.SameRecord(kit::errors::ErrNotFound));
  // The count stays at the first request, so a missing row stops the delete before any HTTP call.
  EXPECT_EQ(ops_.Requests().size(), 1u);

  // The operation service refuses: its message is the failure, and the row is gone all the same.
  std::string valve = Create(R"({"name":"阀门","driverType":"opc","runMode":"node","distributed":"all"})");
  // A 500 with a JSON error body: the body's message is taken as it stands, "%" included, and the
  // code is 130030026.
  ops_.Answer(500, "application/json", R"({"error":{"code":1,"message":"容器不存在 100%"}})");
  auto refused = Failure([&] { base_->Delete(ctx_, project_, valve); });
  ExpectCode(refused, 130030026);
  EXPECT_EQ(refused.Message(), "容器不存在 100%");
  // The row went before the call, so the refusal leaves it deleted.
  EXPECT_TRUE(model_->Get(ctx_, project_, valve).ID.empty());

  // The operation service down: the transport failure itself, after the row is deleted.
  std::string other = Create(R"({"name":"无人","driverType":"opc","runMode":"node","distributed":"all"})");
  // Loopback port 1 refuses the connection; the offline base shares the same model and store.
  config::Operation down = ops_.Settings();
  down.Host = "127.0.0.1:1";
  bll::DriverInstanceBase offline(model_, bll::OperationService(down));
  // A failed connection is thrown as its own transport error type, not turned into a coded 400.
  EXPECT_THROW(offline.Delete(ctx_, project_, other), bll::OperationTransportError);
  EXPECT_TRUE(model_->Get(ctx_, project_, other).ID.empty());
}

TEST_P(InstanceTest, QueryProjections) {
  std::string a = Create(kPump, "u1");
  std::string b = Create(R"({"name":"阀门","driverType":"opc","runMode":"node","distributed":"all"})", "u2");
  // c has an empty user id, so it takes no part in the user lookup.
  std::string c = Create(R"({"name":"无主","driverType":"opc","runMode":"node","distributed":"all"})", "");
  (void)b;

  // No projection: id and name only.
  auto [count, bare] = base_->Query(ctx_, project_, {});
  // An empty option leaves WithCount off, so the count is 0 though three rows exist.
  EXPECT_EQ(count, 0) << "no count unless asked";
  ASSERT_EQ(bare.size(), 3u);
  for (const auto& f : bare) {
    EXPECT_FALSE(f.id.empty());
    EXPECT_FALSE(f.name.empty());
    // Without a projection only id and name are selected, and no user is joined.
    EXPECT_TRUE(f.driverType.empty() && f.runMode.empty() && f.createTime.empty() && !f.user) << f.id;
  }

  // user and user.<member>: the users of the rows are asked for by id, with id, name and the member.
  platform_.rec.SetAnswer(apitest::Succeed(R"([{"id":"u1","name":"张三","phone":"1"}])"));
  gormdb::QueryOption q;
  // "user.phone" becomes a user lookup rather than a column, while driverType stays a plain
  // column.
  q.Project = {{"user.phone", 1}, {"driverType", 1}};
  q.Sort = {{"name", 1}};
  q.WithCount = true;
  auto [n, joined] = base_->Query(ctx_, project_, q);
  EXPECT_EQ(n, 3);
  auto seen = platform_.rec.Last();
  EXPECT_EQ(seen.method, "/core.UserService/Query");
  json sent = json::parse(seen.Request<::api::QueryRequest>().query());
  // The user projection carries id and name beside the asked member phone.
  EXPECT_EQ(sent["project"], json({{"id", 1}, {"name", 1}, {"phone", 1}}));
  // Only u1 and u2 are asked for; c's empty user id is left out.
  EXPECT_EQ(sent["filter"]["id"], json({"u1", "u2"})) << sent.dump();  // the rows that have a user id
  ASSERT_EQ(joined.size(), 3u);
  // The answer holds u1 only, so b gets no user, and c never had one.
  for (const auto& f : joined) {
    EXPECT_FALSE(f.driverType.empty());
    if (f.id == a) {
      ASSERT_TRUE(f.user);
      EXPECT_EQ(f.user->name, "张三");
      EXPECT_EQ(f.user->phone, "1");
    } else {
      EXPECT_FALSE(f.user) << "no user came back for " << f.id;
    }
  }
  EXPECT_NE(c, a);

  // A failing user service fails the whole query with the same code Get gave.
  platform_.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    r->set_status(false);
    r->set_detail("down");
    return grpc::Status::OK;
  });
  gormdb::QueryOption u;
  u.Project = {{"user", 1}};
  ExpectCode(Failure([&] { base_->Query(ctx_, project_, u); }), 130030020);

  gormdb::QueryOption bad;
  bad.Filter = {{"no_such_column", 1}};
  auto e = Failure([&] { base_->Query(ctx_, project_, bad); });
  // An unknown column fails in the store with code 130030019; only the code is checked here.
  EXPECT_EQ(e.Code(), 130030019) << e.what();
}

// The operation service's answer of container states.
std::string Containers(const std::string& runEnv, const std::vector<std::array<std::string, 3>>& services) {
  // Builds {"runEnv":..., "services":[{"name","state","version"}...]}, one entry per triple.
  json list = json::array();
  for (const auto& s : services) list.push_back({{"name", s[0]}, {"state", s[1]}, {"version", s[2]}});
  return json({{"runEnv", runEnv}, {"services", list}}).dump();
}

// With "state" projected, the query fetches the container list once and matches each row to a
// container by name.
TEST_P(InstanceTest, QueryContainerStates) {
  std::string a = Create(kPump);
  std::string b = Create(R"({"name":"阀门","driverType":"opc","runMode":"node","distributed":"all"})");
  // Only a's container is listed; "other" matches no row.
  ops_.Answer(200, "application/json",
              Containers("docker", {{project_ + "-" + a + "-modbus", "running", "v2.1.0"}, {"other", "exited", "v1"}}));

  gormdb::QueryOption q;
  // driverType is projected too, because it is the last part of the container name.
  q.Project = {{"state", 1}, {"driverType", 1}};
  auto [n, forms] = base_->Query(ctx_, project_, q);
  ASSERT_EQ(forms.size(), 2u);
  for (const auto& f : forms) {
    if (f.id == a) {
      EXPECT_EQ(f.state, "running");
      EXPECT_EQ(f.version, "v2.1.0");
    } else {
      EXPECT_EQ(f.id, b);
      // A row with no matching container gets state "none" and version "v4.0.0".
      EXPECT_EQ(f.state, "none");
      EXPECT_EQ(f.version, "v4.0.0");
    }
  }
  // One GET for the whole list, not one per row.
  ASSERT_EQ(ops_.Requests().size(), 1u);
  EXPECT_EQ(ops_.Requests()[0].method, "GET");
  EXPECT_EQ(ops_.Requests()[0].path, "/api/backend/service");

  // Without driverType in the projection the names are incomplete: nothing matches.
  for (const char* env : {"docker", "k3s", "windows"}) {
    // Both candidate names are listed, the full one and one without the project, and with no
    // driverType to build a name neither matches.
    ops_.Answer(200, "application/json",
                Containers(env, {{project_ + "-" + a + "-modbus", "running", "v2"}, {a + "-modbus", "running", "v2"}}));
    gormdb::QueryOption s;
    s.Project = {{"state", 1}};
    for (const auto& f : base_->Query(ctx_, project_, s).second) EXPECT_EQ(f.state, "none") << env;
  }
  // Any other environment names containers by the instance's name.
  ops_.Answer(200, "application/json", Containers("linux", {{"泵站", "up", "v3"}}));
  gormdb::QueryOption s;
  s.Project = {{"state", 1}};
  for (const auto& f : base_->Query(ctx_, project_, s).second) EXPECT_EQ(f.state, f.id == a ? "up" : "none");

  // state true or 2: taken out, no call.
  size_t calls = ops_.Requests().size();
  // Neither value asks for states: the field stays empty on every row, and the request count taken
  // before must not move.
  for (json v : {json(true), json(2)}) {
    gormdb::QueryOption t;
    t.Project = {{"state", v}};
    for (const auto& f : base_->Query(ctx_, project_, t).second) EXPECT_TRUE(f.state.empty());
  }
  EXPECT_EQ(ops_.Requests().size(), calls);

  // The operation service's failures are the query's.
  ops_.Answer(500, "application/json", R"({"error":{"message":"x"}})");
  auto e = Failure([&] { base_->Query(ctx_, project_, q); });
  // A 500 with a JSON error body gives code 130030023 with the body's message.
  ExpectCode(e, 130030023);
  EXPECT_EQ(e.Message(), "x");
  ops_.Answer(500, "text/plain", "");
  // A 500 whose body is empty and not JSON gives code 130030022 instead.
  ExpectCode(Failure([&] { base_->Query(ctx_, project_, q); }), 130030022);
}

TEST_P(InstanceTest, GroupQueries) {
  // Group g1 holds one cluster instance with a device and two nodes, one of them disabled.
  Create(R"({"name":"主","groupId":"g1","driverType":"modbus","runMode":"cluster","distributed":"all","device":{"port":1}})");
  Create(R"({"name":"节点1","groupId":"g1","driverType":"modbus","runMode":"node","distributed":"all","disable":true})");
  Create(R"({"name":"节点2","groupId":"g1","driverType":"modbus","runMode":"node","distributed":"all"})");

  // QueryInstance returns every instance of the group with run mode and group id filled in.
  auto all = base_->QueryInstance(ctx_, project_, "g1");
  ASSERT_EQ(all.size(), 3u);
  for (const auto& f : all) {
    EXPECT_FALSE(f.runMode.empty());
    EXPECT_EQ(f.groupId, "g1");
  }
  // QueryOneOrClusterInstance returns only the non-node instance. Its projection leaves out
  // runMode, and the stored device text comes back as a JSON object.
  auto main = base_->QueryOneOrClusterInstance(ctx_, project_, "g1");
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0].name, "主");
  EXPECT_TRUE(main[0].runMode.empty()) << "not in the projection";
  EXPECT_EQ(main[0].device, json({{"port", 1}}));
  // QueryDisabledInstance takes no context and returns only the disabled node.
  auto disabled = base_->QueryDisabledInstance(project_, "g1");
  ASSERT_EQ(disabled.size(), 1u);

  // An empty group is an error (130030027) for both of these queries, while QueryDisabledInstance
  // just returns an empty list.
  ExpectCode(Failure([&] { base_->QueryInstance(ctx_, project_, "none"); }), 130030027);
  ExpectCode(Failure([&] { base_->QueryOneOrClusterInstance(ctx_, project_, "none"); }), 130030027);
  EXPECT_TRUE(base_->QueryDisabledInstance(project_, "none").empty());
  // None of the group queries calls the operation service.
  EXPECT_TRUE(ops_.Requests().empty());
}

// Each test runs once per dialect; DialectName supplies the suffix after '/' that the fixture
// strips from the project name.
INSTANTIATE_TEST_SUITE_P(Dialects, InstanceTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         gormdb::testing::DialectName());

}  // namespace
}  // namespace drvsvc::instancetest

// Distribution of a group's tables over its connected instances and the pushes down the start
// streams, with drivers played by in-process stream handles.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../registry/support.h"
#include "driver/bll/driver.h"
#include "kit/contextx/context.h"
#include "kit/cron/cron.h"

namespace {

using namespace std::chrono_literals;
using drvsvc::bll::Driver;
using drvsvc::entity::DriverInstanceSchema;
using drvsvc::entity::TableSchema;
using drvsvc::model::StreamKind;
using drvsvc::model::StreamTraits;
using kit::contextx::Context;
using registry_test::Answer;
using registry_test::Doc;
using registry_test::Failure;
using registry_test::FakeStream;
using registry_test::Meta;

using StartFake = FakeStream<::driver::StartRequest>;

// Gives each reload a 20-second timeout, so a push whose answer never arrives fails the test
// instead of hanging it.
Context Patient() { return kit::contextx::WithTimeout(Context(), 20s).ctx; }

// The defaults describe an enabled instance in node mode with average distribution. The name is
// always "name-" plus the id, which the exact-bytes test expects to see pushed back as name-A.
DriverInstanceSchema Inst(std::string id, bool disable = false, std::string distributed = "average",
                          std::string runMode = "node") {
  DriverInstanceSchema s;
  s.id = std::move(id);
  s.name = "name-" + s.id;
  s.driverType = "modbus";
  s.runMode = std::move(runMode);
  s.distributed = std::move(distributed);
  s.disable = disable;
  return s;
}

// Tables T1 to Tn in order, each with an empty second member and no records; an n of zero gives an
// empty list. Every expected share and map entry in these tests counts from T1.
std::vector<TableSchema> Tables(int n) {
  std::vector<TableSchema> out;
  for (int i = 1; i <= n; ++i) out.push_back({"T" + std::to_string(i), {}, {}});
  return out;
}

// A group's driver processes: each connected instance answers every push with code.
struct Group {
  // The driver under test: its Service holds the streams that Connect registers, and its map
  // answers Serving.
  Driver drv;
  // Each connected id's fake, kept so that Sent can read back what the driver wrote to it; the
  // driver holds the same object.
  std::map<std::string, std::shared_ptr<StartFake>> streams;

  // The fake's callback runs for each request written to it and answers at once. It finds the
  // instance's service under project and id, then hands the Start table a result for the same
  // request() with the given code. The message is empty for 200 and "bad" otherwise, which is the
  // text the failure test expects after the instance name. The lambda captures this, so a Group
  // must stay where it is once an instance is connected.
  void Connect(const std::string& id, int code = 200, const std::string& project = "p") {
    auto fake = std::make_shared<StartFake>([this, id, code, project](const auto& req) {
      drv.Service.GetServiceById(project, id)
          ->template Table<StreamKind::kStart>()
          .Result(Answer<::driver::StartResult>(req.request(), Doc(code, code == 200 ? "" : "bad", nullptr)));
    });
    // Registering under another project leaves the instance unconnected for reloads of "p", which
    // the mixed-project case relies on.
    drv.Service.AddStream<StreamKind::kStart>(Meta(project, id), fake);
    streams[id] = fake;
  }
  // The configurations each instance was sent, decoded.
  std::vector<nlohmann::json> Sent(const std::string& id) const {
    // One decoded configuration per push, in write order; the result is empty when the instance
    // was never pushed to.
    std::vector<nlohmann::json> out;
    for (const auto& r : streams.at(id)->Written()) out.push_back(nlohmann::json::parse(r.config()));
    return out;
  }
  std::vector<std::string> TableIds(const std::string& id) const {
    // Records a failure unless exactly one push was made, then returns the pushed table ids in
    // order. An empty result covers both no push and a null tables field, so a caller that must
    // tell these apart uses Sent.
    auto sent = Sent(id);
    EXPECT_EQ(sent.size(), 1u) << id;
    std::vector<std::string> out;
    if (sent.empty() || sent[0]["tables"].is_null()) return out;
    for (const auto& t : sent[0]["tables"]) out.push_back(t["id"]);
    return out;
  }
  std::string Serving(const std::string& table) const {
    // An unmapped table reads as the empty string, so expectations can use "" for it.
    return drv.ServingInstance("p", table).value_or("");
  }
};

using Ids = std::vector<std::string>;

// A connected, B connected, C disabled and connected, D not connected.
std::vector<DriverInstanceSchema> FourInstances(const std::string& mode) {
  // Only A's distribution changes between cases. B stays "all", C is disabled and D is never
  // connected, so the next test's expected results follow A's setting while B's stays fixed.
  return {Inst("A", false, mode), Inst("B", false, "all"), Inst("C", true), Inst("D")};
}

TEST(Reload, FourInstancesByDistributionMode) {
  // mode is A's distribution and a and b are the table ids pushed to A and B. aSent says whether A
  // and B are pushed at all, and map gives the instance expected to serve each listed table, ""
  // meaning none.
  struct Case {
    std::string mode;
    Ids a, b;
    bool aSent;
    std::map<std::string, std::string> map;
  };
  // Two eligible instances share five tables. With average, A gets the first two and B the
  // remaining three. With all, both get every table and each table is mapped to B, the later
  // instance. With customized, neither is pushed, so T1 keeps the preset "old" and T5 stays
  // unmapped.
  std::vector<Case> cases = {
      {"average", {"T1", "T2"}, {"T3", "T4", "T5"}, true,
       {{"T1", "A"}, {"T2", "A"}, {"T3", "B"}, {"T4", "B"}, {"T5", "B"}}},
      {"all", {"T1", "T2", "T3", "T4", "T5"}, {"T1", "T2", "T3", "T4", "T5"}, true,
       {{"T1", "B"}, {"T2", "B"}, {"T3", "B"}, {"T4", "B"}, {"T5", "B"}}},
      {"customized", {}, {}, false, {{"T1", "old"}, {"T5", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Group g;
    for (auto id : {"A", "B", "C"}) g.Connect(id);
    // Presets the map under the key "p_T1". Only the customized case expects this entry to
    // survive, because the other modes map T1 anew.
    g.drv.srvIdConfig.Store("p_T1", "old");
    g.drv.reload(Patient(), "p", FourInstances(c.mode), nullptr, Tables(5));
    if (c.aSent) {
      EXPECT_EQ(g.TableIds("A"), c.a);
      EXPECT_EQ(g.TableIds("B"), c.b);
    } else {
      EXPECT_TRUE(g.Sent("A").empty());
      EXPECT_TRUE(g.Sent("B").empty());
    }
    // C is connected but disabled. In every mode, customized included, it still gets exactly one
    // push, and that push has an empty tables array.
    ASSERT_EQ(g.Sent("C").size(), 1u);
    EXPECT_EQ(g.Sent("C")[0]["tables"], nlohmann::json::array());
    for (const auto& [table, inst] : c.map) EXPECT_EQ(g.Serving(table), inst) << table;
  }
}

TEST(Reload, LoadBalanceShares) {
  struct Case {
    int instances, tables;
    std::vector<Ids> shares;
  };
  // Ten tables over three instances give 3, 3 and 4, and seven over two give 3 and 4: consecutive
  // runs of the quotient, with the remainder going to the last instance. Two over five gives one
  // table each to the first two instances and empty lists to the other three. Those three are
  // still pushed once, since TableIds expects a push.
  std::vector<Case> cases = {
      {5, 2, {{"T1"}, {"T2"}, {}, {}, {}}},
      {3, 10, {{"T1", "T2", "T3"}, {"T4", "T5", "T6"}, {"T7", "T8", "T9", "T10"}}},
      {2, 7, {{"T1", "T2", "T3"}, {"T4", "T5", "T6", "T7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tables) + " over " + std::to_string(c.instances));
    Group g;
    std::vector<DriverInstanceSchema> list;
    for (int i = 0; i < c.instances; ++i) {
      auto id = "I" + std::to_string(i);
      list.push_back(Inst(id));
      g.Connect(id);
    }
    g.drv.reload(Patient(), "p", list, nullptr, Tables(c.tables));
    for (int i = 0; i < c.instances; ++i) {
      auto id = "I" + std::to_string(i);
      EXPECT_EQ(g.TableIds(id), c.shares[i]) << id;
      // Every table in a share must be mapped to that instance; an instance with an empty share
      // has nothing to check.
      for (const auto& t : c.shares[i]) EXPECT_EQ(g.Serving(t), id);
    }
  }
}

TEST(Reload, OnlyDisabledConnectedAndNoneConnected) {
  Group g;
  g.Connect("A");
  g.Connect("B");
  // Both connected instances are disabled, so each still gets one push with no tables, and no
  // table gets a serving instance.
  g.drv.reload(Patient(), "p", {Inst("A", true), Inst("B", true)}, nullptr, Tables(3));
  EXPECT_EQ(g.TableIds("A"), Ids{});
  EXPECT_EQ(g.TableIds("B"), Ids{});
  // ServingInstance returns an optional, so false here means T1 has no entry at all.
  EXPECT_FALSE(g.drv.ServingInstance("p", "T1"));

  // Connected in another project only counts as not connected.
  Group other;
  // The only stream is under "q", so reloading "p" finds no connected instance and fails with code
  // 130010014 before pushing anything.
  other.Connect("A", 200, "q");
  auto e = Failure([&] { other.drv.reload(Patient(), "p", {Inst("A")}, nullptr, Tables(1)); });
  EXPECT_EQ(e.Code(), 130010014);
  EXPECT_EQ(e.Error(), "查询的可用驱动实例列表都为空");
  EXPECT_TRUE(other.Sent("A").empty());
}

TEST(Reload, FailedPushNamesTheInstance) {
  Group g;
  g.Connect("A");
  g.Connect("B", 500);
  g.Connect("C");
  // Three tables over three instances give B the table T2. B answers 500, so reload fails with
  // status 400 and code 130010031, a message naming B followed by B's own message, and data
  // holding B's id.
  auto e = Failure([&] {
    g.drv.reload(Patient(), "p", {Inst("A"), Inst("B"), Inst("C")}, nullptr, Tables(3));
  });
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), 130010031);
  EXPECT_EQ(e.Error(), "执行实例 B 重载错误,bad");
  EXPECT_EQ(e.Data(), (nlohmann::json{{"id", "B"}}));
  // The map is set before the pushes, so it stays set.
  EXPECT_EQ(g.Serving("T2"), "B");

  // A group of one is pushed without a task of its own; its failure reads the same.
  Group one;
  one.Connect("B", 500);
  auto single = Failure([&] { one.drv.reload(Patient(), "p", {Inst("B")}, nullptr, Tables(1)); });
  EXPECT_EQ(single.StatusCode(), 400);
  EXPECT_EQ(single.Code(), 130010031);
  EXPECT_EQ(single.Error(), "执行实例 B 重载错误,bad");
  EXPECT_EQ(single.Data(), (nlohmann::json{{"id", "B"}}));
}

TEST(Reload, PushedConfigurationBytes) {
  Group g;
  g.Connect("A");
  // The group device's keys are given out of order. The expected bytes have them sorted at every
  // level, as nlohmann::json's default object type keeps them.
  nlohmann::json device = nlohmann::json::parse(R"({"z":1,"a":{"y":2.5,"b":null}})");
  // The table has an extra key, a tags value of 3.0, no commands, and a record whose fields are in
  // a different order with an empty device. The expected bytes drop extra, write 3 for 3.0, give
  // commands as null and spell out the record's device with empty strings and nulls.
  TableSchema t = drvsvc::entity::TableSchemaFromJSON(nlohmann::json::parse(R"({
    "id":"T1","extra":1,
    "device":{"events":null,"tags":[{"id":"x","v":3.0}],"driver":"modbus","groupId":"g","settings":{"k":"v"}},
    "devices":[{"off":false,"id":"r1","name":"R1","device":{},"disable":false}]})"));
  // Neither runMode "one" nor the distribution appears in the expected bytes: the pushed
  // configuration holds only id, name, driverType, device and tables, in that order.
  g.drv.reload(Patient(), "p", {Inst("A", false, "average", "one")}, device, {t});
  auto written = g.streams["A"]->Written();
  ASSERT_EQ(written.size(), 1u);
  // Compared byte for byte, so field order, how null is spelled and how numbers are formatted all
  // count, not just the decoded value.
  EXPECT_EQ(written[0].config(),
            R"({"id":"A","name":"name-A","driverType":"modbus","device":{"a":{"b":null,"y":2.5},"z":1},)"
            R"("tables":[{"id":"T1","device":{"driver":"modbus","groupId":"g","settings":{"k":"v"},)"
            R"("tags":[{"id":"x","v":3}],"commands":null,"events":null},"devices":[{"id":"r1","name":"R1",)"
            R"("device":{"driver":"","groupId":"","settings":null,"tags":null,"commands":null,"events":null},)"
            R"("disable":false,"off":false}]}]})");

  // Without a group device and without records.
  Group h;
  h.Connect("A");
  // With no group device the bytes hold "device":null, and records left as std::nullopt give
  // "devices":null. The empty table device is still written in full.
  h.drv.reload(Patient(), "p", {Inst("A")}, nullptr, {TableSchema{"T1", {}, std::nullopt}});
  EXPECT_EQ(h.streams["A"]->Written().at(0).config(),
            R"({"id":"A","name":"name-A","driverType":"modbus","device":null,"tables":[{"id":"T1",)"
            R"("device":{"driver":"","groupId":"","settings":null,"tags":null,"commands":null,"events":null},)"
            R"("devices":null}]})");
}

}  // namespace

namespace {

using drvsvc::bll::AutoReloadRunning;
using drvsvc::entity::DeviceSchemaFromJSON;
using drvsvc::entity::TableSchemaFromJSON;

TEST(AutoReload, DiffDeviceAndTables) {
  // Each case is compared against base as diffDevice(old, new), where true means the device
  // changed.
  auto dev = [](const char* s) { return DeviceSchemaFromJSON(nlohmann::json::parse(s)); };
  const char* base = R"({"driver":"m","settings":{"a":1},"tags":[{"id":"t","name":"x"}],"commands":[{"name":"c","v":1}],"events":[1]})";
  struct Case {
    const char* other;
    bool changed;
  };
  // A different driver and different events count as no change, and the later cases drop both keys
  // without effect. A changed or added setting, a tag with another name or id, a command with
  // another value, or an empty tags list each counts as a change.
  std::vector<Case> devices = {
      {base, false},
      {R"({"driver":"other","settings":{"a":1},"tags":[{"id":"t","name":"x"}],"commands":[{"name":"c","v":1}],"events":[2]})", false},
      {R"({"settings":{"a":2},"tags":[{"id":"t","name":"x"}],"commands":[{"name":"c","v":1}]})", true},
      {R"({"settings":{"a":1,"b":1},"tags":[{"id":"t","name":"x"}],"commands":[{"name":"c","v":1}]})", true},
      {R"({"settings":{"a":1},"tags":[{"id":"t","name":"y"}],"commands":[{"name":"c","v":1}]})", true},
      {R"({"settings":{"a":1},"tags":[{"id":"u","name":"x"}],"commands":[{"name":"c","v":1}]})", true},
      {R"({"settings":{"a":1},"tags":[{"id":"t","name":"x"}],"commands":[{"name":"c","v":2}]})", true},
      {R"({"settings":{"a":1},"tags":[],"commands":[{"name":"c","v":1}]})", true},
  };
  for (const auto& c : devices)
    EXPECT_EQ(AutoReloadRunning::diffDevice(dev(base), dev(c.other)), c.changed) << c.other;

  auto tables = [](const char* s) {
    std::vector<drvsvc::entity::TableSchema> out;
    for (const auto& t : nlohmann::json::parse(s)) out.push_back(TableSchemaFromJSON(t));
    return out;
  };
  // The old list holds one table, T1, with one disabled record R.
  const char* old = R"([{"id":"T1","device":{},"devices":[{"id":"r","name":"R","disable":true}]}])";
  // Swapping disable for off on the record counts as no change. A renamed record, a removed
  // record, another table id, a table device with settings, or an empty list each counts as a
  // change.
  std::vector<Case> lists = {
      {old, false},
      {R"([{"id":"T1","device":{},"devices":[{"id":"r","name":"R","off":true}]}])", false},
      {R"([{"id":"T1","device":{},"devices":[{"id":"r","name":"S"}]}])", true},
      {R"([{"id":"T1","device":{},"devices":[]}])", true},
      {R"([{"id":"T2","device":{},"devices":[{"id":"r","name":"R"}]}])", true},
      {R"([{"id":"T1","device":{"settings":{"x":1}},"devices":[{"id":"r","name":"R"}]}])", true},
      {R"([])", true},
  };
  for (const auto& c : lists)
    EXPECT_EQ(AutoReloadRunning::diff(tables(old), tables(c.other)), c.changed) << c.other;
}

}  // namespace

namespace {

TEST(AutoReload, SetUpReplacesTheGroupsJob) {
  // The test drives its own cron through drv.Cron and counts its entries after each call.
  auto init = kit::cron::InitCron();
  kit::cron::CustomCron cron(init.cron);
  Driver drv;
  drv.Cron = &cron;
  // Builds two instances, N and M. Only M carries autoReload settings and a device, and disable
  // applies to M.
  auto main = [](const char* autoReload, bool disable = false) {
    auto inst = Inst("M", disable, "average", "one");
    inst.autoReload = nlohmann::json::parse(autoReload);
    inst.device = nlohmann::json::parse(R"({"settings":{"a":1}})");
    return std::vector<DriverInstanceSchema>{Inst("N"), inst};
  };
  // Enabled, with a six-field expression the cron accepts; these settings are the baseline that
  // each case replaces.
  const char* good = R"({"enable":true,"cronExpression":"0 */5 * * * *"})";
  struct Case {
    const char* autoReload;
    bool disable;
    int64_t code;  // 0: no failure
    size_t entries;
  };
  // entries is the job count after the case's call. It is one when the new settings schedule a
  // job, and zero when they are disabled, empty or missing, or when M is disabled. A wrong type
  // for enable or an unparsable expression fails with code 130010050, and the earlier job is gone
  // in that case too.
  std::vector<Case> cases = {
      {good, false, 0, 1},
      {R"({"enable":false,"cronExpression":"0 */5 * * * *"})", false, 0, 0},
      {R"({"enable":true,"cronExpression":""})", false, 0, 0},
      {"{}", false, 0, 0},
      {good, true, 0, 0},
      {R"({"enable":"true","cronExpression":"0 */5 * * * *"})", false, 130010050, 0},
      {R"({"enable":true,"cronExpression":"not a schedule"})", false, 130010050, 0},
      // Decoded as JSON decodes: null keeps the default, names match regardless of case.
      {R"({"enable":null,"cronExpression":"0 */5 * * * *"})", false, 0, 0},
      {R"({"enable":true,"cronExpression":null})", false, 0, 0},
      {R"({"Enable":true,"CRONEXPRESSION":"0 */5 * * * *"})", false, 0, 1},
      {R"({"enable":true,"cronExpression":"0 */5 * * * *","other":[1]})", false, 0, 1},
      {R"({"enable":1,"cronExpression":"0 */5 * * * *"})", false, 130010050, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.autoReload);
    drv.autoReload("p", "g", main(good), Tables(1));  // an earlier job to replace
    // Each case starts from exactly one job for p/g, so the count afterwards shows whether the
    // call replaced that job or only removed it.
    ASSERT_EQ(cron.Entries().size(), 1u);
    if (c.code) {
      EXPECT_EQ(Failure([&] { drv.autoReload("p", "g", main(c.autoReload, c.disable), Tables(1)); }).Code(),
                c.code);
    } else {
      drv.autoReload("p", "g", main(c.autoReload, c.disable), Tables(1));
    }
    EXPECT_EQ(cron.Entries().size(), c.entries);
  }
  // Groups of the same id in two projects keep a job each.
  drv.autoReload("p", "g", main(good), Tables(1));
  // The last case left no job, so p/g adds one and q/g a second: jobs are kept apart by project as
  // well as by group id.
  drv.autoReload("q", "g", main(good), Tables(1));
  EXPECT_EQ(cron.Entries().size(), 2u);
  init.cleanup();
}

}  // namespace

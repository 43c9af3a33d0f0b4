// The handlers of the driver operations over real HTTP.
#include <string>

#include "../registry/support.h"
#include "support.h"

namespace drvsvc::apitest {
namespace {

using model::StreamKind;
using StartFake = registry_test::FakeStream<::driver::StartRequest>;

class DriverApiTest : public HandlerTest {
 protected:
  void StoreInstance(const std::string& id, const std::string& group) {
    entity::DriverInstance row;
    row.ID = id;
    row.Name = "name-" + id;
    row.GroupID = group;
    row.DriverType = "modbus";
    row.RunMode = "one";
    row.Distributed = "all";
    row.Disable = false;
    instanceModel_->Create(kit::contextx::Context::Background(), "p1", &row);
  }
  // A connected driver that answers every push with code 200.
  std::shared_ptr<StartFake> ConnectStart(const std::string& project, const std::string& id) {
    auto fake = std::make_shared<StartFake>([this, project, id](const auto& req) {
      driver_.Service.GetServiceById(project, id)
          ->template Table<StreamKind::kStart>()
          .Result(registry_test::Answer<::driver::StartResult>(req.request(), registry_test::Doc(200, "", nullptr)));
    });
    driver_.Service.AddStream<StreamKind::kStart>(registry_test::Meta(project, id), fake);
    return fake;
  }
};

TEST_F(DriverApiTest, ReloadPushesTheGroupOfThePath) {
  StoreInstance("A", "g1");
  auto a = ConnectStart("p1", "A");
  platform_.rec.SetAnswer(::apitest::Succeed(R"([{"id":"T1","device":{},"devices":[{"id":"r1","name":"R1"}]}])"));
  Reply r = Call("POST", "/driver/driver/g1/change/config", "", "p1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"OK"})");
  ASSERT_EQ(a->Written().size(), 1u);
  EXPECT_EQ(json::parse(a->Written()[0].config())["tables"][0]["id"], "T1");
  EXPECT_EQ(driver_.ServingInstance("p1", "T1").value_or(""), "A");

  // A group without instances.
  r = Call("POST", "/driver/driver/g2/change/config", "", "p1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 130030027);
  EXPECT_EQ(a->Written().size(), 1u);
}

TEST_F(DriverApiTest, CatalogueCountsEvenAnEmptyList) {
  ops_.Answer(200, "application/json", R"([{"driverId":"modbus"},{"driverId":"opcua"}])");
  Reply r = Call("GET", "/driver/driver", "", "p1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("count"), "2");
  EXPECT_EQ(r.Json()[1]["driverId"], "opcua");
  EXPECT_EQ(ops_.Requests().back().Query("projectId"), "p1");

  ops_.Answer(200, "application/json", "[]");
  r = Call("GET", "/driver/driver");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.Header("count"), "0");

  ops_.Answer(404, "application/json", R"({"error":{"code":404,"message":"找不到驱动"}})");
  r = Call("GET", "/driver/driver");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 130010047);
  EXPECT_EQ(r.Json()["message"], "找不到驱动");
}

TEST_F(DriverApiTest, InstallInfoOfThePathsId) {
  ops_.Answer(200, "application/json", R"({"id":"job-1","download":{"progress":100,"url":"http://x"}})");
  Reply r = Call("GET", "/driver/installInfo/job-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["id"], "job-1");
  EXPECT_EQ(r.Json()["download"]["progress"], 100);
  EXPECT_EQ(ops_.Requests().back().path, "/api/backend/installInfo/job-1");
}

TEST_F(DriverApiTest, InstallIsForTheCallersProject) {
  ops_.Answer(201, "application/json", R"({"id":"job-7"})");
  Reply r = Call("POST", "/driver/driver/install",
                 R"({"id":"modbus","projectId":"other","url":"http://x","instanceId":"i1"})", "p1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"id":"job-7"})");
  ASSERT_EQ(ops_.Requests().size(), 1u);
  json sent = json::parse(ops_.Requests()[0].body);
  EXPECT_EQ(sent["projectId"], "p1");
  EXPECT_EQ(sent["instanceId"], "i1");

  r = Call("POST", "/driver/driver/install", "not json", "p1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 100020001);
  r = Call("POST", "/driver/driver/install", R"({"id":"modbus"})", "p1");
  EXPECT_EQ(r.Json()["code"], 130010049);
  EXPECT_EQ(ops_.Requests().size(), 1u) << "nothing more was sent";
}

}  // namespace
}  // namespace drvsvc::apitest

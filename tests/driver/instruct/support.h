// What the instruction and event tests share: a store per dialect with a project of the test's
// own, and a platform whose users, table schemas and table data are answered from maps (a table
// or record missing from its map fails its call).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver/instance/store_fixture.h"
#include "facade.h"
#include "kit/errors/errors.h"

namespace drvsvc::instructtest {

using apitest::Failure;
using instancetest::ProjectStoreTest;
using nlohmann::json;

inline grpc::Status Fail(::api::Response* r, const std::string& detail) {
  r->set_status(false);
  r->set_info("失败");
  r->set_detail(detail);
  return grpc::Status::OK;
}
inline grpc::Status Ok(::api::Response* r, const json& result) {
  r->set_status(true);
  r->set_result(result.dump());
  return grpc::Status::OK;
}

class PlatformTest : public ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    platform_.rec.SetAnswer([this](const std::string& method, grpc::ServerContext*, ::api::Response* r) {
      apitest::SeenCall seen = platform_.rec.Last();
      if (method == "/core.UserService/Query") return users_ ? Ok(r, *users_) : Fail(r, "no users");
      if (method == "/core.TableSchemaService/Get") {
        auto it = schemas_.find(seen.Request<::api::GetOrDeleteRequest>().id());
        return it == schemas_.end() ? Fail(r, "no schema") : Ok(r, it->second);
      }
      if (method == "/core.TableDataService/Query" || method == "/core.TableDataService/QueryByTableId") {
        auto it = records_.find(seen.Request<::core::QueryDataRequest>().table());
        if (it == records_.end()) return Fail(r, "no records");
        json list = json::array();
        for (const auto& [id, rec] : it->second) list.push_back(rec);
        return Ok(r, list);
      }
      if (method == "/core.TableDataService/Get") {
        const auto& q = seen.Request<::core::GetOrDeleteDataRequest>();
        auto t = records_.find(q.table());
        if (t == records_.end() || !t->second.count(q.id())) return Fail(r, "no record");
        return Ok(r, t->second.at(q.id()));
      }
      return Fail(r, "unexpected " + method);
    });
  }

  // How many calls of method reached the platform.
  int CallsOf(const std::string& method) const {
    int n = 0;
    for (const auto& c : platform_.rec.Calls()) n += c.method == method;
    return n;
  }

  apitest::FacadePlatform platform_;
  std::optional<json> users_;
  std::map<std::string, json> schemas_;                                 // table id -> schema
  std::map<std::string, std::map<std::string, json>> records_;          // table id -> id -> record
};

inline void ExpectCode(const kit::errors::ResponseError& e, std::int64_t code) {
  EXPECT_EQ(e.StatusCode(), 400) << e.what();
  EXPECT_EQ(e.Code(), code) << e.what();
}

inline const auto kDialects = ::testing::Values(gormdb::driver::Dialect::kSQLite, gormdb::driver::Dialect::kPostgres,
                                                gormdb::driver::Dialect::kMySQL);

}  // namespace drvsvc::instructtest

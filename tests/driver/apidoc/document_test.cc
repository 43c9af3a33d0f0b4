// The API document is a valid Swagger 2.0 document of the service's conventions: every model it
// names exists, every operation carries the token requirement and the project header, and path
// parameters are exactly the placeholders of their path.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "driver/apidoc/support.h"

namespace drvsvc::router::testing {
namespace {

using nlohmann::json;

// Walks the whole tree and records each $ref string with the location of its first occurrence;
// emplace keeps that first location when a ref recurs. A ref under the path "/driver" is recorded
// at "/paths//driver/…", since the path key keeps its own slash.
void CollectRefs(const json& v, const std::string& where, std::map<std::string, std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      // A $ref member that is not a string is descended into like any other member.
      if (k == "$ref" && child.is_string()) {
        out.emplace(child.get<std::string>(), where);
      } else {
        CollectRefs(child, where + "/" + k, out);
      }
    }
  } else if (v.is_array()) {
    // Array elements get their index as the location step, e.g. "/parameters/1".
    for (std::size_t i = 0; i < v.size(); ++i) CollectRefs(v[i], where + "/" + std::to_string(i), out);
  }
}

TEST(ApiDoc, TopLevelMembers) {
  const json& doc = Doc();
  // value() with a default that cannot match makes a missing member fail the check instead of
  // throwing.
  EXPECT_EQ(doc.value("swagger", ""), "2.0");
  EXPECT_EQ(doc.value("basePath", "?"), "/driver");
  // Swagger 2.0 allows no empty host; without one the page calls the host that served it.
  EXPECT_FALSE(doc.contains("host"));
  EXPECT_EQ(doc["schemes"], json::array({"http", "https"}));
  ASSERT_TRUE(doc["info"].is_object());
  // The "?" default tells a missing version apart from the required empty one.
  EXPECT_EQ(doc["info"].value("version", "?"), "");
  EXPECT_EQ(doc["info"].value("title", ""), "驱动管理管理服务");
  EXPECT_EQ(doc["info"].value("description", ""), "驱动管理接口文档");
  EXPECT_EQ(doc["securityDefinitions"],
            json::parse(R"({"ApiKeyAuth":{"type":"apiKey","name":"Authorization","in":"header"}})"));
  // 29 paths hold 55 operations, the same 55 the drift test expects of the route table.
  EXPECT_EQ(doc["paths"].size(), 29u);
  EXPECT_EQ(DocumentRoutes(doc).size(), 55u);
}

TEST(ApiDoc, EveryRefResolves) {
  const json& doc = Doc();
  std::map<std::string, std::string> refs;
  CollectRefs(doc, "", refs);
  // An empty set would let the loop below pass with nothing checked.
  ASSERT_FALSE(refs.empty());
  const std::string prefix = "#/definitions/";
  for (const auto& [ref, where] : refs) {
    // rfind(prefix, 0) is a starts-with test: only local definitions refs are accepted.
    ASSERT_EQ(ref.rfind(prefix, 0), 0u) << ref << " at " << where;
    EXPECT_TRUE(doc["definitions"].contains(ref.substr(prefix.size()))) << ref << " at " << where;
  }
  // Every model belongs to one of the three families of names.
  for (const auto& [name, model] : doc["definitions"].items()) {
    // The family is the text before the first dot; a name without a dot is its own family and
    // fails.
    const std::string family = name.substr(0, name.find('.'));
    EXPECT_TRUE(family == "driver_internal_model_entity" || family == "entitys" || family == "schema") << name;
    EXPECT_TRUE(model.contains("type")) << name;
  }
}

// Swagger 2.0 asks each path placeholder to be one required path parameter and no path
// parameter without a placeholder; at most one body; (name, in) unique.
TEST(ApiDoc, OperationsFollowTheConventions) {
  const json& doc = Doc();
  const std::set<std::string> tags = {"驱动管理", "驱动实例管理", "指令日志", "驱动指令日志",
                                      "驱动事件管理", "指令状态清除", "指令状态归档"};
  const std::set<std::string> methods = {"get", "post", "put", "patch", "delete"};
  for (const auto& [path, item] : doc["paths"].items()) {
    ASSERT_EQ(path.front(), '/') << path;
    std::set<std::string> placeholders;
    // Collects each {name} placeholder, e.g. "/driverInstance/{id}" yields {"id"}; each search
    // restarts just past the previous brace.
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
      placeholders.insert(path.substr(open + 1, path.find('}', open) - open - 1));
    }
    for (const auto& [method, op] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      // Any member of a path item other than these five methods fails here.
      EXPECT_TRUE(methods.count(method));
      EXPECT_EQ(op["security"], json::parse(R"([{"ApiKeyAuth":[]}])"));
      ASSERT_EQ(op["tags"].size(), 1u);
      EXPECT_TRUE(tags.count(op["tags"][0].get<std::string>())) << op["tags"][0];
      EXPECT_FALSE(op.value("summary", "").empty());
      ASSERT_TRUE(op["parameters"].is_array());
      ASSERT_FALSE(op["parameters"].empty());
      // The project header must be the first parameter of every operation, equal member for
      // member.
      EXPECT_EQ(op["parameters"][0],
                json::parse(R"({"type":"string","description":"项目ID, 默认default","name":"x-request-project","in":"header"})"));
      std::set<std::string> pathParams;
      std::set<std::pair<std::string, std::string>> seen;
      int bodies = 0;
      for (const auto& p : op["parameters"]) {
        const std::string in = p.value("in", "");
        // emplace fails on a repeated (name, in) pair, which fails the check.
        EXPECT_TRUE(seen.emplace(p.value("name", ""), in).second) << p;
        if (in == "path") {
          pathParams.insert(p.value("name", ""));
          // Swagger 2.0 requires path parameters to be marked required; a body is held to the same
          // here.
          EXPECT_TRUE(p.value("required", false)) << p;
        } else if (in == "body") {
          ++bodies;
          EXPECT_TRUE(p.value("required", false)) << p;
          EXPECT_TRUE(p.contains("schema")) << p;
        } else {
          // Anything that is not path or body must be a header or query parameter carrying a type.
          EXPECT_TRUE(in == "header" || in == "query") << p;
          EXPECT_TRUE(p.contains("type")) << p;
        }
      }
      // Equal sets mean each placeholder has a path parameter and no path parameter lacks one; a
      // placeholder repeated in the path counts once.
      EXPECT_EQ(pathParams, placeholders);
      EXPECT_LE(bodies, 1);
      ASSERT_TRUE(op["responses"].is_object());
      // Each operation documents at least one success response.
      EXPECT_TRUE(op["responses"].contains("200") || op["responses"].contains("201"));
      for (const auto& [code, r] : op["responses"].items()) {
        EXPECT_TRUE(r.contains("description")) << code;
        // value() yields an empty object when a response has no headers, so the loop then checks
        // nothing.
        const json headers = r.value("headers", json::object());
        for (const auto& [name, h] : headers.items()) {
          EXPECT_TRUE(h.contains("type")) << name;
        }
      }
    }
  }
}

TEST(ApiDoc, OperationsByTag) {
  const json& doc = Doc();
  const std::map<std::string, std::size_t> want = {
      {"驱动管理", 12},     {"驱动实例管理", 6},  {"指令日志", 6},      {"驱动指令日志", 6},
      {"驱动事件管理", 6},  {"指令状态清除", 7},  {"指令状态归档", 12}};
  // PathsOfTag counts operations, not distinct paths: 12+6+6+6+6+7+12 = 55, every operation of the
  // document.
  for (const auto& [tag, count] : want) EXPECT_EQ(PathsOfTag(doc, tag).size(), count) << tag;
}

// The record kinds share one pattern of summaries; a slip in one kind shows here.
TEST(ApiDoc, RecordSummaries) {
  const json& doc = Doc();
  const std::map<std::string, std::string> kinds = {{"/driverInstance", "驱动实例"},
                                                    {"/instruct", "指令记录"},
                                                    {"/instructLog", "指令反馈"},
                                                    {"/event", "驱动事件"}};
  for (const auto& [base, word] : kinds) {
    // Each record kind has a collection path with get and post and an /{id} path with get, put,
    // delete and patch, six operations in all.
    const json& list = doc["paths"][base];
    const json& one = doc["paths"][base + "/{id}"];
    EXPECT_EQ(list["get"].value("summary", ""), "根据过滤器查询" + word + "数据");
    EXPECT_EQ(list["post"].value("summary", ""), "保存一条" + word + "数据到数据库");
    EXPECT_EQ(one["get"].value("summary", ""), "根据id查询" + word + "数据");
    EXPECT_EQ(one["put"].value("summary", ""), "根据id及数据替换原有" + word + "数据");
    EXPECT_EQ(one["delete"].value("summary", ""), "根据id从数据库删除一条" + word + "数据");
    EXPECT_EQ(one["patch"].value("summary", ""), "根据id更新" + word + "数据");
    // Right after the project header, the list query takes the query string as its second
    // parameter.
    EXPECT_EQ(list["get"]["parameters"][1],
              json::parse(R"({"type":"string","description":"查询值","name":"query","in":"query"})"));
    EXPECT_EQ(list["post"]["responses"]["200"]["schema"]["$ref"], "#/definitions/schema.InsertedIDResult");
  }
}

// The models are the driver's 24 records and forms, 14 shared platform records and 4 reply
// records, no more.
TEST(ApiDoc, Definitions) {
  // Exact set equality: an added, removed or renamed model fails, whatever family it belongs to.
  std::set<std::string> want;
  for (const char* n : {"BatchRunConfig", "BatchRunLog", "Command", "CycleConfig", "DownloadStage", "Driver",
                        "DriverEventSchema", "DriverInfo", "DriverInstallParamOutput", "DriverInstanceSchema",
                        "DriverInstructLogSchema", "DriverInstructSchema", "ElectronicSignature", "ErrorItem",
                        "ErrorResult", "ExecTimeConfig", "IdName", "InstallInfo", "InstallStage", "OnetimeConfig",
                        "OperationTime", "RunStage", "UserInfo", "WriteTag"})
    want.insert(std::string("driver_internal_model_entity.") + n);
  for (const char* n : {"CatalogSchema", "DashboardSchema", "DataServiceOp", "DataSetting", "DeptSchema",
                        "GeneralIDNameInterface", "GeneralTable", "GlobalModel", "PwdExpireConfig", "RoleSchema",
                        "SiteSchema", "TableSchema", "ThemeSchema", "UserSchema"})
    want.insert(std::string("entitys.") + n);
  for (const char* n : {"ErrorItem", "InsertedIDResult", "StatusResult", "StatusText"})
    want.insert(std::string("schema.") + n);
  std::set<std::string> have;
  for (const auto& [name, model] : Doc()["definitions"].items()) have.insert(name);
  EXPECT_EQ(have, want);
}

// 37 operations document the three error replies with the reply record; the list of archived
// records documents 200, 401 and 500.
TEST(ApiDoc, ErrorResponses) {
  const json& doc = Doc();
  std::size_t withErrors = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      const json& r = op["responses"];
      // Only operations that document 500 are checked; they must reply ErrorItem for both 500 and
      // 401.
      if (!r.contains("500")) continue;
      SCOPED_TRACE(method + " " + path);
      EXPECT_EQ(r["500"]["schema"]["$ref"], "#/definitions/schema.ErrorItem");
      EXPECT_EQ(r["401"]["schema"]["$ref"], "#/definitions/schema.ErrorItem");
      // The archived-log list is the single exception: it has no 400 and is left out of the count.
      if (path == "/archivedlog" && method == "get") {
        EXPECT_FALSE(r.contains("400"));
        continue;
      }
      EXPECT_EQ(r["400"]["schema"]["$ref"], "#/definitions/schema.ErrorItem");
      ++withErrors;
    }
  }
  // 37 operations document all three error replies; together with the archived-log list, 38
  // document 500.
  EXPECT_EQ(withErrors, 37u);
}

}  // namespace
}  // namespace drvsvc::router::testing

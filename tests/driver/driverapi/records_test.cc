// The resources of the four kinds of driver records over real HTTP.
#include <cctype>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "kit/util/ids/ids.h"
#include "support.h"

namespace drvsvc::handlertest {
namespace {

// One record kind as the loop in EveryKindThroughItsSixHandlers and
// IdsThatNoRouteCanCarryAreRefused drives it: its collection path, the bodies sent to it, and the
// value an update must be seen to write.
struct Kind {
  std::string path;
  // The code an answer to an unreadable or refused list query must carry for this kind.
  std::int64_t queryCode;
  std::string first;    // a creation body without id
  std::string second;   // the members of a second creation, which gets an id of the test's own
  std::string update;   // a PATCH body, and what it changes (a JSON pointer and its value)
  // A JSON pointer into the single-record answer; it is read with a null default, so a missing
  // member compares as null.
  std::string probe;
  // The value the update body writes at probe; the values that first and second give there differ
  // from it, which lets the refused-update and replace checks see a change or its absence.
  json changed;
};

// Second is a member list without braces, so the test can prefix its own id or wrap it as is; each
// kind has its own path, so the counts of one kind never include another's rows.
const std::vector<Kind> kKinds = {
    {"/driver/driverInstance", 130030006,
     R"({"name":"i1","driverType":"modbus","runMode":"one","distributed":"all"})",
     R"("name":"i2","driverType":"modbus","runMode":"node","distributed":"all")", R"({"name":"i2b"})", "/name", "i2b"},
    {"/driver/instruct", 130040006, R"({"table":{"id":"t1"},"tableData":[{"id":"a"}],"time":"2024-05-01 08:30:00"})",
     R"("table":{"id":"t1"},"time":"2024-05-01 08:30:00")", R"({"command":{"name":"open"}})", "/command/name", "open"},
    {"/driver/instructLog", 130050006, R"({"serialNo":"s1","status":"send","time":"2024-05-01 08:30:00"})",
     R"("serialNo":"s2","status":"send","time":"2024-05-01 08:30:00")", R"({"status":"success"})", "/status",
     "success"},
    {"/driver/event", 130020006, R"({"event":"e1","table":{"id":"t1"},"tableData":{"id":"a"},"time":"2024-05-01"})",
     R"("event":"e2","table":{"id":"t1"},"tableData":{"id":"a"},"time":"2024-05-01")", R"({"event":"e3"})", "/event",
     "e3"},
};

// Both ids are 24 lowercase hex characters, the same shape the test requires of generated ids; the
// other id only has to differ from the own id so that a body naming it disagrees with the path.
const std::string kOwnID = "0123456789abcdef01234567";
const std::string kOtherID = "fedcba9876543210fedcba98";

// The list must be a 200 JSON array of the given size, with the count header compared as text; an
// ASSERT failure here ends only this helper, and the calling test goes on.
void ExpectList(const Reply& r, std::size_t size, const std::string& count) {
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  ASSERT_TRUE(r.Json().is_array()) << r.body;
  EXPECT_EQ(r.Json().size(), size);
  EXPECT_EQ(r.Header("count"), count);
}

// The body is compared byte for byte, so extra members or whitespace fail.
void ExpectOK(const Reply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"OK"})");
}

using RecordsTest = HandlerTest;

// State builds up within one kind: after its steps, only the record created without an id is left,
// so the next kind's lists start empty again only because each kind lists a different path.
TEST_F(RecordsTest, EveryKindThroughItsSixHandlers) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.path);
    // The path of the record that the test creates with its own id; the update, replace and delete
    // steps below all go through it.
    const std::string one = k.path + "/" + kOwnID;

    // An unreadable query: the kind's code, no field, the decoder's text as detail.
    Reply r = Call("GET", k.path + "?query=abc");
    // A query value that is not JSON is a 400 with no field and a non-empty detail.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["code"], k.queryCode);
    EXPECT_EQ(r.Json()["field"], "");
    EXPECT_FALSE(r.Json()["detail"].get<std::string>().empty());
    // A query that decodes but sorts by "x" also gets the kind's query code.
    r = Call("GET", k.path + "?query=" + "%7B%22sort%22%3A%22x%22%7D");  // {"sort":"x"}
    EXPECT_EQ(r.Json()["code"], k.queryCode) << r.body;

    // Empty lists, with and without an empty query value.
    ExpectList(Call("GET", k.path), 0, "0");
    // An empty query value is read like no query at all.
    ExpectList(Call("GET", k.path + "?query="), 0, "0");

    // Creations answer 200 with the id: a new one, or the body's.
    r = Call("POST", k.path, k.first);
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer has exactly one member, the id, whether the server made it or the body gave it.
    ASSERT_EQ(r.Json().size(), 1u) << r.body;
    EXPECT_TRUE(std::regex_match(r.Json()["InsertedID"].get<std::string>(), std::regex("[0-9a-f]{24}"))) << r.body;
    // Built as {"id":"<own id>", followed by the second members and a closing brace.
    r = Call("POST", k.path, R"({"id":")" + kOwnID + R"(",)" + k.second + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json(), json({{"InsertedID", kOwnID}}));
    r = Call("GET", one);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["id"], kOwnID);

    // A body that names another record is refused and changes nothing.
    json update = json::parse(k.update);
    // The body's id now disagrees with the path's id.
    update["id"] = kOtherID;
    for (const char* method : {"PATCH", "PUT"}) {
      r = Call(method, one, update.dump());
      EXPECT_EQ(r.status, 400) << method << " " << r.body;
      EXPECT_EQ(r.Json()["code"], 400) << r.body;
      // The refusal is keyed by the id member.
      EXPECT_TRUE(r.Json().contains("id")) << r.body;
    }
    // After both refusals the probe still differs from the changed value, so neither refused call
    // wrote anything.
    EXPECT_NE(Call("GET", one).Json().value(json::json_pointer(k.probe), json()), k.changed);

    // Update writes what the body sets, with or without the path's id in it.
    ExpectOK(Call("PATCH", one, k.update));
    // A PATCH whose body has no id still updates the record named by the path.
    EXPECT_EQ(Call("GET", one).Json().value(json::json_pointer(k.probe), json()), k.changed);
    // The full second body with the path's id; replacing with it restores the probe's earlier
    // value (for example name "i2" after "i2b", or no command, which is null), showing PUT
    // replaces rather than merges.
    json whole = json::parse("{" + k.second + "}");
    whole["id"] = kOwnID;
    ExpectOK(Call("PUT", one, whole.dump()));
    EXPECT_NE(Call("GET", one).Json().value(json::json_pointer(k.probe), json()), k.changed) << "replaced whole";

    // Count carries the total when the query asks for it.
    ExpectList(Call("GET", k.path + "?query=%7B%22withCount%22%3Atrue%7D"), 2, "2");

    ExpectOK(Call("DELETE", one));
    // Only the record created without an id remains after the delete.
    ExpectList(Call("GET", k.path + "?query=%7B%22withCount%22%3Atrue%7D"), 1, "1");

    // A bad body is the parser's error.
    r = Call("POST", k.path, "{not json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["code"], 100020001);
    r = Call("PATCH", one, "[1]");
    EXPECT_EQ(r.Json()["code"], 100020001) << r.body;
  }
  // No project header or query value: every platform call was made for "default".
  int seen = 0;
  // Every recorded platform call from all four kinds is checked; a call without the project
  // metadata counts as "" and fails.
  for (const auto& call : platform_.rec.Calls()) {
    ++seen;
    auto it = call.metadata.find("x-request-project");
    EXPECT_EQ(it == call.metadata.end() ? "" : it->second, "default") << call.method;
  }
  // Without this, an empty call record would let the loop above pass having checked nothing.
  EXPECT_GT(seen, 0);
}

// The body tries to set user "intruder", but the stored row's user comes from the token.
TEST_F(RecordsTest, InstanceCreationTakesTheTokensUserAndTheRequestsProject) {
  // The token's own project is p1, the request's p1; the form's user is ignored.
  auto token = auth_->GenerateToken(kit::contextx::Context::Background(), kit::auth::Custom{"project"}, "p1",
                                    "creator")->GetAccessToken();
  // This request carries its own token and project header instead of going through Call, so the
  // token's project and user are the ones under test.
  Reply r = kit::httpserver::testing::Fetch(
      server_->Port(), Request{"POST", "/driver/driverInstance",
                               {"Authorization: Bearer " + token, "x-request-project: p1"},
                               R"({"name":"i1","driverType":"modbus","runMode":"node","distributed":"all","user":{"id":"intruder"}})"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The row is read through the model in project p1, not through the handler.
  entity::DriverInstance row =
      instanceModel_->Get(kit::contextx::Context::Background(), "p1", r.Json()["InsertedID"]);
  // A row without a user reads as "" and fails.
  EXPECT_EQ(row.UserID.value_or(""), "creator");

  // What the business object refuses is answered with its field and code.
  r = Call("POST", "/driver/driverInstance", R"({"name":"i2","runMode":"node","distributed":"all"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 130030008);
  EXPECT_EQ(r.Json()["driverType"], "驱动类型不能为空");
}

TEST_F(RecordsTest, InstanceCreationReadsTheBodyBeforeTheToken) {
  // Without the token check in front, the handler's own order shows.
  auto open = Serve(false);
  auto post = [&](const std::string& body, std::vector<std::string> headers) {
    return kit::httpserver::testing::Fetch(open->Port(), Request{"POST", "/driver/driverInstance", headers, body});
  };
  // A broken body with a bad token gets the parser's 400, not a 401: the body is read first.
  Reply r = post("{", {"Authorization: Bearer not.a.token"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 100020001);
  // No Authorization header and a malformed token each get a 401, with different codes.
  r = post(R"({"name":"i1","driverType":"modbus","runMode":"node","distributed":"all"})", {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["code"], 100010002);
  r = post(R"({"name":"i1","driverType":"modbus","runMode":"node","distributed":"all"})", {"Authorization: Bearer not.a.token"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["code"], 100010001);
  // None of these requests stored an instance in the default project.
  EXPECT_TRUE(instanceModel_->Query(kit::contextx::Context::Background(), "default", {}).second.empty());
}

TEST_F(RecordsTest, QuotesAreStoredSubstitutedAndAnsweredAsSent) {
  // The serial number holds a single quote.
  Reply r = Call("POST", "/driver/instructLog", R"({"serialNo":"s'1","status":"send","time":"2024-05-01"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.Json()["InsertedID"];
  r = Call("GET", "/driver/instructLog/" + id);
  // The handler's answer gives the quote back as sent.
  EXPECT_EQ(r.Json()["serialNo"], "s'1");
  // Read through the model, the stored form shows the substituted text where the quote was.
  auto stored = kit::json::Marshal(
      model::DriverInstructLog(opened_.client).Get(kit::contextx::Context::Background(), "default", id));
  EXPECT_NE(stored.find("su+00271"), std::string::npos) << stored;
}

// Bad input is refused at the door and stores nothing, and what is stored has its specified
// form; on each dialect, in a project of the test's own.
class DoorTest : public HandlerTest, public ::testing::WithParamInterface<gormdb::driver::Dialect> {
 protected:
  // Each instantiation's dialect parameter picks the store the fixture serves.
  gormdb::driver::Dialect StoreDialect() const override { return GetParam(); }
  // Every request goes to this fixture's project, so counts see only this test's rows.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(method, path, body, project_);
  }
  // The number of rows a list with this filter finds.
  std::string Count(const std::string& path, const json& filter = json::object()) {
    // Builds {"filter":...,"withCount":true} and percent-encodes every byte that is not a letter
    // or digit as % plus two uppercase hex digits, for example '{' (0x7B) as %7B.
    std::string query = json{{"filter", filter}, {"withCount", true}}.dump(), encoded;
    for (unsigned char ch : query) {
      if (std::isalnum(ch)) {
        encoded += static_cast<char>(ch);
      } else {
        // Three characters and the terminator; an unsigned char never needs more than two hex
        // digits.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        encoded += buf;
      }
    }
    Reply r = Do("GET", path + "?query=" + encoded);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Header("count");
  }
  // A missing code reads as 0 and fails; with an empty field, only status and code are checked.
  static void ExpectRefused(const Reply& r, std::int64_t code, const std::string& field, const std::string& what) {
    EXPECT_EQ(r.status, 400) << what << " " << r.body;
    EXPECT_EQ(r.Json().value("code", 0), code) << what << " " << r.body;
    if (!field.empty()) {
      EXPECT_TRUE(r.Json().contains(field)) << what << " " << r.body;
    }
  }

  // Gtest makes a new fixture for each test, so each test and dialect gets its own project name.
  const std::string project_ = "door" + kit::ids::NewObjectID().substr(14);
};

TEST_P(DoorTest, InstanceSettingsAreObjectsOrNull) {
  const std::string base = R"("name":"n1","driverType":"modbus","runMode":"one","distributed":"all")";
  const std::string one = "/driver/driverInstance/" + kOwnID;
  // Arrays, booleans, strings and numbers are each refused; the accepted forms are objects and
  // null.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"device", "[1]"}, {"device", "true"}, {"template", R"("x")"}, {"autoReload", "5"}, {"autoReload", "[]"}};
  for (const auto& [field, value] : bad)
    ExpectRefused(Do("POST", "/driver/driverInstance", "{" + base + ",\"" + field + "\":" + value + "}"), 130030018,
                  field, "create " + field + " " + value);
  // No refused creation stored a row.
  EXPECT_EQ(Count("/driver/driverInstance"), "0");

  // An object and nulls in these members are accepted.
  Reply r = Do("POST", "/driver/driverInstance",
               R"({"id":")" + kOwnID + R"(",)" + base + R"(,"device":{"a":1},"autoReload":null,"template":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The same values are refused by update and by replace.
  for (const auto& [field, value] : bad) {
    ExpectRefused(Do("PATCH", one, "{\"" + field + "\":" + value + "}"), 130030018, field, "update " + field);
    ExpectRefused(Do("PUT", one, "{" + base + ",\"" + field + "\":" + value + "}"), 130030018, field,
                  "replace " + field);
  }
  r = Do("GET", one);
  ASSERT_EQ(r.status, 200) << r.body;
  // After every refusal, device still holds the value it was created with.
  EXPECT_EQ(r.Json()["device"], json({{"a", 1}}));
}

TEST_P(DoorTest, AnUpdateWritesOnlyTheMembersItsBodyNames) {
  const std::string one = "/driver/driverInstance/" + kOwnID;
  Reply r = Do("POST", "/driver/driverInstance",
               R"({"id":")" + kOwnID +
                   R"(","name":"t1","driverType":"modbus","runMode":"one","distributed":"all","disable":true,)"
                   R"("isDriverTemplate":true,"device":{"a":1},"autoReload":{"enable":false}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The PATCH body names only the name member.
  ExpectOK(Do("PATCH", one, R"({"name":"t2"})"));
  json got = Do("GET", one).Json();
  EXPECT_EQ(got["name"], "t2");
  // Flags, settings and the creation time that the body did not name keep their values.
  EXPECT_EQ(got.value("disable", false), true) << got;
  EXPECT_EQ(got.value("isDriverTemplate", false), true) << got;
  EXPECT_EQ(got["device"], json({{"a", 1}}));
  EXPECT_EQ(got["autoReload"], json({{"enable", false}}));
  EXPECT_FALSE(got.value("createTime", "").empty());

  // Named members are written, false included.
  ExpectOK(Do("PATCH", one, R"({"disable":false})"));
  got = Do("GET", one).Json();
  EXPECT_FALSE(got.contains("disable")) << got;
  EXPECT_EQ(got.value("isDriverTemplate", false), true) << got;

  // A replace converts the whole form: left-out flags become false, the creation time stays.
  const std::string created = got["createTime"];
  // The replace body has no flags or device.
  ExpectOK(Do("PUT", one, R"({"name":"t3","driverType":"modbus","runMode":"one","distributed":"all"})"));
  got = Do("GET", one).Json();
  EXPECT_FALSE(got.contains("isDriverTemplate")) << got;
  EXPECT_FALSE(got.contains("device")) << got;
  // The creation time survives the replace.
  EXPECT_EQ(got.value("createTime", ""), created);
}

TEST_P(DoorTest, ANodeNeedsNoDistribution) {
  // No distributed member; with runMode "node" it is accepted.
  Reply r = Do("POST", "/driver/driverInstance", R"({"name":"node1","driverType":"modbus","runMode":"node"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string one = "/driver/driverInstance/" + r.Json()["InsertedID"].get<std::string>();
  json got = Do("GET", one).Json();
  EXPECT_EQ(got["runMode"], "node");
  // The stored node has no distributed member.
  EXPECT_FALSE(got.contains("distributed")) << got;
  ExpectOK(Do("PUT", one, R"({"name":"node1","driverType":"modbus","runMode":"node"})"));
  // With runMode "one", leaving out distributed is refused, keyed by distributed.
  ExpectRefused(Do("POST", "/driver/driverInstance", R"({"name":"one1","driverType":"modbus","runMode":"one"})"),
                130030010, "distributed", "one without distribution");
}

TEST_P(DoorTest, IdsThatNoRouteCanCarryAreRefused) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.path);
    json body = json::parse(k.first);
    // The string literal is split after \x01 and \x7f because a hex escape runs on through hex
    // digits, so "\x01b" would be a single character; path separators, dot segments and control
    // characters are each refused.
    for (const std::string id : {"../../x", "a/b", ".", "..", "a\x01" "b", "a\nb", "a\x7f" "b"}) {
      body["id"] = id;
      ExpectRefused(Do("POST", k.path, body.dump()), 400, "id", id);
    }
    // None of the refused ids was stored.
    EXPECT_EQ(Count(k.path), "0");
    // An odd id that a route carries back is kept.
    body["id"] = "a b%c?d..e";
    Reply r = Do("POST", k.path, body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The same id percent-encoded in the path: space as %20, % as %25, ? as %3F.
    r = Do("GET", k.path + "/a%20b%25c%3Fd..e");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json().value("id", ""), "a b%c?d..e");
    // The delete leaves the kind's path empty again.
    ExpectOK(Do("DELETE", k.path + "/a%20b%25c%3Fd..e"));
  }
}

TEST_P(DoorTest, RowsWithoutTimeAreRefusedByTheStore) {
  // Rows without time, and one whose time is not a date, are refused by the store with its code
  // and no field, on every dialect.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/driver/instruct", R"({"table":{"id":"t1"},"tableData":[{"id":"a"}]})"},
      {"/driver/event", R"({"event":"e1","table":{"id":"t1"},"tableData":{"id":"a"}})"},
      {"/driver/instructLog", R"({"serialNo":"s1","status":"send"})"},
      {"/driver/instructLog", R"({"serialNo":"s1","status":"send","time":"no date at all"})"},
  };
  for (const auto& [path, body] : cases) {
    ExpectRefused(Do("POST", path, body), 100030001, "", path + " " + body);
    EXPECT_EQ(Count(path), "0") << path;
  }
}

TEST_P(DoorTest, AnEmptyRecordListIsStoredAsAnEmptyList) {
  // The filter matches tableData stored as the text "[]".
  const json empty = {{"tableData", "[]"}};
  // With and without a substitution in the body.
  for (const std::string name : {"open", "it's"}) {
    Reply r = Do("POST", "/driver/instruct",
                 R"({"time":"2024-05-01 08:30:00","tableData":[],"command":{"name":")" + name + R"("}})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // This body has no tableData at all.
  ASSERT_EQ(Do("POST", "/driver/instruct", R"({"time":"2024-05-01 08:30:00","command":{"name":"x'y"}})").status, 200);
  // Only the two rows sent with an empty list match; the row without tableData does not, though
  // the three are all counted below.
  EXPECT_EQ(Count("/driver/instruct", empty), "2");
  EXPECT_EQ(Count("/driver/instruct"), "3");
}

// Each DoorTest runs once per dialect, named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, DoorTest,
                         ::testing::Values(gormdb::driver::Dialect::kSQLite, gormdb::driver::Dialect::kPostgres,
                                           gormdb::driver::Dialect::kMySQL),
                         gormdb::testing::DialectName());

}  // namespace
}  // namespace drvsvc::handlertest

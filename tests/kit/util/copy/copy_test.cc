#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kit/json/json.h"

namespace demo {
struct Dept {
  std::string Name;
  KIT_FIELDS(Dept, KIT_FIELD(Name, "name"))
};
struct User {
  std::string Name;
  uint32_t Count = 0;
  std::optional<double> Score;
  std::shared_ptr<Dept> Department;
  nlohmann::json Extra;
  KIT_FIELDS(User, KIT_FIELD(Name, "name"), KIT_FIELD(Count, "count", kit::json::MapKey("cnt")),
             KIT_FIELD(Score, "score", kit::json::omitempty), KIT_FIELD(Department, "department", kit::json::omitempty),
             KIT_FIELD(Extra, "extra", kit::json::omitempty))
};
// The same keys in other letter cases and one key less.
struct UserView {
  std::string NAME;
  double COUNT = 0;
  KIT_FIELDS(UserView, KIT_FIELD(NAME, "NAME"), KIT_FIELD(COUNT, "Count"))
};
}  // namespace demo

namespace {

using nlohmann::json;
using namespace kit::json;

std::string CopyErrorText(demo::User* dst, const demo::User* src) {
  try {
    CopyByJson(dst, src);
  } catch (const CopyError& e) {
    return e.what();
  }
  return "";
}

TEST(CopyByJson, DeepCopyByJsonKeys) {
  demo::User src;
  src.Name = "n";
  src.Count = 2;
  src.Department = std::make_shared<demo::Dept>(demo::Dept{"d"});
  src.Extra = {{"k", 1}};
  demo::User dst;
  CopyByJson(&dst, &src);
  EXPECT_EQ(dst.Name, "n");
  ASSERT_TRUE(dst.Department);
  EXPECT_NE(dst.Department.get(), src.Department.get());  // deep: nothing shared
  EXPECT_TRUE(dst.Extra["k"].is_number_float());           // untyped numbers become doubles

  demo::UserView view;
  CopyByJson(&view, &src);  // keys matched without regard to case, the rest dropped
  EXPECT_EQ(view.NAME, "n");
  EXPECT_EQ(view.COUNT, 2);

  json any;
  CopyByJson(&any, &src);
  EXPECT_EQ(Marshal(any), R"({"count":2,"department":{"name":"d"},"extra":{"k":1},"name":"n"})");
}

TEST(CopyByJson, Failures) {
  demo::User dst, src;
  EXPECT_EQ(CopyErrorText(nullptr, &src), "dst cannot be nil");
  EXPECT_EQ(CopyErrorText(&dst, nullptr), "src cannot be nil");
  EXPECT_EQ(CopyErrorText(nullptr, nullptr), "dst cannot be nil");
  src.Score = std::numeric_limits<double>::infinity();
  EXPECT_EQ(CopyErrorText(&dst, &src), "unable to marshal src: json: unsupported value: +Inf");
  json text = "a text";
  try {
    CopyByJson(&dst, &text);
    ADD_FAILURE();
  } catch (const CopyError& e) {
    EXPECT_EQ(std::string(e.what()), "unable to unmarshal into dst: json: cannot decode string into object");
  }
}

TEST(MapToStruct, KeysByMapKeyOrNameWithoutCase) {
  demo::User m;
  MapToStruct(&m, Parse(R"({"NAME":"x","CNT":3.7,"count":99,"nope":1,"department":{"NAME":"d"}})"));
  EXPECT_EQ(m.Name, "x");
  EXPECT_EQ(m.Count, 3u);  // the map key "cnt" names the field; "count" is unknown here
  ASSERT_TRUE(m.Department);
  EXPECT_EQ(m.Department->Name, "d");
  EXPECT_THROW(MapToStruct(&m, Parse("[1]")), DecodeError);
  EXPECT_THROW(MapToStruct(&m, Parse(R"({"name":5})")), DecodeError);
}

TEST(MapCopy, NewMapSameEntries) {
  std::map<std::string, json> orig{{"a", 1}, {"b", json::array({1})}};
  auto copy = MapCopy(orig);
  EXPECT_EQ(copy, orig);
  copy["c"] = 3;
  EXPECT_EQ(orig.size(), 2u);
  EXPECT_EQ(MapCopy(json{{"x", 1}}), json({{"x", 1}}));
  EXPECT_EQ(MapCopy(json::array()), json::object());
}

}  // namespace

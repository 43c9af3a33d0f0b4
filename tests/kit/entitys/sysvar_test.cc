/*
 * Checks the system-variable pair: the SystemVariableSchema form and the SystemVariable row it
 * converts to and from. ToEntity tests the form's JSON value against its type name and stores it
 * as text, giving a failure text when they disagree. FromEntity parses that text back by type and
 * leaves the value null when it cannot. The column table, the edge rules and a JSON golden with a
 * round trip follow. Failures are captured with FailureOf, which gives the failure text and an
 * empty string on success, as the FromEntity cases expect.
 */
#include "kit/entitys/sysvar.h"

#include <gtest/gtest.h>

#include "entitys_test_util.h"

#include <cmath>

namespace ke = kit::entitys;
using nlohmann::json;

namespace {

using entitys_test::FailureOf;
using entitys_test::Local;
using entitys_test::StartsWith;

// A value as the reader gives it: every JSON number a double.
json Decoded(const char* text) { return kit::json::Parse(text); }

// An empty vector from CheckTable is the passing result. The two lookups pin the unique index on
// uid and the width of 24 for catalog.
TEST(EntitysSysVar, ColumnTable) {
  EXPECT_EQ(ke::CheckTable<ke::SystemVariable>(), std::vector<std::string>{});
  EXPECT_EQ(ke::SystemVariable::TableName(), "system_variable");
  EXPECT_TRUE(ke::SystemVariable::Columns().FindColumn("uid")->unique_index());
  EXPECT_EQ(ke::SystemVariable::Columns().FindColumn("catalog")->size, 24);
}

// Each case sets only type and value. A failing case must give exactly that type's failure text,
// and a passing one the stored text. Numbers decoded from text are doubles printed in the shortest
// form, so 1000000 becomes 1e+06 and 0.00001 becomes 1e-05, while 123456 and 0.0001 print plainly.
// An int64 built in code keeps its digits, but an unsigned one is refused. An unknown type such as
// color stores an empty value without failing.
TEST(EntitysSysVar, ToEntityTestsTheValueAgainstTheType) {
  struct Case {
    const char* type;
    json value;
    std::string stored;  // the row's value, or the failure text
    bool fails = false;
  };
  const Case cases[] = {
      {"number", Decoded("1000000"), "1e+06"},
      {"number", Decoded("123456"), "123456"},
      {"number", Decoded("0.00001"), "1e-05"},
      {"number", Decoded("0.0001"), "0.0001"},
      {"number", Decoded("-2.5"), "-2.5"},
      {"number", json(int64_t{1000000}), "1000000"},  // an integer built by code
      {"number", Decoded(R"("12")"), "传入值不是数字", true},
      {"number", json(uint64_t{5}), "传入值不是数字", true},
      {"number", Decoded("true"), "传入值不是数字", true},
      {"string", Decoded("12"), "传入值不是字符串", true},
      {"string", Decoded(R"("abc")"), "abc"},
      {"string", Decoded(R"("")"), ""},
      {"boolean", Decoded("true"), "true"},
      {"boolean", Decoded("false"), "false"},
      {"boolean", json(1), "true"},
      {"boolean", json(0), "false"},
      {"boolean", Decoded("1"), "传入值不是布尔类型", true},  // a decoded 1 is a double
      {"boolean", json(2), "传入值不是布尔类型", true},
      {"date", Decoded(R"("tomorrow")"), "tomorrow"},
      {"date", Decoded("5"), "传入值不是时间字符串", true},
      {"array", Decoded(R"([1,"a",{"b":"<"}])"), R"([1,"a",{"b":"\u003c"}])"},
      {"array", Decoded("[]"), "[]"},
      {"array", Decoded("{}"), "传入值不是数组", true},
      {"object", Decoded(R"({"b":1,"a":[0.5]})"), R"({"a":[0.5],"b":1})"},
      {"object", Decoded("[]"), "传入值不是对象", true},
      {"color", Decoded(R"("red")"), ""},
  };
  // A fresh form for each case keeps any value from leaking between cases. The streamed type and
  // value name the case when an expectation fails.
  for (const auto& c : cases) {
    ke::SystemVariableSchema s;
    s.id = "v1";
    s.type = c.type;
    s.value = c.value;
    s.uid = "U1";
    if (c.fails) {
      EXPECT_EQ(FailureOf([&] { s.ToEntity(); }), c.stored) << c.type << " " << c.value;
      continue;
    }
    ke::SystemVariable r = s.ToEntity();
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Value, c.stored) << c.type << " " << c.value;
    EXPECT_EQ(r.Uid, "U1");
  }
}

TEST(EntitysSysVar, ToEntityEdgeRules) {
  // An integer 1 for a boolean becomes the boolean in the form too.
  ke::SystemVariableSchema b;
  b.type = "boolean";
  b.value = 1;
  // ToEntity writes into its receiver here, so it is not read-only on the form.
  b.ToEntity();
  EXPECT_EQ(b.value, json(true));

  // Without a type neither type nor value is stored.
  ke::SystemVariableSchema untyped;
  untyped.value = "x";
  ke::SystemVariable r = untyped.ToEntity();
  EXPECT_EQ(r.Type, "");
  EXPECT_EQ(r.Value, "");

  // Without a value the row's value stays empty.
  ke::SystemVariableSchema novalue;
  novalue.type = "number";
  EXPECT_EQ(novalue.ToEntity().Value, "");

  // A value that cannot be encoded is a failure, not an empty value.
  ke::SystemVariableSchema nan;
  nan.type = "array";
  // NaN has no JSON text, so encoding fails. The failure is the field prefix followed by the
  // encoder's message, and rfind at 0 tests only that prefix.
  nan.value = json::array({std::nan("")});
  EXPECT_EQ(FailureOf([&] { nan.ToEntity(); }).rfind("systemVariableSchema field value err, json: ", 0), 0u);

  // The catalogue gives its id.
  ke::SystemVariableSchema cat;
  // Only the catalogue's id is copied, into CatalogID.
  cat.catalog = std::make_shared<ke::CatalogSchema>();
  cat.catalog->id = "c1";
  EXPECT_EQ(cat.ToEntity().CatalogID, "c1");
}

// FromEntity never fails on a bad text; it only leaves the value null. Numbers come back as
// doubles, so 1e+06 reads as 1000000.0, and 1e400 overflows and is left out. Boolean text accepts
// T and False but not yes. A text of the wrong JSON kind, like {} for array, is left out, and so
// is an unknown type.
TEST(EntitysSysVar, FromEntityReadsTheTextBack) {
  struct Case {
    const char* type;
    const char* text;
    std::optional<json> want;  // nullopt: value left out
  };
  const Case cases[] = {
      {"number", "1e+06", json(1000000.0)},
      {"number", "123456", json(123456.0)},
      {"number", "abc", std::nullopt},
      {"number", "1e400", std::nullopt},
      {"boolean", "T", json(true)},
      {"boolean", "False", json(false)},
      {"boolean", "yes", std::nullopt},
      {"array", R"([1,"a"])", json::array({1.0, "a"})},
      {"array", "{}", std::nullopt},
      {"object", R"({"a":1})", json{{"a", 1.0}}},
      {"object", "[1]", std::nullopt},
      {"date", "tomorrow", json("tomorrow")},
      {"string", "x", json("x")},
      {"color", "red", std::nullopt},
  };
  for (const auto& c : cases) {
    ke::SystemVariable r;
    r.Type = c.type;
    r.Value = c.text;
    ke::SystemVariableSchema s;
    EXPECT_EQ(FailureOf([&] { s.FromEntity(&r); }), "") << c.type << " " << c.text;
    if (c.want) {
      EXPECT_EQ(s.value, *c.want) << c.type << " " << c.text;
      // Number comparison ignores integer against double, so the type check is what proves the
      // value reads back as a double.
      EXPECT_EQ(s.value.type(), c.want->type()) << c.type << " " << c.text;
    } else {
      EXPECT_TRUE(s.value.is_null()) << c.type << " " << c.text;
    }
  }
  ke::SystemVariableSchema s;
  // A null row fails with its own text.
  EXPECT_EQ(FailureOf([&] { s.FromEntity(nullptr); }), "systemVariable is nil");
}

// An empty form encodes as {}, so every unset field is left out. Decoding matches ID without
// regard to case and ignores the unknown key x. It reads createTime, but ToEntity does not take
// it.
TEST(EntitysSysVar, GoldenAndRoundTrip) {
  EXPECT_EQ(ke::EncodeJSON(ke::SystemVariableSchema{}), "{}");
  ke::SystemVariableSchema form;
  ke::DecodeJSON(R"({"ID":"v1","name":"阈值","type":"number","uid":"U1","value":0.00001,)"
                 R"("createTime":"2023-05-01 10:20:30","catalog":{"id":"c1"},"x":1})",
                 form);
  ke::SystemVariable row = form.ToEntity();
  EXPECT_EQ(row.Value, "1e-05");
  EXPECT_EQ(row.CatalogID, "c1");
  EXPECT_TRUE(row.CreateTime.IsZero());  // not taken from the form
  // The row is given a time by hand so that FromEntity has one to format, which it writes in RFC
  // 3339 with the local offset.
  row.CreateTime = kit::timex::Time::Date(2023, 5, 1, 10, 20, 30, 0, kit::timex::Location::Local());
  ke::SystemVariableSchema back;
  back.FromEntity(&row);
  EXPECT_EQ(ke::EncodeJSON(back),
            R"({"id":"v1","name":"阈值","type":"number","uid":"U1","value":0.00001,)"
            R"("createTime":"2023-05-01T10:20:30+08:00"})");
  // The second ToEntity loses the time, and the catalog id too, since FromEntity built no catalog
  // object from CatalogID alone. Both are restored, so the two encodings compare the remaining
  // columns.
  ke::SystemVariable again = back.ToEntity();
  again.CreateTime = row.CreateTime;
  again.CatalogID = row.CatalogID;
  EXPECT_EQ(ke::EncodeJSON(again), ke::EncodeJSON(row));
}

}  // namespace

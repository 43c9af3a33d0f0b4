/*
 * Exercises the field-table JSON codec on the demo types. Marshal and ToValue write fields in
 * declared order, honouring omitempty and skip. Unmarshal and FromValue fill them back with
 * exact-then-case-insensitive key matching, null handling and range-checked numbers. Other tests
 * check the field path that errors name, map-mode keys and weak conversions, and the field table's
 * names, tags and per-instance walk.
 */
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "kit/json/json.h"

namespace demo {

struct Base {
  std::string ID;
  int64_t CreateTime = 0;
  // Embedded into User through KIT_EMBED, these keys appear first at User's top level, and
  // CreateTime is left out while it is 0.
  KIT_FIELDS(Base, KIT_FIELD(ID, "id"), KIT_FIELD(CreateTime, "createTime", kit::json::omitempty))
};

struct Dept {
  std::string Name;
  KIT_FIELDS(Dept, KIT_FIELD(Name, "name"))
};

enum class Level : int { kLow = 1, kHigh = 2 };

struct User {
  Base B;
  std::string Name;
  std::optional<std::string> Phone;
  std::optional<bool> Enabled;
  std::optional<double> Score;
  std::vector<std::string> Tags;
  std::optional<std::vector<int>> Codes;
  std::map<std::string, nlohmann::json> Extra;
  nlohmann::json Any;
  std::shared_ptr<Dept> Department;
  std::vector<Dept> Depts;
  Level Lvl = Level::kLow;
  uint32_t Count = 0;
  std::string Hidden = "h";
  std::vector<uint8_t> Raw;
  // Codes has no omitempty, so an unset optional writes null. Count's MapKey is the name map-mode
  // decoding uses, and its Tag text is read back key by key. JSON encoding and decoding never
  // touch Hidden, though map mode still fills it.
  KIT_FIELDS(User,
             KIT_EMBED(B),
             KIT_FIELD(Name, "name"),
             KIT_FIELD(Phone, "phone", kit::json::omitempty),
             KIT_FIELD(Enabled, "enabled", kit::json::omitempty),
             KIT_FIELD(Score, "score", kit::json::omitempty),
             KIT_FIELD(Tags, "tags", kit::json::omitempty),
             KIT_FIELD(Codes, "codes"),
             KIT_FIELD(Extra, "extra", kit::json::omitempty),
             KIT_FIELD(Any, "any", kit::json::omitempty),
             KIT_FIELD(Department, "department", kit::json::omitempty),
             KIT_FIELD(Depts, "depts"),
             KIT_FIELD(Lvl, "level"),
             KIT_FIELD(Count, "count", kit::json::omitempty, kit::json::MapKey("cnt"),
                       kit::json::Tag(R"(db:"column:count;not null" comment:"次数")")),
             KIT_FIELD(Hidden, "-", kit::json::skip),
             KIT_FIELD(Raw, "raw", kit::json::omitempty))
};

// A type described from outside.
struct Point {
  double X = 0, Y = 0;
};
// KIT_FIELDS_OF lists the fields of a type from outside its definition.
KIT_FIELDS_OF(Point, KIT_FIELD(X, "x"), KIT_FIELD(Y, "y"))

}  // namespace demo

namespace {

using nlohmann::json;
using namespace kit::json;

TEST(JsonCodec, DeclaredOrderOmitEmptyAndNullVersusEmpty) {
  demo::User u;
  // With default values every omitempty field drops out, the empty Depts vector still writes [],
  // and the enum writes its underlying value 1.
  EXPECT_EQ(Marshal(u), R"({"id":"","name":"","codes":null,"depts":[],"level":1})");
  u.B.ID = "64b7c0e3a1b2c3d4e5f60718";
  u.B.CreateTime = 7;
  u.Name = "张三<&>";
  u.Phone = "";          // present: written although empty
  u.Enabled = false;     // present false
  u.Score = 0;           // present 0
  u.Tags = {"b", "a"};   // lists keep their order
  u.Codes = std::vector<int>{};
  u.Extra = {{"z", 1}, {"a", json::object()}};
  u.Any = json::object();  // empty: left out
  u.Department = std::make_shared<demo::Dept>(demo::Dept{"研发"});
  u.Lvl = demo::Level::kHigh;
  u.Count = 3;
  u.Raw = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(Marshal(u),
            R"({"id":"64b7c0e3a1b2c3d4e5f60718","createTime":7,"name":"张三\u003c\u0026\u003e","phone":"","enabled":false,)"
            R"("score":0,"tags":["b","a"],"codes":[],"extra":{"a":{},"z":1},"department":{"name":"研发"},"depts":[],)"
            R"("level":2,"count":3,"raw":"3q2+7w=="})");
}

TEST(JsonCodec, MapsSortedWhateverTheirOrder) {
  std::unordered_map<std::string, int> um{{"b", 2}, {"a", 1}, {"c", 3}, {"B", 0}};
  // Keys compare by byte value, so upper-case "B" sorts before every lower-case key.
  EXPECT_EQ(Marshal(um), R"({"B":0,"a":1,"b":2,"c":3})");
  std::map<int, std::string> im{{10, "x"}, {9, "y"}};
  EXPECT_EQ(Marshal(im), R"({"10":"x","9":"y"})");  // integer keys sort as texts, as in Go
}

TEST(JsonCodec, ToValueMatchesMarshal) {
  demo::User u;
  u.Name = "n";
  u.Tags = {"t"};
  json v = ToValue(u);
  // The tree is the same as parsing what Marshal writes, down to the null for Codes.
  EXPECT_EQ(v, Parse(R"({"id":"","name":"n","tags":["t"],"codes":null,"depts":[],"level":1})", {true}));
  EXPECT_EQ(ToValue(demo::Point{1.5, 2}), json({{"x", 1.5}, {"y", 2.0}}));
}

TEST(JsonCodec, DecodeExactThenCaseInsensitiveUnknownDropped) {
  demo::User u;
  // The exact "name" wins over "Name", "ID" reaches the embedded B.ID, unknown keys are dropped,
  // and neither "-" nor "Hidden" reaches the skipped field.
  Unmarshal(R"({"ID":"i","Name":"wrong-case","name":"exact","PHONE":"138","unknown":{"deep":[1]},)"
            R"("count":9,"Codes":[1,2],"department":{"NAME":"d"},"depts":[{"name":"x"},{"Name":"y"}],)"
            R"("level":2,"extra":{"k":1},"any":{"n":2},"raw":"3q2+7w==","-":"no","Hidden":"no"})",
            u);
  EXPECT_EQ(u.B.ID, "i");
  EXPECT_EQ(u.Name, "exact");
  EXPECT_EQ(u.Phone, "138");
  EXPECT_EQ(u.Count, 9u);
  EXPECT_EQ(u.Codes, (std::vector<int>{1, 2}));
  ASSERT_TRUE(u.Department);
  EXPECT_EQ(u.Department->Name, "d");
  ASSERT_EQ(u.Depts.size(), 2u);
  EXPECT_EQ(u.Depts[1].Name, "y");
  EXPECT_EQ(u.Lvl, demo::Level::kHigh);
  EXPECT_TRUE(u.Extra["k"].is_number_float());  // untyped values hold doubles
  EXPECT_TRUE(u.Any["n"].is_number_float());
  EXPECT_EQ(u.Raw, (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(u.Hidden, "h");  // a skipped field is never decoded
}

TEST(JsonCodec, NullResetsOptionalsAndLeavesPlainValues) {
  demo::User u;
  u.Name = "keep";
  u.Phone = "x";
  u.Department = std::make_shared<demo::Dept>();
  u.Tags = {"a"};
  u.Count = 4;
  // null resets what can be absent, that is optionals, pointers and vectors, and leaves a plain
  // string or integer as it was.
  Unmarshal(R"({"name":null,"phone":null,"department":null,"tags":null,"count":null})", u);
  EXPECT_EQ(u.Name, "keep");
  EXPECT_FALSE(u.Phone);
  EXPECT_FALSE(u.Department);
  EXPECT_TRUE(u.Tags.empty());
  EXPECT_EQ(u.Count, 4u);
  Unmarshal("null", u);  // a null document changes nothing
  EXPECT_EQ(u.Name, "keep");
}

TEST(JsonCodec, IntegersExactAndChecked) {
  struct Case {
    const char* doc;
    bool ok;
    int64_t value;
  };
  // The first value is one past 2^53, which no double holds exactly, so integers must be decoded
  // without passing through a double.
  const Case cases[] = {
      {"9007199254740993", true, 9007199254740993},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
      {"2.0", true, 2},
      {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    if (c.ok) {
      EXPECT_NO_THROW(Unmarshal(c.doc, v)) << c.doc;
      EXPECT_EQ(v, c.value) << c.doc;
    } else {
      EXPECT_THROW(Unmarshal(c.doc, v), DecodeError) << c.doc;
    }
  }
  uint8_t small = 0;
  // 256 and -1 both fall outside uint8_t's range.
  EXPECT_THROW(Unmarshal("256", small), DecodeError);
  EXPECT_THROW(Unmarshal("-1", small), DecodeError);
  // From an untyped value (all doubles) whole numbers decode into integers.
  int32_t i = 0;
  FromValue(Parse("42"), i);
  EXPECT_EQ(i, 42);
}

// A float member takes what float can hold: a finite number beyond its range is an error, not
// an infinity that cannot be written back. Negative zero keeps its sign through every path.
TEST(JsonCodec, FloatsInRangeAndNegativeZero) {
  struct Case {
    const char* doc;
    bool ok;
    const char* back;  // Marshal of the decoded float
  };
  const Case floats[] = {
      {"3.4028235e38", true, "3.4028235e+38"},
      {"-3.4028235e38", true, "-3.4028235e+38"},
      {"1e39", false, ""},
      {"-1e39", false, ""},
      {"1e308", false, ""},
      {"1e-50", true, "0"},
      {"-0.0", true, "-0"},
      {"-0", true, "-0"},
      {"0", true, "0"},
  };
  // 3.4028235e38, the largest float, is accepted, and 1e-50 underflows to 0. Any finite value
  // beyond the float range is refused by both decoding paths.
  for (const auto& c : floats) {
    float f = 1;
    if (!c.ok) {
      EXPECT_THROW(Unmarshal(c.doc, f), DecodeError) << c.doc;
      EXPECT_THROW(FromValue(Parse(c.doc), f), DecodeError) << c.doc;
      continue;
    }
    ASSERT_NO_THROW(Unmarshal(c.doc, f)) << c.doc;
    EXPECT_EQ(Marshal(f), c.back) << c.doc;
  }
  // An error raised inside an optional vector still names the float32 field that overflowed.
  try {
    std::optional<std::vector<float>> fs;
    Unmarshal("[1, 1e39]", fs);
    ADD_FAILURE() << "no error";
  } catch (const DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("overflows the float32 field"), std::string::npos) << e.what();
  }
  // Each path, whether double, untyped json, Parse with or without kept integers, or a struct
  // member, writes "-0". An integer target turns it into plain 0.
  for (const char* doc : {"-0.0", "-0", "-0e5", "-0.000"}) {
    double d = 1;
    Unmarshal(doc, d);
    EXPECT_TRUE(std::signbit(d)) << doc;
    EXPECT_EQ(Marshal(d), "-0") << doc;
    json any;
    Unmarshal(doc, any);
    EXPECT_EQ(Marshal(any), "-0") << doc;
    EXPECT_EQ(Marshal(Parse(doc)), "-0") << doc;
    EXPECT_EQ(Marshal(Parse(doc, {.keep_integers = true})), "-0") << doc;
    demo::User u;
    Unmarshal(std::string(R"({"score":)") + doc + R"(,"any":[)" + doc + "]}", u);
    EXPECT_EQ(Marshal(u.Score), "-0") << doc;
    EXPECT_EQ(Marshal(u.Any), "[-0]") << doc;
    int64_t i = 7;
    Unmarshal(doc, i);
    EXPECT_EQ(i, 0) << doc;
  }
}

TEST(JsonCodec, TypeMismatchNamesTheFieldPath) {
  demo::User u;
  struct Case {
    const char* doc;
    const char* field;
  };
  const Case cases[] = {
      {R"({"name":1})", "name"},
      {R"({"depts":[{"name":"a"},{"name":[]}]})", "depts[1].name"},
      {R"({"department":{"name":false}})", "department.name"},
      {R"({"tags":"x"})", "tags"},
      {R"({"codes":[1,"2"]})", "codes[1]"},
      {R"({"ID":5})", "id"},
  };
  // Paths use JSON keys, with [index] for list items, as in "depts[1].name". "ID", matched
  // case-insensitively, is reported under the declared key "id". None of these errors carries a
  // position.
  for (const auto& c : cases) {
    try {
      Unmarshal(c.doc, u);
      ADD_FAILURE() << c.doc;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.field(), c.field) << c.doc;
      EXPECT_FALSE(e.has_position());
    }
  }
}

TEST(JsonCodec, MapModeUsesMapKeyOrNameAndConvertsNumbers) {
  demo::User u;
  DecodeOptions o;
  o.match = KeyMatch::kMapKey;
  // Keys match a field's MapKey or name regardless of case, so "CNT" sets Count and "lvl" sets
  // Lvl. Embedded fields are reached at the top level, so "ID" sets B.ID, and 7.9 truncates to 7.
  FromValue(Parse(R"({"name":"n","CNT":7.9,"b":{"id":"x"},"ID":"flat","hidden":"yes","lvl":2})"), u, o);
  EXPECT_EQ(u.Name, "n");
  EXPECT_EQ(u.Count, 7u);  // truncated, as map decoders do
  EXPECT_EQ(u.B.ID, "flat");
  EXPECT_EQ(u.Hidden, "yes");  // map decoding ignores the JSON-only skip
  EXPECT_EQ(u.Lvl, demo::Level::kHigh);

  o.weak = true;
  demo::User w;
  // Weak mode converts across kinds: "0x10" becomes 16 and 12.5 becomes "12.5". "true" and "2.5"
  // are read from text, and a single value becomes a one-element list.
  FromValue(Parse(R"({"cnt":"0x10","Name":12.5,"Enabled":"true","Score":"2.5","Tags":"single"})"), w, o);
  EXPECT_EQ(w.Count, 16u);
  EXPECT_EQ(w.Name, "12.5");
  EXPECT_EQ(w.Enabled, true);
  EXPECT_EQ(w.Score, 2.5);
  EXPECT_EQ(w.Tags, std::vector<std::string>{"single"});
  try {
    // The message names the field but must not repeat the rejected text.
    FromValue(Parse(R"({"cnt":"s3cr3t-value"})"), w, o);
    ADD_FAILURE();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.field(), "cnt");
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
  }
}

TEST(JsonCodec, FieldTableWalk) {
  std::vector<std::string> names, keys;
  // The embedded B is entry 0, so Name is entry 1; name is the member's name and key is its JSON
  // key.
  ForEachField<demo::User>([&](const auto& f) {
    names.emplace_back(f.name);
    keys.emplace_back(f.key);
  });
  ASSERT_EQ(names.size(), FieldCount<demo::User>());
  EXPECT_EQ(names[1], "Name");
  EXPECT_EQ(keys[1], "name");
  std::string column, comment, decode;
  // Tag looks up one key in Count's raw tag text, and decode_name gives the MapKey "cnt".
  ForEachField<demo::User>([&](const auto& f) {
    if (f.name == "Count") {
      column = std::string(f.Tag("db"));
      comment = std::string(f.Tag("comment"));
      decode = std::string(f.decode_name());
    }
  });
  EXPECT_EQ(column, "column:count;not null");
  EXPECT_EQ(comment, "次数");
  EXPECT_EQ(decode, "cnt");
  EXPECT_EQ(RecordName<demo::User>(), "User");

  demo::Point p{1, 2};
  double sum = 0;
  // The instance walk passes each member by reference, so the lambda can both read it and assign
  // to it.
  ForEachField(p, [&](const auto&, auto& v) { sum += v; });
  EXPECT_EQ(sum, 3);
  ForEachField(p, [](const auto&, auto& v) { v = 5; });
  EXPECT_EQ(p.X, 5);
}

TEST(JsonCodec, EncodeErrorsSurface) {
  demo::User u;
  // NaN has no JSON form, so both Marshal and ToValue throw rather than write it.
  u.Score = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(Marshal(u), EncodeError);
  EXPECT_THROW(ToValue(u), EncodeError);
}

}  // namespace

/*
 * Tests the shared entity helpers: the text `toString` gives for JSON and typed values, the JSON
 * encoding and decoding of the small value types, time parsing and formatting, the failure texts
 * from `Step`, `StepEach` and `ThrowNil`, JSON column encoding and decoding, and the handling of
 * secret fields. Expected outputs are exact strings, so key order, escaping and number formatting
 * are all pinned down. Several expectations assume the process's local zone is eight hours ahead
 * of UTC.
 */
#include "kit/entitys/common.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ke = kit::entitys;
using nlohmann::json;

namespace {

TEST(EntitysToString, Table) {
  // Null gives an empty string, as do the array and object cases further down, so no JSON text is
  // produced for those values.
  EXPECT_EQ(ke::toString(json()), "");
  EXPECT_EQ(ke::toString(json(true)), "true");
  EXPECT_EQ(ke::toString(json(false)), "false");
  // Whole-valued doubles lose the fraction and are written in plain digits, never exponent form:
  // 1e21 becomes a 1 followed by 21 zeros, and 1e-7 a fixed decimal.
  EXPECT_EQ(ke::toString(json(1.0)), "1");
  EXPECT_EQ(ke::toString(json(1e21)), "1000000000000000000000");
  EXPECT_EQ(ke::toString(json(0.5)), "0.5");
  EXPECT_EQ(ke::toString(json(1e-7)), "0.0000001");
  EXPECT_EQ(ke::toString(json(int64_t{-12})), "-12");
  // The largest uint64_t must come out exactly; a pass through double would round it up to 2^64.
  EXPECT_EQ(ke::toString(json(uint64_t{18446744073709551615ull})), "18446744073709551615");
  EXPECT_EQ(ke::toString(json("abc")), "abc");
  EXPECT_EQ(ke::toString(json::array({1, 2})), "");
  EXPECT_EQ(ke::toString(json::object({{"a", 1}})), "");
  // Typed values.
  EXPECT_EQ(ke::toString(0.1f), "0.10000000149011612");
  EXPECT_EQ(ke::toString(int8_t{-8}), "-8");
  EXPECT_EQ(ke::toString(uint16_t{65535}), "65535");
  // The most negative int64_t has no positive counterpart, yet it must still print in full.
  EXPECT_EQ(ke::toString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(ke::toString(true), "true");
  EXPECT_EQ(ke::toString(std::string("x")), "x");
  EXPECT_EQ(ke::toString(std::vector<int>{1}), "");
  // Both nullptr itself and a null const char* give an empty string, while a string literal is
  // treated as text.
  EXPECT_EQ(ke::toString(nullptr), "");
  EXPECT_EQ(ke::toString(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(ke::toString("lit"), "lit");
}

TEST(EntitysValueTypes, EmptyValuesWriteEveryKey) {
  // Zero-valued structs still write every key in declaration order: strings as "", bools as false,
  // numbers as 0 and unset optional or JSON members as null; GeneralIDNameInterface encodes as an
  // empty object.
  EXPECT_EQ(ke::EncodeJSON(ke::DataSetting{}),
            R"({"table":{"id":"","title":""},"selectType":"","selectRecord":null,"query":null})");
  EXPECT_EQ(ke::EncodeJSON(ke::GeneralIDNameInterface{}), "{}");
  EXPECT_EQ(ke::EncodeJSON(ke::DataServiceOp{}),
            R"({"create":"","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"",)"
            R"("replace":"","get":"","getMany":"","count":""})");
  EXPECT_EQ(ke::EncodeJSON(ke::PwdExpireConfig{}), R"({"hasPwdExpire":false,"pwdExpire":0})");
  EXPECT_EQ(ke::EncodeJSON(ke::DriverEvent{}),
            R"({"table":"","id":"","eventId":"","time":null,"data":null})");
  EXPECT_EQ(ke::EncodeJSON(ke::ExcelColNameTypeExt{}),
            R"({"name":"","type":"","fieldType":"","required":false,"relateTo":"","dbType":"",)"
            R"("format":"","layout":"","relateName":"","specialObj":"","unique":false,)"
            R"("isForeign":false,"relateField":"","enum1":null,"enum_title1":null})");
}

TEST(EntitysValueTypes, FullValuesRoundTrip) {
  const std::string text =
      R"({"table":{"id":"t1","title":"泵"},"selectType":"some","selectRecord":[{"id":5,"name":"a"},)"
      R"({"id":"x"}],"query":{"a":{"$gt":1},"b":"\u003cx\u003e"}})";
  ke::DataSetting ds;
  ke::DecodeJSON(text, ds);
  EXPECT_EQ(ds.Table.Title, "泵");
  ASSERT_TRUE(ds.SelectRecord);
  ASSERT_EQ(ds.SelectRecord->size(), 2u);
  EXPECT_TRUE((*ds.SelectRecord)[0].ID.is_number_float());  // untyped numbers are doubles
  EXPECT_EQ(ke::EncodeJSON(ds), text);

  const std::string col =
      R"({"name":"温度","type":"number","fieldType":"","required":true,"relateTo":"","dbType":"float",)"
      R"("format":"","layout":"","relateName":"","specialObj":"","unique":true,"isForeign":false,)"
      R"("relateField":"","enum1":["a","b"],"enum_title1":["A","B"]})";
  ke::ExcelColNameTypeExt c;
  // The JSON key "type" fills the DataType member, so JSON names and member names differ.
  ke::DecodeJSON(col, c);
  EXPECT_EQ(c.DataType, "number");
  EXPECT_EQ(ke::EncodeJSON(c), col);
}

TEST(EntitysValueTypes, DecodingIgnoresCaseAndUnknownKeys) {
  ke::DriverEvent e;
  // Keys match members regardless of case (TABLE, Id, eventid), the unknown extra key is skipped
  // without failing, and re-encoding uses the camelCase names.
  ke::DecodeJSON(R"({"TABLE":"t","Id":"r","eventid":"e","Time":1700000000,"extra":1,"DATA":{"v":1}})", e);
  EXPECT_EQ(e.Table, "t");
  EXPECT_EQ(e.ID, "r");
  EXPECT_EQ(e.EventID, "e");
  ASSERT_TRUE(e.UnixTime);
  EXPECT_EQ(*e.UnixTime, 1700000000);
  EXPECT_EQ(ke::EncodeJSON(e), R"({"table":"t","id":"r","eventId":"e","time":1700000000,"data":{"v":1}})");
}

TEST(EntitysDriverEvent, TimeRules) {
  ke::DriverEvent e;
  e.UnixTime = 1000000000000;  // 10^12 counts as seconds
  // Values up to 10^12 are read as seconds and larger ones as milliseconds, so 1000000000001 ms
  // truncates to 1000000000 whole seconds.
  EXPECT_EQ(e.EventTime().Unix(), 1000000000000);
  e.UnixTime = 1000000000001;  // one more counts milliseconds
  EXPECT_EQ(e.EventTime().UnixMilli(), 1000000000001);
  EXPECT_EQ(e.EventTime().Unix(), 1000000000);
  e.UnixTime = 1700000000;
  EXPECT_EQ(e.EventTime().Unix(), 1700000000);
  // The expected text assumes a local zone of UTC+8, since 1700000000 is 2023-11-14T22:13:20Z.
  EXPECT_EQ(e.EventTime().FormatRFC3339(), "2023-11-15T06:13:20+08:00");  // local time

  auto fixed = std::chrono::system_clock::from_time_t(1600000000);
  // With UnixTime unset, EventTime falls back to the clock, which ScopedClock holds at 1600000000
  // for this scope.
  kit::timex::ScopedClock clock(fixed);
  e.UnixTime.reset();
  EXPECT_EQ(e.EventTime().Unix(), 1600000000);
}

TEST(EntitysConventions, TimeTexts) {
  // Text without an offset is read in local time unless a location is passed; formatting drops
  // fractional seconds, and a year-month text fills in day 1 at midnight.
  auto t = ke::ParseTimeText("2023-12-14 10:30:05");
  EXPECT_EQ(ke::FormatTime(t), "2023-12-14T10:30:05+08:00");
  EXPECT_EQ(ke::FormatTime(ke::ParseTimeText("2023-12-14 10:30:05", kit::timex::Location::UTC())),
            "2023-12-14T10:30:05Z");
  EXPECT_EQ(ke::FormatTime(ke::ParseTimeText("2023-12-14T10:30:05.123+08:00")), "2023-12-14T10:30:05+08:00");
  EXPECT_EQ(ke::FormatTime(ke::ParseTimeText("2023-12")), "2023-12-01T00:00:00+08:00");
  // Month 13 is rejected with timex::ParseError rather than rolled into the next year.
  EXPECT_THROW(ke::ParseTimeText("2023-13-01"), kit::timex::ParseError);
  // An empty optional formats as an empty string.
  EXPECT_EQ(ke::FormatTime(std::optional<kit::timex::Time>()), "");
}

TEST(EntitysConventions, FailureTexts) {
  try {
    // Step turns the callback's exception into an EntityError reading "<schema> field <field> err,
    // <cause>" that keeps the original as cause().
    ke::Step("userSchema", "timeoutTimeUse", [] { throw std::runtime_error("bad"); });
    FAIL();
  } catch (const ke::EntityError& e) {
    EXPECT_STREQ(e.what(), "userSchema field timeoutTimeUse err, bad");
    EXPECT_TRUE(e.cause());
  }
  try {
    std::vector<int> v{1, 2, 3};
    // StepEach stops at the first failing element and adds its zero-based index, so the element 2
    // reports index [1].
    ke::StepEach("logSchema", "department", v, [](int x, size_t) {
      if (x == 2) throw std::runtime_error("two");
    });
    FAIL();
  } catch (const ke::EntityError& e) {
    EXPECT_STREQ(e.what(), "logSchema field department index [1] err, two");
  }
  try {
    ke::ThrowNil("user");
  } catch (const ke::EntityError& e) {
    EXPECT_STREQ(e.what(), "user is nil");
  }
}

TEST(EntitysConventions, JsonColumns) {
  std::optional<std::string> col;
  // A null JSON value leaves the column unset, while an empty object is stored as {}.
  ke::EncodeColumn("f", "x", json(), col);
  EXPECT_FALSE(col);
  ke::EncodeColumn("f", "x", json::object(), col);
  EXPECT_EQ(col, "{}");
  ke::EncodeColumn("f", "x", json{{"b", "<&>"}, {"a", 1e21}, {"c", 0.000001}}, col);
  EXPECT_EQ(col, R"({"a":1e+21,"b":"\u003c\u0026\u003e","c":0.000001})");
  ke::OptList<json> list;
  std::optional<std::string> lcol;
  // An absent OptList leaves the column unset, but a present empty list is written as [].
  ke::EncodeColumn("f", "x", list, lcol);
  EXPECT_FALSE(lcol);
  list = std::vector<json>{};
  ke::EncodeColumn("f", "x", list, lcol);
  EXPECT_EQ(lcol, "[]");

  json out;
  // A missing column decodes to null, while an empty string is a decode failure, not null.
  ke::DecodeColumn("rec", "pageSetting", std::nullopt, out);
  EXPECT_TRUE(out.is_null());
  EXPECT_THROW(ke::DecodeColumn("rec", "pageSetting", std::string(""), out), ke::EntityError);
  try {
    // Shape::kObject rejects valid JSON that is an array, and the failure text begins with the
    // record and field names.
    ke::DecodeColumn("rec", "pageSetting", std::string("[1]"), out, ke::Shape::kObject);
    FAIL();
  } catch (const ke::EntityError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("rec field pageSetting err, ", 0), 0u) << e.what();
  }
  ke::DecodeColumn("rec", "x", std::string(R"({"n":1})"), out, ke::Shape::kObject);
  // Numbers read from columns come back as doubles.
  EXPECT_TRUE(out["n"].is_number_float());
}

// Mixes SecretText fields with and without omitempty, plus an optional list, to show how secrets
// are read and written.
struct Probe {
  std::string id;
  ke::SecretText password;
  ke::SecretText again;
  ke::OptList<std::string> tags;
  KIT_FIELDS(Probe, KIT_FIELD(id, "id"), KIT_FIELD(password, "password", kit::json::omitempty),
             KIT_FIELD(again, "again"), KIT_FIELD(tags, "tags", kit::json::omitempty))
};

TEST(EntitysConventions, SecretsAreReadButNeverWritten) {
  Probe p;
  // Decoding fills secrets like ordinary strings, matching the upper-case AGAIN key too.
  ke::DecodeJSON(R"({"id":"1","password":"s3cret","AGAIN":"s3cret","tags":[]})", p);
  EXPECT_EQ(p.password.value(), "s3cret");
  EXPECT_EQ(p.again, "s3cret");
  ASSERT_TRUE(p.tags.has_value());
  // Encoding drops the secret's value: with omitempty the password key vanishes, without it again
  // is written as "", and the present but empty tags list is omitted.
  EXPECT_EQ(ke::EncodeJSON(p), R"({"id":"1","again":""})");
  // Marshal of ToValue sorts keys, so again comes before id there.
  EXPECT_EQ(kit::json::Marshal(kit::json::ToValue(p)), R"({"again":"","id":"1"})");
  std::string printed = kit::gofmt::Sprintf("%+v", p);
  // Go-style %+v printing must not reveal the secret text either.
  EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
}

}  // namespace

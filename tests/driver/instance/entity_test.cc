// The driver's record tables and the conversions between their rows and API forms.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "driver/entity/driver_event.h"
#include "driver/entity/driver_instance.h"
#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "driver/entity/driver_instruct_relation.h"
#include "driver/operation/failure.h"
#include "kit/errors/errors.h"
#include "kit/json/json.h"

namespace drvsvc::entity {
namespace {

using nlohmann::json;
namespace ke = kit::entitys;

using drvsvc::testsupport::Failure;

// Each form failure here is a 400. The helper checks the code, the field named, and the message
// text all at once.
void ExpectError(const kit::errors::ResponseError& e, int64_t code, const std::string& field,
                 const std::string& message) {
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), code);
  EXPECT_EQ(e.Field(), field);
  EXPECT_EQ(e.Message(), message);
}

// Decodes JSON text into a default-constructed value of T through the project's JSON layer, as a
// request body would be.
template <class T>
T Decode(const std::string& text) {
  T v;
  kit::json::Unmarshal(text, v);
  return v;
}

// Builds a whole-second time in the process's local zone. The expected "+08:00" strings throughout
// assume that zone.
kit::timex::Time Local(int y, int mo, int d, int h, int mi, int s) {
  return kit::timex::Time::Date(y, mo, d, h, mi, s, 0, kit::timex::Location::Local());
}

// ---- column tables -------------------------------------------------------------------------

TEST(DriverTables, ColumnTablesMatchTheRows) {
  // CheckTable reports problems as a list. An empty list is expected for every one of the five row
  // types.
  EXPECT_EQ(ke::CheckTable<DriverEvent>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<DriverInstance>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<DriverInstruct>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<DriverInstructRelation>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<DriverInstructLog>(), std::vector<std::string>{});
  EXPECT_EQ(DriverEvent::TableName(), "driver_event");
  EXPECT_EQ(DriverInstance::TableName(), "driver_instance");
  EXPECT_EQ(DriverInstruct::TableName(), "driver_instruct");
  // The relations table is the one whose name is plural, and the test pins that name.
  EXPECT_EQ(DriverInstructRelation::TableName(), "driver_instruct_relations");
  EXPECT_EQ(DriverInstructLog::TableName(), "driver_instruct_log");
}

TEST(DriverTables, KeysWidthsAndNullability) {
  // Every table except the instance table has a 30-wide id. That id is primary key, not null, and
  // uniquely indexed.
  for (const ke::TableDef* def : {&DriverEvent::Columns(), &DriverInstruct::Columns(),
                                  &DriverInstructRelation::Columns(), &DriverInstructLog::Columns()}) {
    const ke::Column* id = def->FindColumn("id");
    ASSERT_NE(id, nullptr) << def->table;
    EXPECT_EQ(id->size, 30) << def->table;
    EXPECT_TRUE(id->primary_key() && id->not_null() && id->unique_index()) << def->table;
  }
  const ke::TableDef& inst = DriverInstance::Columns();
  // The instance table's id has size 0, unlike the four tables above, while its name column
  // carries a unique index.
  EXPECT_EQ(inst.FindColumn("id")->size, 0);
  EXPECT_TRUE(inst.FindColumn("name")->unique_index());
  EXPECT_EQ(inst.FindColumn("userId")->size, 24);
  EXPECT_TRUE(inst.FindColumn("distributed")->not_null());
  EXPECT_FALSE(inst.FindColumn("autoReload")->not_null());
  EXPECT_TRUE(inst.FindColumn("createTime")->auto_create_time());
  // The three run modes listed here, one, cluster and node, are the ones the relay tests store.
  EXPECT_EQ(inst.FindColumn("runMode")->comment, "运行模式(one:单实例,cluster:集群,node:集群节点)");
  EXPECT_FALSE(DriverEvent::Columns().FindColumn("data")->not_null());
  // The instruction time must be present but is not filled in on creation. The form has to supply
  // it.
  EXPECT_TRUE(DriverInstruct::Columns().FindColumn("time")->not_null());
  EXPECT_FALSE(DriverInstruct::Columns().FindColumn("time")->auto_create_time());
}

// PostgreSQL and SQLite keep index names per schema or file: the time and serial-number indexes
// of two tables must not share a name, or the second table silently gets none.
TEST(DriverTables, IndexNamesAreDistinctAcrossTables) {
  std::set<std::string> names;
  std::vector<std::pair<std::string, std::string>> seen;  // index, column
  for (const ke::TableDef* def : {&DriverEvent::Columns(), &DriverInstance::Columns(), &DriverInstruct::Columns(),
                                  &DriverInstructRelation::Columns(), &DriverInstructLog::Columns()})
    for (const ke::Index& ix : def->indexes) {
      // insert returns false in .second for a name already seen, so a repeated index name fails
      // here with that name.
      EXPECT_TRUE(names.insert(std::string(ix.name)).second) << ix.name;
      seen.emplace_back(ix.name, ix.Columns()[0].column);
    }
  // Only the instruction, relation and log tables declare indexes, and the log table declares two.
  // The order follows the table loop above, so the comparison below also checks order.
  std::vector<std::pair<std::string, std::string>> want{
      {"driver_instruct_idx_time", "time"},
      {"driver_instruct_relations_idx_serialno", "serialNo"},
      {"driver_instruct_log_idx_serialno", "serialNo"},
      {"driver_instruct_log_idx_time", "time"},
  };
  EXPECT_EQ(seen, want);
}

// ---- events --------------------------------------------------------------------------------

// Event data arrives as JSON (every number a double) and is kept as text with its kind.
TEST(DriverEventData, StoredAsTextWithItsKindAndReadBack) {
  struct Case {
    std::string data;  // the form's "data" as JSON; empty: no key
    std::optional<std::string> stored;
    std::optional<std::string> type;
    std::string readBack;  // the form's data after the round trip, as JSON; empty: absent
  };
  // Numbers parsed from JSON are kept as float64 with six decimals: 25 is stored as "25.000000",
  // and 1e-7 as "0.000000", so it reads back as 0. Objects are stored with sorted keys and with <
  // and > escaped. An empty string, null, or no key at all leave both Data and DataType unset.
  const Case cases[] = {
      {"true", "true", "bool", "true"},
      {"false", "false", "bool", "false"},
      {R"("")", std::nullopt, std::nullopt, ""},
      {R"("hot")", "hot", "string", R"("hot")"},
      {"25", "25.000000", "float64", "25"},
      {"25.5", "25.500000", "float64", "25.5"},
      {"1e-7", "0.000000", "float64", "0"},
      {"-3.25e3", "-3250.000000", "float64", "-3250"},
      {R"([1,"a",null])", R"([1,"a",null])", "array", R"([1,"a",null])"},
      {R"({"b":1,"a":"<x>"})", R"({"a":"\u003cx\u003e","b":1})", "object", R"({"a":"\u003cx\u003e","b":1})"},
      {"[]", "[]", "array", "[]"},
      {"{}", "{}", "object", "{}"},
      {"null", std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::string text = R"({"id":"e1","event":"overheat","time":"2024-05-01 08:30:00")";
    // The data key is added only when the case gives one. An empty data then tests the form with
    // no key at all.
    if (!c.data.empty()) text += R"(,"data":)" + c.data;
    DriverEvent row = Decode<DriverEventSchema>(text + "}").ToEntity();
    EXPECT_EQ(row.Data, c.stored);
    EXPECT_EQ(row.DataType, c.type);
    DriverEventSchema back;
    back.FromEntity(&row);
    // An empty readBack means the stored row must give no data back, not a JSON null.
    if (c.readBack.empty())
      EXPECT_FALSE(back.data.has_value());
    else
      EXPECT_EQ(kit::json::Marshal(back.data), c.readBack);
  }
  // Numbers built in code keep their integer kind.
  DriverEventSchema s;
  // Compare the parsed 25 above, which is stored as float64 "25.000000"; this value is stored as
  // "7" with type int.
  s.data = json(7);
  EXPECT_EQ(s.ToEntity().Data, "7");
  EXPECT_EQ(s.ToEntity().DataType, "int");
}

TEST(DriverEventData, ReadBackByStoredType) {
  struct Case {
    std::string type, text;
    std::string want;  // JSON of the form's data, or empty when it fails
    int64_t code = 0;
    std::string cause;  // the failure's text
  };
  // The int case parses the full 64-bit range down to its minimum, and a value past it fails as
  // out of range. bool accepts "T" and "False". A float64 that underflows, 1e-400, reads as 0
  // without error, while 1e400 fails. Array and object types require text of that JSON shape. The
  // unknown type "number" fails with a code of its own.
  const Case cases[] = {
      {"int", "42", "42", 0, ""},
      {"int", "-9223372036854775808", "-9223372036854775808", 0, ""},
      {"int", "4.5", "", 130020010, R"(strconv.Atoi: parsing "4.5": invalid syntax)"},
      {"int", "99999999999999999999", "", 130020010, R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"bool", "T", "true", 0, ""},
      {"bool", "False", "false", 0, ""},
      {"bool", "yes", "", 130020010, R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"float64", "0.100000", "0.1", 0, ""},
      {"float64", "abc", "", 130020010, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"float64", "1e400", "", 130020010, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"float64", "1e-400", "0", 0, ""},
      {"string", "", R"("")", 0, ""},
      {"array", "[true]", "[true]", 0, ""},
      {"array", "{}", "", 130020010, ""},
      {"object", "[1]", "", 130020010, ""},
      {"object", "not json", "", 130020010, ""},
      {"number", "1", "", 130020012, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.text);
    DriverEvent row;
    row.ID = "e1";
    row.DataType = c.type;
    row.Data = c.text;
    DriverEventSchema s;
    // A zero code marks a case that must read back. Every other case must raise.
    if (c.code == 0) {
      s.FromEntity(&row);
      ASSERT_TRUE(s.data.has_value());
      EXPECT_EQ(kit::json::Marshal(*s.data), c.want);
      continue;
    }
    // Every read failure names the field tableData with an empty message, whatever the stored
    // type.
    auto e = Failure([&] { s.FromEntity(&row); });
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Field(), "tableData");
    EXPECT_EQ(e.Message(), "");
    // Parse failures carry their cause. The unknown-type failure is not checked for one.
    if (c.code == 130020010) {
      EXPECT_TRUE(e.Cause() != nullptr);
    }
    if (!c.cause.empty()) {
      EXPECT_EQ(e.Error(), c.cause);
    }
  }
  // float32 reads back as the 32-bit value nearest to the text, not the text's own value.
  DriverEvent row;
  // "0.100000" read as float32 becomes 0.1f, which when widened to double differs from 0.1.
  row.DataType = "float32";
  row.Data = "0.100000";
  DriverEventSchema s;
  s.FromEntity(&row);
  EXPECT_EQ(s.data->get<double>(), static_cast<double>(0.1f));
  EXPECT_NE(s.data->get<double>(), 0.1);
  // Data without its type, or a type without data, is not read.
  row.DataType.reset();
  EXPECT_FALSE(DriverEventSchema{}.FromEntity(&row).data.has_value());
}

TEST(DriverEventForm, RecordAndTableReferences) {
  // A tableData reference must carry a string id. Both a numeric id and a missing id fail with
  // 130020011.
  ExpectError(Failure([] { Decode<DriverEventSchema>(R"({"tableData":{"id":12}})").ToEntity(); }), 130020011,
              "tableData", "参数中id不存在或非字符串格式");
  ExpectError(Failure([] { Decode<DriverEventSchema>(R"({"tableData":{}})").ToEntity(); }), 130020011,
              "tableData", "参数中id不存在或非字符串格式");
  // An empty string id is accepted. A table reference without any id is stored as "" rather than
  // refused.
  DriverEvent empty = Decode<DriverEventSchema>(R"({"tableData":{"id":""},"table":{}})").ToEntity();
  EXPECT_EQ(empty.TableData, "");
  EXPECT_EQ(empty.Table, "");

  // References are cut down to their ids: the title and name are not stored, so the form read back
  // holds only ids. The +08:00 offset equals the local 08:30.
  DriverEvent row = Decode<DriverEventSchema>(
                        R"({"id":"e1","event":"ev","table":{"id":"t1","title":"泵"},"tableData":{"id":"r1","name":"x"},)"
                        R"("time":"2024-05-01T08:30:00+08:00","data":1})")
                        .ToEntity();
  EXPECT_EQ(row.Table, "t1");
  EXPECT_EQ(row.TableData, "r1");
  EXPECT_TRUE(row.Time.Equal(Local(2024, 5, 1, 8, 30, 0)));
  DriverEventSchema back;
  back.FromEntity(&row);
  // The marshalled form puts data before time whatever the input order. Absent fields are left
  // out.
  EXPECT_EQ(kit::json::Marshal(back),
            R"({"id":"e1","event":"ev","table":{"id":"t1"},"tableData":{"id":"r1"},"data":1,)"
            R"("time":"2024-05-01T08:30:00+08:00"})");

  // An unreadable time fails with the field "time", and the error text contains the input.
  auto bad = Failure([] { Decode<DriverEventSchema>(R"({"time":"yesterday"})").ToEntity(); });
  EXPECT_EQ(bad.Code(), 130020010);
  EXPECT_EQ(bad.Field(), "time");
  EXPECT_EQ(bad.Message(), "");
  EXPECT_NE(bad.Error().find("yesterday"), std::string::npos) << bad.Error();

  // A null row fails with a code of its own and no field.
  ExpectError(Failure([] { DriverEventSchema{}.FromEntity(nullptr); }), 130020008, "", "数据为空");
}

// ---- instances -----------------------------------------------------------------------------

TEST(DriverInstanceForm, ToRowAndBack) {
  auto form = Decode<DriverInstanceSchema>(
      R"({"id":"i1","name":"泵站","groupId":"g1","driverType":"modbus","runMode":"one","distributed":"average",)"
      R"("state":"running","version":"v1","url":"http://x","user":{"id":"u1","name":"n"},)"
      R"("device":{"port":502},"template":{},"autoReload":{"enable":true,"cronExpression":"0 * * * * *"},)"
      R"("createTime":"2024-05-01 08:30:00"})");
  // The user reference is stored as its id, and the object settings are stored as JSON text.
  // autoReload has its keys sorted.
  DriverInstance row = form.ToEntity();
  EXPECT_EQ(row.UserID, "u1");
  EXPECT_EQ(row.Distributed, "average");
  // The form has no disable key, yet the row holds false rather than leaving the flag unset.
  EXPECT_EQ(row.Disable, false);  // set, not null
  EXPECT_EQ(row.IsDriverTemplate, false);
  EXPECT_EQ(row.Device, R"({"port":502})");
  EXPECT_EQ(row.Template, "{}");
  EXPECT_EQ(row.AutoReload, R"({"cronExpression":"0 * * * * *","enable":true})");
  EXPECT_TRUE(row.CreateTime.Equal(Local(2024, 5, 1, 8, 30, 0)));

  DriverInstanceSchema back;
  back.FromEntity(&row);
  ASSERT_TRUE(back.user);
  EXPECT_EQ(back.user->id, "u1");
  // The user is checked by id and then removed, so the form comparison below leaves out the
  // platform's own user keys.
  back.user.reset();  // the platform's user form has keys of its own
  // The read-back form has no state, version, url or template keys. The time comes back in RFC
  // 3339.
  EXPECT_EQ(kit::json::Marshal(back),
            R"({"id":"i1","name":"泵站","groupId":"g1","driverType":"modbus","runMode":"one",)"
            R"("distributed":"average","device":{"port":502},)"
            R"("autoReload":{"cronExpression":"0 * * * * *","enable":true},"createTime":"2024-05-01T08:30:00+08:00"})");

  // A bare form: no distribution (null), no settings, flags false.
  DriverInstance bare = DriverInstanceSchema{}.ToEntity();
  // From a bare form, Distributed, UserID and Device stay unset, but AutoReload becomes an empty
  // string, not unset.
  EXPECT_FALSE(bare.Distributed.has_value());
  EXPECT_FALSE(bare.UserID.has_value());
  EXPECT_FALSE(bare.Device.has_value());
  EXPECT_EQ(bare.AutoReload, "");
  EXPECT_EQ(bare.Disable, false);
  // That bare row still reads back without error, to an empty JSON object.
  EXPECT_EQ(kit::json::Marshal(DriverInstanceSchema{}.FromEntity(&bare)), "{}");
}

TEST(DriverInstanceForm, Failures) {
  struct Case {
    std::string field;
    DriverInstance row;
  };
  // rowWith builds a default row with just one field changed by the given setter.
  auto rowWith = [](auto set) {
    DriverInstance r;
    set(r);
    return r;
  };
  // Reading a row back fails for a device that is an array, a template that is an empty string,
  // and an autoReload that is cut-off JSON. Each failure has code 130030018, names the bad field,
  // and carries a cause.
  const Case cases[] = {
      {"device", rowWith([](DriverInstance& r) { r.Device = "[1]"; })},
      {"template", rowWith([](DriverInstance& r) { r.Template = ""; })},
      {"autoReload", rowWith([](DriverInstance& r) { r.AutoReload = "{"; })},
  };
  for (const Case& c : cases) {
    auto e = Failure([&] { DriverInstanceSchema{}.FromEntity(&c.row); });
    EXPECT_EQ(e.Code(), 130030018) << c.field;
    EXPECT_EQ(e.Field(), c.field);
    EXPECT_TRUE(e.Cause() != nullptr);
  }
  // Month 13 fails with the field createTime, and the error text must mention the month being out
  // of range.
  auto e = Failure([] { Decode<DriverInstanceSchema>(R"({"createTime":"2024-13-01"})").ToEntity(); });
  EXPECT_EQ(e.Code(), 130030018);
  EXPECT_EQ(e.Field(), "createTime");
  // A setting that is no object would be stored and fail every read: refused on the way in.
  for (const char* form : {R"({"device":[1]})", R"({"device":"x"})", R"({"template":5})", R"({"template":false})",
                           R"({"autoReload":[]})", R"({"autoReload":"on"})"}) {
    // The field named is the form's only key. This is read from the form's JSON itself, so each
    // entry must keep to a single key.
    auto bad = Failure([&] { Decode<DriverInstanceSchema>(form).ToEntity(); });
    EXPECT_EQ(bad.Code(), 130030018) << form;
    EXPECT_EQ(bad.StatusCode(), 400) << form;
    EXPECT_EQ(bad.Field(), json::parse(form).begin().key()) << form;
  }
  // A null device, or empty objects for template and autoReload, are valid on the way in.
  for (const char* form : {R"({"device":null,"template":{},"autoReload":{}})"})
    EXPECT_NO_THROW(Decode<DriverInstanceSchema>(form).ToEntity()) << form;
  EXPECT_NE(e.Error().find("month out of range"), std::string::npos) << e.Error();
}

// ---- instruction records -------------------------------------------------------------------

TEST(DriverInstructForm, TableDataListPresenceMatters) {
  struct Case {
    std::string tableData;  // JSON, empty: no key
    std::optional<std::string> stored;
  };
  // An absent or null tableData leaves the row's column unset, while an empty list is stored as
  // "[]". A list of references is stored as their ids in the given order, dropping any other keys.
  const Case cases[] = {
      {"", std::nullopt},
      {"null", std::nullopt},
      {"[]", "[]"},
      {R"([{"id":"b"},{"id":"a","name":"x"}])", R"(["b","a"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tableData);
    std::string text = R"({"id":"c1","time":"2024-05-01 08:30:00")";
    if (!c.tableData.empty()) text += R"(,"tableData":)" + c.tableData;
    DriverInstruct row = Decode<DriverInstructSchema>(text + "}").ToEntity();
    EXPECT_EQ(row.TableData, c.stored);
    DriverInstructSchema back;
    back.FromEntity(&row);
    std::string out = kit::json::Marshal(back);
    // A stored "[]" is not written back at all. A non-empty list comes back as id-only objects, in
    // stored order.
    if (c.stored && *c.stored != "[]")
      EXPECT_NE(out.find(R"("tableData":[{"id":"b"},{"id":"a"}])"), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("tableData"), std::string::npos) << out;
  }
  // Each list item must be an object with a string id. A numeric id, a missing id, or a bare
  // string each fail with 130040011.
  for (const char* bad : {R"([{"id":5}])", R"([{"name":"x"}])", R"([{"id":"a"},"b"])"})
    ExpectError(Failure([&] { Decode<DriverInstructSchema>(std::string(R"({"tableData":)") + bad + "}").ToEntity(); }),
                130040011, "tableData", "字段不存在或非字符串格式");
}

TEST(DriverInstructForm, CommandAndTagKeptWhole) {
  auto form = Decode<DriverInstructSchema>(
      R"({"user":{"id":"u1"},"table":{"id":"t1"},"time":"2024-05-01 08:30:00",)"
      R"("command":{"table":"t1","tableData":"r1","name":"start","retry":2,"params":{"speed":10}},)"
      R"("tag":{"table":"t1","tableData":"r1","id":"tag1","params":[1,2]}})");
  DriverInstruct row = form.ToEntity();
  EXPECT_EQ(row.User, "u1");
  EXPECT_EQ(row.Table, "t1");
  // The command is stored in a fixed shape: every field in its declared order, with empty strings
  // and nulls where the form gave none. The tag keeps only the keys it was given.
  EXPECT_EQ(row.Command,
            R"({"table":"t1","tableData":"r1","name":"start","tableId":"","tableDataId":"","type":"","retry":2,)"
            R"("params":{"speed":10},"paramsScript":"","signatures":null,"authorizers":null})");
  EXPECT_EQ(row.Tag, R"({"table":"t1","tableData":"r1","id":"tag1","params":[1,2]})");
  DriverInstructSchema back;
  back.FromEntity(&row);
  ASSERT_TRUE(back.command.has_value());
  // Both command and tag read back equal to the parsed form, despite the extra defaulted command
  // fields.
  EXPECT_EQ(*back.command, *form.command);
  EXPECT_EQ(*back.tag, *form.tag);

  // A row without table still writes the key table, as null.
  DriverInstruct bare;
  bare.ID = "c2";
  // Of the unset fields, only table is written out, as null; the others are left out.
  EXPECT_EQ(kit::json::Marshal(DriverInstructSchema{}.FromEntity(&bare)), R"({"id":"c2","table":null})");

  // The bad rows are cut-off command JSON, a tag whose id is a number, and a tableData list of
  // numbers. Each fails with 130040010 and names its field.
  for (const char* field : {"command", "tag", "tableData"}) {
    DriverInstruct r;
    if (std::string(field) == "command") r.Command = "[";
    if (std::string(field) == "tag") r.Tag = R"({"id":1})";
    if (std::string(field) == "tableData") r.TableData = "[1]";
    auto e = Failure([&] { DriverInstructSchema{}.FromEntity(&r); });
    EXPECT_EQ(e.Code(), 130040010) << field;
    EXPECT_EQ(e.Field(), field);
  }
  auto t = Failure([] { Decode<DriverInstructSchema>(R"({"time":"soon"})").ToEntity(); });
  EXPECT_EQ(t.Code(), 130040010);
  EXPECT_EQ(t.Field(), "time");
  // A null row fails with 130040012 and no field.
  ExpectError(Failure([] { DriverInstructSchema{}.FromEntity(nullptr); }), 130040012, "", "数据为空");
}

// ---- status reports and times --------------------------------------------------------------

TEST(DriverInstructLogForm, NeverFails) {
  // "no date" cannot be parsed, yet ToEntity raises nothing and leaves the time at zero.
  DriverInstructLogSchema form{"l1", "驱动", "sn", "成功", "", "no date"};
  DriverInstructLog row = form.ToEntity();
  EXPECT_TRUE(row.Time.IsZero());
  EXPECT_EQ(row.Status, "成功");
  DriverInstructLogSchema kept{"x", "", "", "", "", ""};
  // A null row leaves the form as it was rather than clearing it or raising.
  EXPECT_EQ(kept.FromEntity(nullptr), (DriverInstructLogSchema{"x", "", "", "", "", ""}));
  row.Time = Local(2024, 5, 1, 8, 30, 0);
  // The form's empty fifth field is left out of the output, as is every empty field here.
  EXPECT_EQ(kit::json::Marshal(DriverInstructLogSchema{}.FromEntity(&row)),
            R"({"id":"l1","type":"驱动","serialNo":"sn","status":"成功","time":"2024-05-01T08:30:00+08:00"})");
}

// Form times are read in local time whatever their layout; rows give RFC 3339 with the zone
// offset, whole seconds.
TEST(DriverRecordTimes, RoundTrip) {
  struct Case {
    std::string in, out;
  };
  // Times with or without a T, and with or without a zone, all come back as local RFC 3339. The
  // .789 fraction is dropped, and a date alone becomes local midnight.
  const Case cases[] = {
      {"2024-05-01 08:30:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T08:30:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T08:30:00.789+08:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01", "2024-05-01T00:00:00+08:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    DriverInstructLogSchema log;
    log.time = c.in;
    // The same input goes through both the log form and the instruction form, and both must give
    // the same output.
    DriverInstructLog row = log.ToEntity();
    EXPECT_EQ(DriverInstructLogSchema{}.FromEntity(&row).time, c.out);
    DriverInstructSchema ins;
    ins.time = c.in;
    DriverInstruct irow = ins.ToEntity();
    EXPECT_EQ(DriverInstructSchema{}.FromEntity(&irow).time, c.out);
  }
  // A UTC row time keeps its own zone.
  DriverEvent row;
  // A row time in UTC is written with "Z", not converted to the local offset.
  row.Time = kit::timex::Time::Date(2024, 5, 1, 0, 30, 0, 0, kit::timex::Location::UTC());
  EXPECT_EQ(DriverEventSchema{}.FromEntity(&row).time, "2024-05-01T00:30:00Z");
}

}  // namespace
}  // namespace drvsvc::entity

// The record operations on SQLite, PostgreSQL and MariaDB: the first write of a fresh project,
// not-found forms, counts and paging, kinds of write, refused updates and deletes, self-repair,
// transactions, writes across tables (alone and concurrent), concurrent first writes and long
// "$in" lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "kit/contextx/context.h"
#include "kit/errors/errors.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"

namespace gormdb {
namespace {

using driver::Dialect;
using driver::Value;
using kit::contextx::Context;
using kit::entitys::Column;
using kit::entitys::TableDef;
using nlohmann::json;
namespace CT = kit::entitys;

// ---- record types of the tests -------------------------------------------------------------------

constexpr Column kNoteColumns[] = {
    {"ID", "id", CT::ColumnType::kText, 40, CT::kKeyColumn, "标识"},
    {"Name", "name", CT::ColumnType::kText, 0, CT::kNotNull | CT::kIndex, "名称"},
    {"Group", "group", CT::ColumnType::kText, 0, CT::kNullable, {}},
    {"Count", "count", CT::ColumnType::kInt, 0, CT::kNullable, {}},
    {"Flag", "flag", CT::ColumnType::kBool, 0, CT::kNullable, {}},
    {"Data", "data", CT::ColumnType::kText, 0, CT::kNullable, {}},
    {"CreateTime", "createTime", CT::ColumnType::kTime, 0, CT::kCreateTimeColumn, {}},
    {"ModifyTime", "modifyTime", CT::ColumnType::kTime, 0, CT::kModifyTimeColumn, {}},
};

// Record type of the "note" table: each KIT_FIELD binds a member to the column of the same JSON
// name in kNoteColumns, and the optional members let a read tell a stored null from a stored value
// such as false or 0.
struct Note {
  std::string ID;
  std::string Name;
  std::optional<std::string> Group;
  std::optional<std::int64_t> Count;
  std::optional<bool> Flag;
  std::optional<std::string> Data;
  // Not optional: Save fills it in on insertion, which the first test checks by expecting it to be
  // non-zero after the call.
  kit::timex::Time CreateTime;
  std::optional<kit::timex::Time> ModifyTime;
  KIT_FIELDS(Note, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Group, "group"),
             KIT_FIELD(Count, "count"), KIT_FIELD(Flag, "flag"), KIT_FIELD(Data, "data"),
             KIT_FIELD(CreateTime, "createTime"), KIT_FIELD(ModifyTime, "modifyTime"))
  static constexpr std::string_view TableName() { return "note"; }
  // The TableDef is a function-local static, so it is built once on the first call and then shared
  // by every caller, including the concurrent threads of later tests.
  static const TableDef& Columns() {
    static const TableDef t{"note", kNoteColumns, {}};
    return t;
  }
};

// The same table after the record type gained a field.
constexpr Column kNote2Columns[] = {
    kNoteColumns[0], kNoteColumns[1], kNoteColumns[2], kNoteColumns[3], kNoteColumns[4],
    kNoteColumns[5], kNoteColumns[6], kNoteColumns[7],
    {"Extra", "extra", CT::ColumnType::kText, 0, CT::kNullable, {}},
};

// The same "note" table seen through a type with one more field; saving or filtering through it
// makes the store add the "extra" column to a table created from Note.
struct Note2 {
  std::string ID;
  std::string Name;
  std::optional<std::string> Group;
  std::optional<std::int64_t> Count;
  std::optional<bool> Flag;
  std::optional<std::string> Data;
  kit::timex::Time CreateTime;
  std::optional<kit::timex::Time> ModifyTime;
  std::optional<std::string> Extra;
  KIT_FIELDS(Note2, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Group, "group"),
             KIT_FIELD(Count, "count"), KIT_FIELD(Flag, "flag"), KIT_FIELD(Data, "data"),
             KIT_FIELD(CreateTime, "createTime"), KIT_FIELD(ModifyTime, "modifyTime"),
             KIT_FIELD(Extra, "extra"))
  static const TableDef& Columns() {
    // Names "note" as Note's definition does, so both types address one physical table; only the
    // column list, with "extra" appended last, differs.
    static const TableDef t{"note", kNote2Columns, {}};
    return t;
  }
};

// A second table for writes that span tables.
constexpr Column kTagColumns[] = {
    {"ID", "id", CT::ColumnType::kText, 40, CT::kKeyColumn, {}},
    {"NoteID", "noteId", CT::ColumnType::kText, 0, CT::kNullable | CT::kIndex, {}},
};

// Second table for SaveAll: noteId holds a note id by value, and the Beside lookups search this
// column.
struct Tag {
  std::string ID;
  std::string NoteID;
  KIT_FIELDS(Tag, KIT_FIELD(ID, "id"), KIT_FIELD(NoteID, "noteId"))
  static constexpr std::string_view TableName() { return "tag"; }
  static const TableDef& Columns() {
    static const TableDef t{"tag", kTagColumns, {}};
    return t;
  }
};

// Sets only id, name, group and count; Flag, Data and both times stay empty or zero, so a partial
// update built from it skips them.
Note MakeNote(std::string id, std::string name, std::optional<std::string> group = std::nullopt,
              std::optional<std::int64_t> count = std::nullopt) {
  Note n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Group = std::move(group);
  n.Count = count;
  return n;
}

// A query built step by step.
struct Q {
  // Accumulated options; each setter below replaces its field, except sort, which adds one key per
  // call.
  QueryOption o;
  Q& filter(const json& f) {
    o.Filter = f.get<Map>();
    return *this;
  }
  Q& limit(std::int64_t n) {
    o.Limit = n;
    return *this;
  }
  Q& skip(std::int64_t n) {
    o.Skip = n;
    return *this;
  }
  Q& count() {
    o.WithCount = true;
    return *this;
  }
  Q& countOnly() {
    o.WithoutBody = true;
    return *this;
  }
  Q& group(const json& g) {
    o.GroupBy = g.get<Map>();
    return *this;
  }
  Q& fields(const json& f) {
    o.GroupFields = f.get<Map>();
    return *this;
  }
  // Adds a key to the sort map, so repeating a key overwrites its direction rather than adding a
  // second sort step.
  Q& sort(const std::string& k, std::int64_t dir) {
    o.Sort[k] = dir;
    return *this;
  }
  // The implicit conversion lets a Q chain stand wherever a QueryOption is expected, as in the
  // case tables and client calls; each conversion returns a copy of o.
  operator QueryOption() const { return o; }  // NOLINT
};

// Table name used by most tests; "note_b", "tag", "missing_table" and "no_such_table" appear in
// single tests.
constexpr const char* kTable = "note";

// Each TEST_P below runs once for every dialect listed in INSTANTIATE_TEST_SUITE_P at the end,
// against a store opened fresh in SetUp.
class RecordsTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // Opens a store for the dialect with its files under dir_ and its log into lines_, casts it to
  // the concrete gormdb to reach executor, Table and the raw-condition methods, and drops the
  // project first so rows from an earlier run cannot leak in.
  void SetUp() override {
    opened_ = NewDB(testing::StoreSettings(GetParam(), dir_), lines_.Writer());
    store_ = std::dynamic_pointer_cast<gormdb>(opened_.client);
    // An assertion failure here aborts the test with store_ null, which is why TearDown checks it
    // before dropping.
    ASSERT_TRUE(store_);
    project_ = Project();
    store_->DropDB(project_);
  }
  // The project is dropped through store_ before the cleanup handed back by NewDB runs.
  void TearDown() override {
    if (store_) store_->DropDB(project_);
    if (opened_.cleanup) opened_.cleanup();
  }

  // A project named after the test, so that runs side by side keep apart.
  static std::string Project() {
    // Parameterized names end in a slash and an index: "KindsOfWrite/1" becomes
    // "records_KindsOfWrite" and is then lower-cased; without a slash find returns npos and substr
    // keeps the whole name.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name = "records_" + name.substr(0, name.find('/'));
    return testing::LowerName(name);
  }

  // Most tests go through the Client interface; only a few reach for gormdb's own members through
  // store_.
  Client& client() { return *store_; }
  // Asks the database directly for the physical table that Table derives from the project and
  // "note", so it sees whether a call created it.
  bool HasNoteTable() { return HasTable(store_->executor(), ctx_, store_->Table(project_, kTable)); }

  // Saves the notes into a fresh table.
  void Seed(std::vector<Note> notes) { ASSERT_EQ(client().Save(ctx_, project_, kTable, &notes), notes.size()); }

  // Overwrites any sort in q with ascending id, so the ids compare against ordered vectors;
  // FindFilter's returned count is not used.
  std::vector<std::string> Ids(QueryOption q = {}) {
    q.Sort = {{"id", 1}};
    std::vector<Note> out;
    client().FindFilter(ctx_, project_, kTable, q, &out);
    std::vector<std::string> ids;
    for (const auto& n : out) ids.push_back(n.ID);
    return ids;
  }

  // Returns a default Note when the row is missing, because FindByID leaves the passed record
  // untouched in that case.
  Note Get(const std::string& id) {
    Note n;
    client().FindByID(ctx_, project_, kTable, id, &n);
    return n;
  }

  // Declared before opened_, so it is constructed first and destroyed after the store result.
  testing::TempDir dir_;
  testing::Lines lines_;
  NewDBResult opened_;
  std::shared_ptr<gormdb> store_;
  std::string project_;
  // Background context that never ends; the threaded tests share it.
  Context ctx_ = Context::Background();
};

// The response error a call throws (an empty one when it throws none or another kind).
template <class F>
kit::errors::ResponseError Thrown(F&& f) {
  // Runs f and hands back the ResponseError it throws; any other std::exception, or no throw at
  // all, records a test failure and yields a default error, while exceptions not derived from
  // std::exception pass through.
  try {
    f();
  } catch (const kit::errors::ResponseError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a response error: " << e.what();
    return {};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

// Saving into a project that has no note table must create it and store the single record.
TEST_P(RecordsTest, FirstSaveCreatesWhatIsMissingAndStoresOneRow) {
  Note n = MakeNote("a1", "alpha", "g", 7);
  // False and 7 are set explicitly so the read back can tell them from null columns.
  n.Flag = false;
  n.Data = R"({"k":"v"})";
  EXPECT_EQ(client().Save(ctx_, project_, kTable, &n), 1);
  EXPECT_FALSE(n.CreateTime.IsZero()) << "the inserted record gets its creation time";

  Note back = Get("a1");
  EXPECT_EQ(back.ID, "a1");
  EXPECT_EQ(back.Name, "alpha");
  EXPECT_EQ(back.Group, "g");
  EXPECT_EQ(back.Count, 7);
  EXPECT_EQ(back.Flag, false);
  EXPECT_EQ(back.Data, R"({"k":"v"})");
  // Compared at whole seconds only.
  EXPECT_EQ(back.CreateTime.Unix(), n.CreateTime.Unix());
  EXPECT_TRUE(back.ModifyTime.has_value());
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a1"}));

  Note untouched = MakeNote("keep", "as passed");
  // The table now exists, so a missing id does not throw; the record must keep the values it was
  // passed.
  client().FindByID(ctx_, project_, kTable, "nope", &untouched);
  EXPECT_EQ(untouched.Name, "as passed") << "a missing row leaves the record as passed";
}

// Each case runs against a project with no note table and must fail as not found, with the code
// listed, without creating the table.
TEST_P(RecordsTest, MissingTableFailureForms) {
  struct Case {
    const char* what;
    std::function<void(Client&, const Context&, const std::string&)> call;
    std::int64_t code;
  };
  const Case cases[] = {
      {"FindByID", [](Client& c, const Context& ctx, const std::string& p) {
         Note n;
         c.FindByID(ctx, p, kTable, "x", &n);
       }, 100030002},
      {"UpdateByID record", [](Client& c, const Context& ctx, const std::string& p) {
         Note n = MakeNote("", "new");
         c.UpdateByID(ctx, p, kTable, "x", &n);
       }, 100030001},
      {"UpdateByID map", [](Client& c, const Context& ctx, const std::string& p) {
         c.UpdateByID(ctx, p, kTable, "x", Map{{"name", "new"}});
       }, 100030001},
      {"ReplaceByID", [](Client& c, const Context& ctx, const std::string& p) {
         Note n = MakeNote("x", "new");
         c.ReplaceByID(ctx, p, kTable, "x", &n);
       }, 100030001},
  };
  // The table check runs after every case, so a call that created the table is named in the
  // failure.
  for (const auto& c : cases) {
    auto e = Thrown([&] { c.call(client(), ctx_, project_); });
    EXPECT_EQ(e.StatusCode(), 404) << c.what;
    EXPECT_EQ(e.Code(), c.code) << c.what;
    EXPECT_EQ(e.Message(), "资源不存在") << c.what;
    EXPECT_FALSE(HasNoteTable()) << c.what << " created the table";
  }
  // The list is prefilled so the test can see that the call neither cleared nor filled it.
  std::vector<Note> list{MakeNote("stay", "as passed")};
  EXPECT_EQ(client().FindFilter(ctx_, project_, kTable, QueryOption{}, &list), 0);
  EXPECT_EQ(list.size(), 1u) << "a missing table leaves the list untouched";
  // List reads, counts and filter updates on the missing table return 0 instead of failing as the
  // by-id calls do.
  EXPECT_EQ(client().Count(ctx_, project_, kTable, QueryOption{}, Note{}), 0);
  EXPECT_EQ(client().UpdateFilter(ctx_, project_, kTable, Q().filter({{"name", "x"}}), Map{{"name", "y"}}),
            0);
  EXPECT_FALSE(HasNoteTable());
}

// Groups: x holds counts 1, 2 and 3; y holds 4 and 5.
TEST_P(RecordsTest, CountsAndRowsOfListQueries) {
  Seed({MakeNote("n1", "a", "x", 1), MakeNote("n2", "b", "x", 2), MakeNote("n3", "c", "x", 3),
        MakeNote("n4", "d", "y", 4), MakeNote("n5", "e", "y", 5)});
  struct Case {
    const char* what;
    QueryOption q;
    std::int64_t count;
    std::size_t rows;
  };
  // count is FindFilter's return value, rows the records placed in out; for limit 2 skip 1 the
  // rows are n2 and n3 while the count stays the total of 5.
  const Case cases[] = {
      {"plain: rows but count 0", Q(), 0, 5},
      {"with count", Q().count(), 5, 5},
      {"with count, paged: total before paging", Q().limit(2).skip(1).count(), 5, 2},
      {"without body: count only", Q().count().countOnly(), 5, 0},
      {"filtered count", Q().filter({{"group", "y"}}).count(), 2, 2},
      {"two groups: the number of groups", Q().group({{"g", "$group"}}).countOnly(), 2, 0},
      {"one group: the rows in it", Q().filter({{"group", "x"}}).group({{"g", "$group"}}).countOnly(), 3, 0},
      {"limit 0", Q().limit(0).count(), 5, 0},
  };
  for (const auto& c : cases) {
    // The sentinel "old" shows whether the call replaced the vector.
    std::vector<Note> out{MakeNote("old", "old")};
    QueryOption q = c.q;
    EXPECT_EQ(client().FindFilter(ctx_, project_, kTable, q, &out), c.count) << c.what;
    // A vector still holding only the sentinel counts as 0 rows, as with the count-only cases.
    std::size_t rows = out.size() == 1 && out[0].ID == "old" ? 0 : out.size();
    EXPECT_EQ(rows, c.rows) << c.what;
  }
  // $gte 2 matches counts 2, 3, 4 and 5, giving 4.
  EXPECT_EQ(client().Count(ctx_, project_, kTable, Q().filter({{"count", {{"$gte", 2}}}}), Note{}), 4);

  // Grouped rows read into maps.
  std::vector<Map> groups;
  // Groups sort ascending by g and sum count per group: x gives 1+2+3=6, y gives 4+5=9.
  QueryOption grouped = Q().sort("g", 1).group({{"g", "$group"}}).fields({{"total", {{"$sum", "$count"}}}});
  client().FindFilter(ctx_, project_, kTable, grouped, &groups);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["g"], "x");
  // Read as double, which nlohmann converts from an integer or a floating number alike.
  EXPECT_EQ(groups[0]["total"].get<double>(), 6);
  EXPECT_EQ(groups[1]["total"].get<double>(), 9);
}

// The table is first created from Note, without the extra column.
TEST_P(RecordsTest, RecordTypeThatGainedAFieldAddsTheColumn) {
  Seed({MakeNote("old", "old")});
  EXPECT_EQ(Get("old").Name, "old");  // a read statement kept from before the migration
  Note2 n;
  n.ID = "new";
  n.Name = "new";
  n.Extra = "more";
  // Saving through Note2 must add the column and store the row.
  EXPECT_EQ(client().Save(ctx_, project_, kTable, &n), 1);
  Note2 back;
  client().FindByID(ctx_, project_, kTable, "new", &back);
  EXPECT_EQ(back.Extra, "more");
  // A read that names the new column repairs as well: the filter on it now works.
  EXPECT_EQ(client().Count(ctx_, project_, kTable, Q().filter({{"extra", "more"}}), Note2{}), 1);
  Note2 old;
  client().FindByID(ctx_, project_, kTable, "old", &old);
  EXPECT_EQ(old.Name, "old");
  // A row stored before the column existed reads back with Extra empty.
  EXPECT_FALSE(old.Extra.has_value());
}

TEST_P(RecordsTest, RepairsOnlyRealMissingColumns) {
  Seed({MakeNote("m1", "one", "g", 1)});
  // Lists the physical columns of a table in this project, to see whether a repair added one.
  auto columns = [&](const char* table) { return TableColumns(store_->executor(), ctx_, store_->Table(project_, table)); };
  auto has = [](const std::vector<std::string>& cols, const char* c) {
    return std::find(cols.begin(), cols.end(), c) != cols.end();
  };

  // A filter on a column the table lacks: migrated from dataType and counted again. MySQL names
  // a condition's unknown column apart from a missing column of the row, so there it fails.
  QueryOption onExtra = Q().filter({{"extra", "x"}});
  if (GetParam() == Dialect::kMySQL) {
    EXPECT_EQ(Thrown([&] { client().Count(ctx_, project_, kTable, onExtra, Note2{}); }).Code(), 100030001);
    EXPECT_FALSE(has(columns(kTable), "extra"));
  } else {
    // After the column is added the count runs again; no row has extra "x", so it is 0.
    EXPECT_EQ(client().Count(ctx_, project_, kTable, onExtra, Note2{}), 0);
    EXPECT_TRUE(has(columns(kTable), "extra"));
    // Still missing after the migration: the second failure comes back.
    EXPECT_EQ(Thrown([&] { client().Count(ctx_, project_, kTable, Q().filter({{"nope", 1}}), Note2{}); }).Code(),
              100030001);
  }
  // A map names no record type: nothing to migrate, the repeated failure is returned.
  auto e = Thrown([&] { client().UpdateByID(ctx_, project_, kTable, "m1", Map{{"nope", 1}}); });
  // The map update still fails, with status 400.
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), 100030001);

  // A failure that merely says "does not exist" (an unknown function) repairs nothing.
  Note seed = MakeNote("b1", "b");
  // note_b is a separate table created from Note so that the grouped query below has rows to read.
  ASSERT_EQ(client().Save(ctx_, project_, "note_b", &seed), 1);
  std::vector<Note2> rows;
  QueryOption unknownFunction = Q().group({{"g", "$group"}}).fields({{"f", {{"$first", "$name"}}}});
  // rows is typed Note2, so a repair would have a type to migrate from; the check below requires
  // that extra was not added.
  EXPECT_EQ(Thrown([&] { client().FindFilter(ctx_, project_, "note_b", unknownFunction, &rows); }).Code(), 100030001);
  EXPECT_FALSE(has(columns("note_b"), "extra"));
}

// Three notes: f1 and f2 in group g with counts 1 and 2, f3 in group h with count 3.
TEST_P(RecordsTest, FreeConditionsAndRawFailures) {
  Seed({MakeNote("f1", "a", "g", 1), MakeNote("f2", "b", "g", 2), MakeNote("f3", "c", "h", 3)});
  std::vector<Note> out;
  // A raw condition: the column name from GetField followed by a placeholder bound to 2 matches f2
  // and f3.
  store_->FindWhere(ctx_, project_, kTable, &out, store_->GetField("count") + " >= ?", {Value{std::int64_t{2}}});
  EXPECT_EQ(out.size(), 2u);
  // A map condition: group g matches f1 and f2.
  EXPECT_EQ(store_->CountWhere(ctx_, project_, kTable, Map{{"group", "g"}}), 2);
  Map row;
  // A single Map target receives the one row matched by id.
  store_->FindWhere(ctx_, project_, kTable, &row, Map{{"id", "f3"}});
  EXPECT_EQ(row["name"], "c");
  EXPECT_EQ(row["count"], 3);

  // ReplaceOne hands on the database's own failure, ReplaceModel answers a missing table.
  Note n = MakeNote("z", "z");
  // ReplaceOne must throw, but not a ResponseError; the ResponseError handler comes first, so such
  // an error is reported before the general handler could take it.
  try {
    client().ReplaceOne(ctx_, project_, "missing_table", &n);
    ADD_FAILURE() << "nothing thrown";
  } catch (const kit::errors::ResponseError& e) {
    ADD_FAILURE() << "a response error: " << e.what();
  } catch (const std::exception&) {
  }
  // ReplaceModel on the same missing table throws a ResponseError with status 404.
  EXPECT_EQ(Thrown([&] { client().ReplaceModel(ctx_, project_, "missing_table", &n); }).StatusCode(), 404);
}

TEST_P(RecordsTest, KindsOfWrite) {
  Seed({MakeNote("w1", "first", "g", 5), MakeNote("w2", "second", "g", 6)});

  // An update leaves zero fields alone; a map writes what it names, zero values included.
  Note change = MakeNote("", "renamed");
  // change has an empty id and unset count and group; only the name is written.
  EXPECT_EQ(client().UpdateByID(ctx_, project_, kTable, "w1", &change), 1);
  Note w1 = Get("w1");
  EXPECT_EQ(w1.Name, "renamed");
  EXPECT_EQ(w1.Count, 5) << "a zero field is left unchanged";
  EXPECT_EQ(w1.Group, "g");
  // The map writes what it names: count becomes 0 and group becomes null.
  EXPECT_EQ(client().UpdateByID(ctx_, project_, kTable, "w1", Map{{"count", 0}, {"group", nullptr}}), 1);
  w1 = Get("w1");
  EXPECT_EQ(w1.Count, 0);
  EXPECT_FALSE(w1.Group.has_value());

  // A key held by the record is a further condition: it cannot move another row.
  Note other = MakeNote("w2", "hijack");
  // The record's id w2 joins the condition id = w1, so no row matches and 0 is returned.
  EXPECT_EQ(client().UpdateByID(ctx_, project_, kTable, "w1", &other), 0);
  EXPECT_EQ(Get("w2").Name, "second");

  // Whole-record write: every column, zero values included; a missing row is inserted.
  Note whole = Get("w2");
  // The cleared count must be written as null by the whole-record write.
  whole.Count.reset();
  whole.Name = "whole";
  EXPECT_EQ(client().ReplaceByID(ctx_, project_, kTable, "w2", &whole), 1);
  EXPECT_FALSE(Get("w2").Count.has_value());
  // Unchanged values still count their row (MariaDB: found rows), so nothing is inserted.
  whole = Get("w2");
  // The second replace writes identical values and still returns 1, and the total stays at 2.
  EXPECT_EQ(client().ReplaceByID(ctx_, project_, kTable, "w2", &whole), 1);
  EXPECT_EQ(client().Count(ctx_, project_, kTable, QueryOption{}, Note{}), 2);
  Note fresh = MakeNote("w3", "inserted");
  // w3 does not exist, so the replace inserts it and returns 1.
  EXPECT_EQ(client().ReplaceByID(ctx_, project_, kTable, "w3", &fresh), 1);
  EXPECT_EQ(Get("w3").Name, "inserted");
  // A whole write without a creation time keeps the stored one rather than the zero time.
  const kit::timex::Time created = Get("w2").CreateTime;
  ASSERT_FALSE(created.IsZero());
  // noTime carries the zero creation time.
  Note noTime = MakeNote("w2", "whole");
  EXPECT_EQ(client().ReplaceByID(ctx_, project_, kTable, "w2", &noTime), 1);
  EXPECT_EQ(Get("w2").CreateTime.Unix(), created.Unix());

  // By filter.
  EXPECT_EQ(client().UpdateFilter(ctx_, project_, kTable, Q().filter({{"id", {{"$in", {"w1", "w3"}}}}}),
                                  Map{{"flag", true}}),
            2);
  // $in w1 and w3 updates both rows.
  EXPECT_EQ(Get("w3").Flag, true);

  // The delete's return value is not checked here; the id list below is.
  client().DeleteByID(ctx_, project_, kTable, "w3");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"w1", "w2"}));
  // Only w2 is named "whole" (w1 was renamed), so one row goes.
  EXPECT_EQ(client().DeleteFilter(ctx_, project_, kTable, Q().filter({{"name", "whole"}})), 1);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"w1"}));
}

TEST_P(RecordsTest, RefusesUpdatesAndDeletesThatWouldReachEveryRow) {
  Seed({MakeNote("r1", "a"), MakeNote("r2", "b")});
  // Each filter is malformed in a way that must be refused rather than dropped from the condition.
  const json wrong[] = {
      {{"name", {{"$in", "a"}}}},
      {{"name", {{"$nin", 5}}}},
      {{"name", {{"$exists", "yes"}}}},
      {{"name", {{"$regex", ""}}}},
      {{"name", json::object()}},
      {{"$or", "a"}},
      {{"$or", json::array()}},
      {{"$or", {1, 2}}},
      {{"$and", {json::object()}}},
      {{"name", {{"$not", {{"$size", 1}}}}}},
      {{"id", "r1"}, {"name", {{"$in", "a"}}}},  // one good condition does not make up for a dropped one
  };
  // Every filter is tried on delete, update and replace by filter, and each must throw the same
  // code.
  for (const json& f : wrong) {
    QueryOption q = Q().filter(f);
    auto del = Thrown([&] { client().DeleteFilter(ctx_, project_, kTable, q); });
    EXPECT_EQ(del.StatusCode(), 400) << f.dump();
    EXPECT_EQ(del.Code(), 100030001) << f.dump();
    auto upd = Thrown([&] { client().UpdateFilter(ctx_, project_, kTable, q, Map{{"name", "z"}}); });
    EXPECT_EQ(upd.Code(), 100030001) << f.dump();
    auto rep = Thrown([&] {
      Note n = MakeNote("r9", "z");
      client().ReplaceFilter(ctx_, project_, kTable, q, &n);
    });
    EXPECT_EQ(rep.Code(), 100030001) << f.dump();
  }
  // A delete with no filter at all is refused with this exact error text.
  auto empty = Thrown([&] { client().DeleteFilter(ctx_, project_, kTable, QueryOption{}); });
  EXPECT_EQ(empty.Code(), 100030001);
  EXPECT_EQ(empty.Error(), "WHERE conditions required");
  // The result is unused; Thrown records a failure if the update goes through.
  Thrown([&] { client().UpdateFilter(ctx_, project_, kTable, QueryOption{}, Map{{"name", "z"}}); });
  Thrown([&] {
    // A record with an empty id gives UpdateModel no key to match.
    Note keyless = MakeNote("", "z");
    client().UpdateModel(ctx_, project_, kTable, &keyless);
  });
  // After all the refused calls both rows and their names must be unchanged.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(Get("r1").Name, "a");
  EXPECT_EQ(Get("r2").Name, "b");

  // Reads keep the lenient translation.
  EXPECT_EQ(Ids(Q().filter({{"name", {{"$in", "a"}}}})).size(), 2u);
}

TEST_P(RecordsTest, TransactionThatThrowsLeavesNoRow) {
  Seed({MakeNote("t0", "before")});
  // The callback inserts t1 and renames t0, then throws; the exception leaves Transaction as the
  // same runtime_error type.
  EXPECT_THROW(client().Transaction(ctx_,
                                    [&](SimpleClient& tx) {
                                      Note n = MakeNote("t1", "inside");
                                      EXPECT_EQ(tx.Create(ctx_, project_, kTable, &n), 1);
                                      EXPECT_EQ(tx.Update(ctx_, project_, kTable, "t0", Map{{"name", "changed"}}), 1);
                                      throw std::runtime_error("callback failed");
                                    }),
               std::runtime_error);
  // Neither the insert nor the rename survives the throw.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"t0"}));
  EXPECT_EQ(Get("t0").Name, "before");

  // A callback that returns normally commits its rows.
  client().Transaction(ctx_, [&](SimpleClient& tx) {
    Note n = MakeNote("t2", "kept");
    tx.Create(ctx_, project_, kTable, &n);
    Note read;
    tx.Find(ctx_, project_, kTable, "t2", &read);
    EXPECT_EQ(read.Name, "kept") << "the transaction sees its own rows";
  });
  EXPECT_EQ(Ids(), (std::vector<std::string>{"t0", "t2"}));
}

// Sixteen threads each save a distinct id into a project that has no table yet.
TEST_P(RecordsTest, ConcurrentFirstSavesCreateTheTableOnceAndLoseNoRow) {
  constexpr int kTasks = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // i is captured by value, so each thread keeps its own index; the rest is shared by reference.
    tasks.emplace_back([&, i] {
      try {
        Note n = MakeNote("c" + std::to_string(100 + i), "task");
        // A save returning anything but 1 counts as a failure, as does a throw.
        if (client().Save(ctx_, project_, kTable, &n) != 1) ++failures;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "task " << i << ": " << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every one of the 16 rows must be stored.
  EXPECT_EQ(client().Count(ctx_, project_, kTable, QueryOption{}, Note{}), kTasks);
}

// SaveAll into a fresh project creates both tables on the way; a failing insertion leaves none
// of the call's rows and names its index; a caller whose context has ended writes nothing.
TEST_P(RecordsTest, SaveAllStoresEveryInsertionOrNone) {
  // Each call inserts one note and then one tag; failedAt receives the index of the insertion that
  // failed.
  auto save = [&](const Context& ctx, Note note, Tag tag, std::size_t* failedAt = nullptr) {
    const Insertion both[] = {{kTable, &note}, {"tag", &tag}};
    client().SaveAll(ctx, project_, both, failedAt);
  };
  // The first call creates both tables.
  save(ctx_, MakeNote("n1", "first"), Tag{"t1", "n1"});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(client().Count(ctx_, project_, "tag", QueryOption{}, Tag{}), 1);

  // 99 is not a valid index, so the check below shows the call wrote it; tag t1 is taken, so the
  // second insertion, index 1, fails.
  std::size_t failedAt = 99;
  EXPECT_EQ(Thrown([&] { save(ctx_, MakeNote("n2", "second"), Tag{"t1", "n2"}, &failedAt); }).Code(), 100030001)
      << "the tag's id is taken";
  EXPECT_EQ(failedAt, 1u);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"n1"})) << "the note of the failed call is rolled back";

  // A context built from a default one and cancelled before use.
  auto [ended, cancel] = kit::contextx::WithCancel(Context());
  cancel();
  EXPECT_ANY_THROW(save(ended, MakeNote("n3", "late"), Tag{"t3", "n3"}));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"n1"}));
  // Neither table gained a row from the cancelled call.
  EXPECT_EQ(client().Count(ctx_, project_, "tag", QueryOption{}, Tag{}), 1);
}

// Concurrent callers (which share commits on SQLite): every row of the callers that succeed is
// stored, and a caller whose insertion fails fails alone.
TEST_P(RecordsTest, ConcurrentSaveAllsFailOnlyTheirOwn) {
  // The seed takes the note id "taken".
  Seed({MakeNote("taken", "seed")});
  constexpr int kTasks = 16;
  constexpr int kRounds = 20;
  constexpr int kBad = 5;  // this task's second round reuses a note id that is taken
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        // Ids are unique per task and round, such as "c3_7".
        const std::string id = "c" + std::to_string(i) + "_" + std::to_string(r);
        // Only task 5 in round 1 uses the taken note id.
        Note note = MakeNote(i == kBad && r == 1 ? "taken" : id, "task");
        // The tag id is the unique round id, so only the note of that one call clashes.
        Tag tag{id, note.ID};
        const Insertion both[] = {{kTable, &note}, {"tag", &tag}};
        try {
          client().SaveAll(ctx_, project_, both);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  // Exactly the single clashing call fails.
  EXPECT_EQ(failures.load(), 1);
  // The seed plus 16*20=320 calls minus the failed one leaves 320 notes.
  EXPECT_EQ(client().Count(ctx_, project_, kTable, QueryOption{}, Note{}), 1 + kTasks * kRounds - 1);
  // 319 tags: the failed call's tag goes with it.
  EXPECT_EQ(client().Count(ctx_, project_, "tag", QueryOption{}, Tag{}), kTasks * kRounds - 1);
}

// An insertion beside a row goes in only where that row is, each concurrent caller (sharing
// commits on SQLite) told of its own; it is made or repaired by nothing, and goes alone.
TEST_P(RecordsTest, SaveAllBesideARowInsertsOnlyWhereTheRowIs) {
  // The seed tag t1 carries noteId n1, which the Beside lookups search for.
  Note seed = MakeNote("n1", "seed");
  Tag tag{"t1", "n1"};
  const Insertion both[] = {{kTable, &seed}, {"tag", &tag}};
  client().SaveAll(ctx_, project_, both);

  constexpr int kTasks = 16;
  constexpr int kRounds = 10;
  // 2 marks a round not yet recorded; a thread that throws leaves it, and then both checks below
  // fail.
  std::vector<std::vector<char>> written(kTasks, std::vector<char>(kRounds, 2));
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        Note note = MakeNote("b" + std::to_string(i) + "_" + std::to_string(r), "beside");
        // When i+r is even the lookup asks for n1 in tag.noteId, which exists; otherwise for
        // "none". For i=3, r=1 the sum is 4, so the note must be written.
        const Beside at{"tag", "noteId", Value{(i + r) % 2 == 0 ? "n1" : "none"}};
        bool w = false;
        // w receives whether this note was written.
        const Insertion one{kTable, &note, &at, &w};
        try {
          client().SaveAll(ctx_, project_, std::span(&one, 1));
          written[i][r] = w ? 1 : 0;
        } catch (const std::exception& e) {
          ADD_FAILURE() << note.ID << ": " << e.what();
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  for (int i = 0; i < kTasks; ++i)
    for (int r = 0; r < kRounds; ++r) {
      const std::string id = "b" + std::to_string(i) + "_" + std::to_string(r);
      // The reported flag follows the parity, and the stored row count matches the flag.
      EXPECT_EQ(written[i][r], (i + r) % 2 == 0 ? 1 : 0) << id;
      EXPECT_EQ(client().Count(ctx_, project_, kTable, Q().filter({{"id", id}}), Note{}), written[i][r]) << id;
    }

  // Beside a table the project does not have: its failure as it comes, no table made.
  Note lone = MakeNote("lone", "beside");
  const Beside nowhere{"no_such_table", "noteId", Value{"n1"}};
  // w starts true so the check below shows the call set it to false.
  bool w = true;
  const Insertion missing{kTable, &lone, &nowhere, &w};
  std::exception_ptr err;
  try {
    client().SaveAll(ctx_, project_, std::span(&missing, 1));
  } catch (...) {
    err = std::current_exception();
  }
  ASSERT_NE(err, nullptr);
  // CheckErr must class the error as a missing table.
  EXPECT_EQ(client().CheckErr(project_, err), ErrTableNotExist) << kit::errors::Text(err);
  EXPECT_FALSE(w);
  // Counting a missing table gives 0, as in the missing-table test, so the lookup created no
  // table.
  EXPECT_EQ(client().Count(ctx_, project_, "no_such_table", QueryOption{}, Tag{}), 0);
  EXPECT_EQ(client().Count(ctx_, project_, kTable, Q().filter({{"id", "lone"}}), Note{}), 0);

  const Beside atTag{"tag", "noteId", Value{"n1"}};
  // An insertion with Beside combined with a second insertion in one call must throw.
  const Insertion two[] = {{kTable, &lone, &atTag}, {"tag", &tag}};
  EXPECT_THROW(client().SaveAll(ctx_, project_, two), std::exception);
  // The note of the refused call is not stored.
  EXPECT_EQ(client().Count(ctx_, project_, kTable, Q().filter({{"id", "lone"}}), Note{}), 0);
}

// Callers that give up while others' commits run: each is told the truth about its rows, and the
// callers that stay are all served (none is left waiting for a turn that never comes).
TEST_P(RecordsTest, CallersLeavingWhileTheyWaitAreToldWhatWasStored) {
  // Only SQLite's writers wait for one another's commits; elsewhere each leaving caller only
  // costs a connection.
  if (GetParam() != Dialect::kSQLite) GTEST_SKIP();
  // The seed creates both tables before the threads start.
  Seed({MakeNote("warm", "seed")});
  constexpr int kTasks = 16;
  constexpr int kRounds = 30;
  std::vector<std::vector<bool>> stored(kTasks, std::vector<bool>(kRounds));
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = "l" + std::to_string(i) + "_" + std::to_string(r);
        Note note = MakeNote(id, "task");
        Tag tag{id, note.ID};
        const Insertion both[] = {{kTable, &note}, {"tag", &tag}};
        // Every other caller leaves after 0 to 900 microseconds.
        auto bounded = kit::contextx::WithTimeout(ctx_, std::chrono::microseconds((i * 7 + r * 13) % 10 * 100));
        // Even i+r uses the bounded context, odd the never-ending one. For i=1, r=1 the delay is
        // (7+13)%10*100 = 0 microseconds, so the context has already ended; for i=2, r=0 it is
        // 14%10*100 = 400.
        const Context& ctx = (i + r) % 2 == 0 ? bounded.ctx : ctx_;
        try {
          client().SaveAll(ctx, project_, both);
          // Set only when SaveAll returns without throwing.
          stored[i][r] = true;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  int told = 0;
  for (int i = 0; i < kTasks; ++i)
    for (int r = 0; r < kRounds; ++r) {
      const std::string id = "l" + std::to_string(i) + "_" + std::to_string(r);
      // The store must agree with what the caller was told, both ways.
      EXPECT_EQ(client().Count(ctx_, project_, kTable, Q().filter({{"id", id}}), Note{}) == 1, stored[i][r]) << id;
      if ((i + r) % 2 != 0) {
        // Callers on the never-ending context must always succeed.
        EXPECT_TRUE(stored[i][r]) << id << ": a caller that stayed failed";
      }
      told += stored[i][r] ? 1 : 0;
    }
  // The tag total equals the notes reported stored, so each reported success stored both rows.
  EXPECT_EQ(client().Count(ctx_, project_, "tag", QueryOption{}, Tag{}), told);
}

TEST_P(RecordsTest, LongInListsBindEveryValue) {
  // 40000 ids go into the lists, but only every 1000th (id0, id1000, … id39000), 40 in all, is
  // stored.
  constexpr int kIds = 40000;
  std::vector<Note> notes;
  for (int i = 0; i < kIds; i += 1000) notes.push_back(MakeNote("id" + std::to_string(i), "n"));
  Seed(notes);
  json ids = json::array();
  for (int i = 0; i < kIds; ++i) ids.push_back("id" + std::to_string(i));
  QueryOption q = Q().filter({{"id", {{"$in", ids}}}}).count();
  std::vector<Note> out;
  // Both the total and the rows are the 40 stored notes.
  EXPECT_EQ(client().FindFilter(ctx_, project_, kTable, q, &out), kIds / 1000);
  EXPECT_EQ(out.size(), static_cast<std::size_t>(kIds / 1000));
  // $nin over every id excludes all stored rows, leaving 0.
  EXPECT_EQ(client().Count(ctx_, project_, kTable, Q().filter({{"id", {{"$nin", ids}}}}), Note{}), 0);
  // A hostile element stays a value.
  ids.push_back("x') OR 1=1 --");
  // A bare array as the value matches the 40 stored ids; the appended string is bound as a value
  // and matches no row.
  EXPECT_EQ(client().UpdateFilter(ctx_, project_, kTable, Q().filter({{"id", ids}}), Map{{"name", "m"}}),
            kIds / 1000);
  // The delete removes the 40 rows and leaves the table empty.
  EXPECT_EQ(client().DeleteFilter(ctx_, project_, kTable, Q().filter({{"id", {{"$in", ids}}}})),
            kIds / 1000);
  EXPECT_EQ(client().Count(ctx_, project_, kTable, QueryOption{}, Note{}), 0);
}

// DialectName gives each instance its dialect's name as the parameter suffix.
INSTANTIATE_TEST_SUITE_P(Dialects, RecordsTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectName());

}  // namespace
}  // namespace gormdb

// The store against bare libsqlite3 prepared statements on a SQLite file, in the same run:
// inserting a row shaped like an instruction record (Save against a prepared INSERT), and
// reading the rows of one value of an indexed column (FindFilter against a prepared SELECT that
// copies every row into the same record type).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kit/config/config.h"
#include "kit/entitys/common.h"
#include "store/gormdb/gormdb.h"

namespace {

namespace CT = kit::entitys;
using kit::contextx::Context;

// The columns of an instruction record, with an index on the table column for the reads.
constexpr CT::Column kColumns[] = {
    {"ID", "id", CT::ColumnType::kText, 30, CT::kKeyColumn, "唯一标识"},
    {"User", "user", CT::ColumnType::kText, 0, CT::kNotNull, "用户ID"},
    {"Table", "table", CT::ColumnType::kText, 0, CT::kIndex, "表名"},
    {"TableData", "tableData", CT::ColumnType::kText, 0, CT::kNullable, "工作表数据ID数组"},
    {"Command", "command", CT::ColumnType::kText, 0, CT::kNullable, "指令数据"},
    {"Tag", "tag", CT::ColumnType::kText, 0, CT::kNullable, "数据点"},
    {"Time", "time", CT::ColumnType::kTime, 0, CT::kNotNull | CT::kIndex, "创建时间"},
};

// The record that both sides fill. The optional members are the nullable columns, so a NULL read
// back becomes nullopt.
struct Instruct {
  std::string ID;
  std::string User;
  std::optional<std::string> Table;
  std::optional<std::string> TableData;
  std::optional<std::string> Command;
  std::optional<std::string> Tag;
  kit::timex::Time Time;
  KIT_FIELDS(Instruct, KIT_FIELD(ID, "id"), KIT_FIELD(User, "user"), KIT_FIELD(Table, "table"),
             KIT_FIELD(TableData, "tableData"), KIT_FIELD(Command, "command"), KIT_FIELD(Tag, "tag"),
             KIT_FIELD(Time, "time"))
  static constexpr std::string_view TableName() { return "driver_instruct"; }
  // Built on the first call and shared by every later one.
  static const CT::TableDef& Columns() {
    static const CT::TableDef t{"driver_instruct", kColumns, {}};
    return t;
  }
};

// 10000 rows over 1000 table values makes 10 rows per value, the count both FindFilter benchmarks
// check each iteration.
constexpr int kSeedRows = 10000;
constexpr int kTables = 1000;  // 10 rows per table value

// n fixes both the id and the table value. For example, n=2345 gives an id ending 1000002345 (26
// characters, within varchar(30)) and table "table345". Ids differ for each n, so inserts never
// collide.
Instruct MakeRow(long n) {
  Instruct r;
  r.ID = "64b7c0e3a1b2c3d4" + std::to_string(1000000000L + n);
  r.User = "64b7c0e3a1b2c3d4e5f60701";
  r.Table = "table" + std::to_string(n % kTables);
  r.TableData = R"(["64b7c0e3a1b2c3d4e5f60711","64b7c0e3a1b2c3d4e5f60712"])";
  r.Command = R"({"name":"start","params":{"speed":120,"mode":"auto"},"retry":2})";
  r.Tag = R"({"id":"t1","value":1})";
  r.Time = kit::timex::Time::Now();
  return r;
}

// The files lie in memory (/dev/shm) when the machine has it, so that both sides measure their
// own work rather than the disk's flushes; STORE_BENCH_DIR names another folder.
std::filesystem::path BenchDir() {
  // Computed once per process. STORE_BENCH_DIR wins, then /dev/shm, then the temp directory. The
  // pid in the name keeps concurrent runs apart.
  static const std::filesystem::path dir = [] {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (const char* d = std::getenv("STORE_BENCH_DIR")) base = d;
    else if (std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
    return base / ("store_bench_" + std::to_string(::getpid()));
  }();
  return dir;
}

// The library may call a benchmark function several times, so each call removes the previous file
// and starts from an empty database.
std::filesystem::path TempFile(const std::string& name) {
  std::filesystem::create_directories(BenchDir());
  std::filesystem::path p = BenchDir() / name;
  std::filesystem::remove(p);
  return p;
}

// ---- the store ------------------------------------------------------------------------------------

struct Store {
  gormdb::NewDBResult opened;
  explicit Store(const std::string& file) {
    kit::config::DBConfig c;
    c.DBType = "sqlite3";
    c.Sqlite3.Path = file;
    c.LogLevel = 1;
    c.MaxIdleConns = 2;
    // The returned result carries the client and the cleanup that the destructor runs.
    opened = gormdb::NewDB(c);
  }
  ~Store() { opened.cleanup(); }
  gormdb::Client& client() { return *opened.client; }
};

// One Save per iteration, each a new row with a new id.
void BM_StoreSave(benchmark::State& state) {
  Store s(TempFile("store_save.db").string());
  Context ctx = Context::Background();
  long n = 0;
  for (auto _ : state) {
    Instruct r = MakeRow(n++);
    benchmark::DoNotOptimize(s.client().Save(ctx, "p1", "driver_instruct", &r));
  }
  state.SetItemsProcessed(state.iterations());
}

// The 10000 seed rows go in with one Save of the vector, outside the timed loop. Each iteration
// then reads the next table value in turn.
void BM_StoreFindFilter(benchmark::State& state) {
  Store s(TempFile("store_find.db").string());
  Context ctx = Context::Background();
  std::vector<Instruct> seed;
  for (int i = 0; i < kSeedRows; ++i) seed.push_back(MakeRow(i));
  s.client().Save(ctx, "p1", "driver_instruct", &seed);
  long n = 0;
  std::vector<Instruct> out;
  for (auto _ : state) {
    gormdb::QueryOption q;
    q.Filter["table"] = "table" + std::to_string(n++ % kTables);
    s.client().FindFilter(ctx, "p1", "driver_instruct", std::move(q), &out);
    if (out.size() != static_cast<size_t>(kSeedRows / kTables)) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- bare libsqlite3 ------------------------------------------------------------------------------

struct Bare {
  // The connection is opened without SQLite's per-connection mutex, because one thread uses it.
  // The table and indexes match the columns the store describes.
  sqlite3* db = nullptr;
  explicit Bare(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE driver_instruct (id varchar(30) NOT NULL, user text NOT NULL, \"table\" text, "
                 "tableData text, command text, tag text, time datetime NOT NULL, PRIMARY KEY (id));"
                 "CREATE UNIQUE INDEX idx_id ON driver_instruct (id);"
                 "CREATE INDEX idx_table ON driver_instruct (\"table\");"
                 "CREATE INDEX idx_time ON driver_instruct (time);",
                 nullptr, nullptr, nullptr);
  }
  ~Bare() { sqlite3_close_v2(db); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    return st;
  }
};

// nullopt binds NULL. SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away
// before the step.
void BindText(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  if (v) sqlite3_bind_text64(st, i, v->data(), v->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  else sqlite3_bind_null(st, i);
}

// Resetting first lets the statement prepared once be reused. Positions 1–7 follow the column
// order of kInsert, and the time is bound in the store's SQL text format. The result is true only
// on SQLITE_DONE.
bool Insert(sqlite3_stmt* st, const Instruct& r) {
  sqlite3_reset(st);
  BindText(st, 1, r.ID);
  BindText(st, 2, r.User);
  BindText(st, 3, r.Table);
  BindText(st, 4, r.TableData);
  BindText(st, 5, r.Command);
  BindText(st, 6, r.Tag);
  std::string t = gormdb::driver::FormatSQLTime(r.Time);
  sqlite3_bind_text64(st, 7, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return sqlite3_step(st) == SQLITE_DONE;
}

constexpr const char* kInsert =
    "INSERT INTO driver_instruct (id,user,\"table\",tableData,command,tag,time) VALUES (?,?,?,?,?,?,?)";

// Each insert is its own autocommit transaction. A failure skips the benchmark with SQLite's
// message.
void BM_BareSave(benchmark::State& state) {
  Bare b(TempFile("bare_save.db").string());
  sqlite3_stmt* st = b.Prepare(kInsert);
  long n = 0;
  for (auto _ : state) {
    if (!Insert(st, MakeRow(n++))) state.SkipWithError(sqlite3_errmsg(b.db));
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations());
}

// The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so the copy takes
// exactly the stored bytes.
std::optional<std::string> ColumnText(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                     static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

// The 10000 seed inserts share one BEGIN/COMMIT transaction. The timed loop binds the next table
// value and copies every matching row into an Instruct. Id, user and time are dereferenced
// directly because those columns are NOT NULL.
void BM_BareFindFilter(benchmark::State& state) {
  Bare b(TempFile("bare_find.db").string());
  sqlite3_exec(b.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = b.Prepare(kInsert);
  for (int i = 0; i < kSeedRows; ++i) Insert(ins, MakeRow(i));
  sqlite3_finalize(ins);
  sqlite3_exec(b.db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = b.Prepare("SELECT * FROM driver_instruct WHERE \"table\" = ?");
  long n = 0;
  std::vector<Instruct> out;
  for (auto _ : state) {
    std::string table = "table" + std::to_string(n++ % kTables);
    sqlite3_reset(st);
    sqlite3_bind_text64(st, 1, table.data(), table.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    out.clear();
    while (sqlite3_step(st) == SQLITE_ROW) {
      Instruct& r = out.emplace_back();
      r.ID = *ColumnText(st, 0);
      r.User = *ColumnText(st, 1);
      r.Table = ColumnText(st, 2);
      r.TableData = ColumnText(st, 3);
      r.Command = ColumnText(st, 4);
      r.Tag = ColumnText(st, 5);
      // The stored text is read back as local time.
      r.Time = gormdb::driver::ParseSQLTime(*ColumnText(st, 6), kit::timex::Location::Local());
    }
    if (out.size() != static_cast<size_t>(kSeedRows / kTables)) state.SkipWithError("wrong row count");
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StoreSave);
BENCHMARK(BM_BareSave);
BENCHMARK(BM_StoreFindFilter);
BENCHMARK(BM_BareFindFilter);

}  // namespace

// The runner is written out instead of BENCHMARK_MAIN so that the whole bench folder is removed
// after the runs. The error_code keeps remove_all from throwing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(BenchDir(), ignored);
  return 0;
}

// The archive mover on every dialect: batches of matching instruction records moved or deleted
// with their relations and status reports, nothing else touched, a fault between copy and delete
// leaving every record in one place, and the deletion of archived records by range and the
// whole condition.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/model/archive_rows.h"
#include "driver/model/driver_instruct.h"
#include "kit/errors/errors.h"
#include "cycle_test_util.h"
#include "store_fixture.h"

namespace cycletest {
namespace {

using namespace std::chrono_literals;
using drvsvc::entity::Condition;
using drvsvc::entity::IdName;
using drvsvc::model::ArcInstruct;
using drvsvc::model::ArcLog;
using drvsvc::model::ArcRelation;
using kit::timex::Time;

Time At(int day, int hour, int second = 0) {
  return Time::Date(2024, 1, day, hour, 0, second, 0, kit::timex::Location::Local());
}

struct Seed {
  std::string id, user, table, record, command;
  Time time;
};

class ArchiveTest : public StoreFixture {
 protected:
  // Stores the instructions, each with one relation and one status report.
  void Insert(const std::vector<Seed>& seeds) {
    std::vector<ArcInstruct> instructs;
    std::vector<ArcRelation> relations;
    std::vector<ArcLog> logs;
    for (const auto& s : seeds) {
      instructs.push_back({s.id, s.user, s.table, "[\"" + s.record + "\"]",
                           R"({"id":"c-)" + s.id + R"(","name":")" + s.command + "\"}", std::nullopt, s.time});
      relations.push_back({"rel-" + s.id, s.id, "sn-" + s.id});
      logs.push_back({"log-" + s.id, "驱动", "sn-" + s.id, "成功", "", s.time});
    }
    db_->Save(ctx_, project_, "driver_instruct", &instructs);
    db_->Save(ctx_, project_, "driver_instruct_relations", &relations);
    db_->Save(ctx_, project_, "driver_instruct_log", &logs);
  }

  std::int64_t CountOf(const std::string& table) {
    return db_->Count(ctx_, project_, table, gormdb::QueryOption{}, gormdb::RecordType());
  }
  template <class Row = ArcInstruct>
  std::vector<std::string> IdsOf(const std::string& table) {
    std::vector<Row> rows;
    gormdb::QueryOption q;
    q.Sort["id"] = 1;
    db_->FindFilter(ctx_, project_, table, q, &rows);
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    return ids;
  }
  // The four tables' counts: live and archived instructions, relations, status reports.
  void ExpectCounts(std::int64_t live, std::int64_t archived) {
    EXPECT_EQ(CountOf("driver_instruct"), live);
    EXPECT_EQ(CountOf("driver_instruct_relations"), live);
    EXPECT_EQ(CountOf("driver_instruct_log"), live);
    EXPECT_EQ(CountOf("driver_instruct_archive"), archived);
    EXPECT_EQ(CountOf("driver_instruct_relations_archive"), archived);
    EXPECT_EQ(CountOf("driver_instruct_log_archive"), archived);
  }
  void WaitMoves() { ASSERT_TRUE(store_->WaitMoves(120s)); }

  // Makes every delete of status reports fail.
  void BlockLogDeletes() {
    const std::string t = Quoted("driver_instruct_log");
    switch (GetParam()) {
      case Dialect::kSQLite:
        Exec("CREATE TRIGGER no_log_delete BEFORE DELETE ON " + t + " BEGIN SELECT RAISE(ABORT, 'no delete'); END");
        break;
      case Dialect::kPostgres:
        Exec("CREATE FUNCTION \"" + project_ + "\".no_delete() RETURNS trigger AS $f$ BEGIN RAISE EXCEPTION 'no delete'; "
             "END $f$ LANGUAGE plpgsql");
        Exec("CREATE TRIGGER no_log_delete BEFORE DELETE ON " + t + " FOR EACH ROW EXECUTE FUNCTION \"" + project_ +
             "\".no_delete()");
        break;
      case Dialect::kMySQL:
        Exec("CREATE TRIGGER `" + project_ + "`.no_log_delete BEFORE DELETE ON " + t +
             " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no delete'");
        break;
    }
  }
  // Every delete of a live instruction first stores a relation and a status report for it, as a
  // driver report landing between a batch's copy and its delete would.
  void ReportWhileDeleting() {
    const std::string log = Quoted("driver_instruct_log");
    const std::string rel = Quoted("driver_instruct_relations");
    const std::string live = Quoted("driver_instruct");
    const bool mysql = GetParam() == Dialect::kMySQL;
    const auto cat = [&](const std::string& a, const std::string& b) {
      return mysql ? "CONCAT(" + a + ", " + b + ")" : a + " || " + b;
    };
    const std::string q = mysql ? "`" : "\"";
    const auto cols = [&](std::initializer_list<const char*> names) {
      std::string out;
      for (const char* n : names) out += (out.empty() ? "" : ", ") + q + n + q;
      return "(" + out + ")";
    };
    const std::string report = "INSERT INTO " + log + " " + cols({"id", "type", "serialNo", "status", "time"}) +
                               " VALUES (" + cat("'late-'", "OLD.id") + ", '驱动', " + cat("'sn-'", "OLD.id") +
                               ", '迟到', OLD." + q + "time" + q + ");";
    const std::string relation = "INSERT INTO " + rel + " " + cols({"id", "instructid", "serialNo"}) + " VALUES (" +
                                 cat("'late-rel-'", "OLD.id") + ", OLD.id, " + cat("'sn-late-'", "OLD.id") + ");";
    const std::string inserts = report + " " + relation;
    switch (GetParam()) {
      case Dialect::kSQLite:
        Exec("CREATE TRIGGER late_reports BEFORE DELETE ON " + live + " BEGIN " + inserts + " END");
        break;
      case Dialect::kPostgres:
        Exec("CREATE FUNCTION \"" + project_ + "\".late_reports() RETURNS trigger AS $f$ BEGIN " + inserts +
             " RETURN OLD; END $f$ LANGUAGE plpgsql");
        Exec("CREATE TRIGGER late_reports BEFORE DELETE ON " + live + " FOR EACH ROW EXECUTE FUNCTION \"" + project_ +
             "\".late_reports()");
        break;
      case Dialect::kMySQL:
        // One statement per trigger: a prepared CREATE TRIGGER takes no compound body.
        Exec("CREATE TRIGGER `" + project_ + "`.late_report BEFORE DELETE ON " + live + " FOR EACH ROW " +
             report.substr(0, report.size() - 1));
        Exec("CREATE TRIGGER `" + project_ + "`.late_relation BEFORE DELETE ON " + live + " FOR EACH ROW " +
             relation.substr(0, relation.size() - 1));
        break;
    }
  }
  // A connection of the test's own to the dialect's server, outside the store's pool.
  std::unique_ptr<gormdb::driver::Connection> Other() {
    if (GetParam() == Dialect::kPostgres)
      return gormdb::driver::OpenPostgres({}, gormdb::testing::PostgresConninfo());
    return gormdb::driver::OpenMySQL({}, gormdb::driver::ParseMySQLDSN(gormdb::testing::MySQLDSN()));
  }
  // The statements on this project's tables that wait for a row lock now.
  std::int64_t LockWaits() {
    auto* store = dynamic_cast<gormdb::gormdb*>(db_.get());
    if (GetParam() == Dialect::kPostgres) {
      std::vector<gormdb::driver::Value> args{"%" + project_ + "%"};
      const gormdb::driver::Value v =
          store->DB()
              ->Exec(Context{}, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE ?", args)
              .rows.at(0).at(0);
      if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
      return std::stoll(gormdb::driver::Describe(v));
    }
    // MariaDB lists a waiting transaction with its statement in the engine's report.
    const auto rows = store->DB()->Exec(Context{}, "SHOW ENGINE INNODB STATUS").rows;
    std::string report;
    if (!rows.empty()) {
      if (const auto* text = std::get_if<std::string>(&rows[0].back())) report = *text;
      if (const auto* bytes = std::get_if<gormdb::driver::Bytes>(&rows[0].back())) report = bytes->data;
    }
    std::int64_t n = 0;
    for (std::size_t at = report.find("---TRANSACTION "); at != std::string::npos;) {
      const std::size_t next = report.find("---TRANSACTION ", at + 1);
      const std::string one = report.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (one.find("LOCK WAIT") != std::string::npos && one.find(project_) != std::string::npos) ++n;
      at = next;
    }
    return n;
  }
  // Waits (polling) until done() holds; a wait that never ends fails the test. The bound is a
  // time, not a count of polls: a poll that reads the server's activity is slow on a busy machine.
  void WaitUntil(const std::function<bool()>& done) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (done()) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the awaited state never came";
  }
  // Holds the next archive batch at its first copy: an uncommitted row of the connection with
  // the id of the first record to move makes the batch's insert wait for the connection's end.
  std::unique_ptr<gormdb::driver::Connection> HoldArchiveCopyOf(const std::string& id) {
    // An empty run makes the archive tables.
    store_->TransferArcLogs(ctx_, project_, "archive", At(20, 0), At(21, 0), Condition{});
    WaitMoves();
    auto hold = Other();
    hold->Begin({});
    const std::string q = GetParam() == Dialect::kMySQL ? "`" : "\"";
    hold->Exec({}, "INSERT INTO " + Quoted("driver_instruct_archive") + " (id, " + q + "user" + q + ", " + q + "time" +
                       q + ") VALUES ('" + id + "', 'holder', '2024-01-01 00:00:00')");
    return hold;
  }
  // Archives record "a" (with its relation and report), then holds the row id of table locked
  // on a connection of its own until that connection ends its transaction.
  std::unique_ptr<gormdb::driver::Connection> ArchiveAAndHold(const std::string& table, const std::string& id) {
    Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)}});
    EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 1);
    WaitMoves();
    auto hold = Other();
    hold->Begin({});
    hold->Exec({}, "SELECT id FROM " + Quoted(table) + " WHERE id = '" + id + "' FOR UPDATE");
    return hold;
  }
  void UnblockLogDeletes() {
    switch (GetParam()) {
      case Dialect::kSQLite: Exec("DROP TRIGGER no_log_delete"); break;
      case Dialect::kPostgres: Exec("DROP TRIGGER no_log_delete ON " + Quoted("driver_instruct_log")); break;
      case Dialect::kMySQL: Exec("DROP TRIGGER `" + project_ + "`.no_log_delete"); break;
    }
  }
};

Condition FullCondition() {
  Condition c;
  c.TableRecord = IdName{"r1", "asset"};
  c.Tables = {IdName{"t1", "T1"}};
  c.Users = {IdName{"u1", "U1"}};
  c.Commands = {IdName{"not-used", "open"}};  // matched by name, not id
  return c;
}

TEST_P(ArchiveTest, ArchivesTheMatchingRecordsInBatchesAndTouchesNothingElse) {
  std::vector<Seed> seeds;
  for (int i = 0; i < 2500; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "m%04d", i);
    // "r1x" holds the condition's record id inside a longer id.
    seeds.push_back({id, "u1", "t1", i % 2 ? "r1" : "r1x", "open", At(1, 0, i)});
  }
  seeds.push_back({"o-time", "u1", "t1", "r1", "open", At(1, 0).Add(-1s)});
  seeds.push_back({"o-table", "u1", "t2", "r1", "open", At(1, 1)});
  seeds.push_back({"o-user", "u2", "t1", "r1", "open", At(1, 1)});
  seeds.push_back({"o-command", "u1", "t1", "r1", "close", At(1, 1)});
  seeds.push_back({"o-record", "u1", "t1", "r2", "open", At(1, 1)});
  seeds.push_back({"o-late", "u1", "t1", "r1", "open", At(2, 0).Add(1s)});
  Insert(seeds);

  LogCapture logs;
  // The later time first: the mover orders the two itself.
  EXPECT_EQ(store_->HandleLogs(ctx_, project_, "archive", At(2, 0), At(1, 0), FullCondition()), 2500);
  WaitMoves();
  EXPECT_EQ(logs.Count("每次清除或归档1000条记录，一共2500条记录，需执行3次"), 1);
  EXPECT_EQ(logs.Count("项目[" + project_ + "]处理指令记录成功: 共2500条记录"), 1);
  EXPECT_EQ(logs.Count("项目[" + project_ + "]指令状态归档成功, 数量: 2500"), 1) << logs.Text();

  ExpectCounts(6, 2500);
  EXPECT_EQ(IdsOf("driver_instruct"),
            (std::vector<std::string>{"o-command", "o-late", "o-record", "o-table", "o-time", "o-user"}));
  // A record moves whole and unchanged.
  ArcInstruct archived;
  db_->FindByID(ctx_, project_, "driver_instruct_archive", "m0007", &archived);
  EXPECT_EQ(archived.User, "u1");
  EXPECT_EQ(archived.TableData, std::optional<std::string>(R"(["r1"])"));
  EXPECT_TRUE(archived.Time.Equal(At(1, 0, 7)));
  ArcLog report;
  db_->FindByID(ctx_, project_, "driver_instruct_log_archive", "log-m0007", &report);
  EXPECT_EQ(report.SerialNo, "sn-m0007");
  EXPECT_EQ(report.Status, "成功");
}

TEST_P(ArchiveTest, CleaningDeletesWithoutCopyingAndOneBoundCoversEverythingBefore) {
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)},
          {"b", "u1", "t1", "r1", "open", At(1, 2)},
          {"old", "u1", "t1", "r1", "open", At(1, 0).AddDate(-1, 0, 0)},
          {"later", "u1", "t1", "r1", "open", At(3, 0)},
          {"other", "u9", "t1", "r1", "open", At(1, 1)}});
  LogCapture logs;
  // Only an end: the range runs from the zero time.
  EXPECT_EQ(store_->HandleLogs(ctx_, project_, "clean", Time(), At(2, 0), FullCondition()), 3);
  WaitMoves();
  EXPECT_EQ(logs.Count("项目[" + project_ + "]指令状态清除成功, 数量: 3"), 1) << logs.Text();
  ExpectCounts(2, 0);
  EXPECT_EQ(IdsOf("driver_instruct"), (std::vector<std::string>{"later", "other"}));

  // A range that matches nothing runs no batch.
  EXPECT_EQ(store_->HandleLogs(ctx_, project_, "clean", At(5, 0), Time(), FullCondition()), 1);  // "later"
  EXPECT_EQ(store_->HandleLogs(ctx_, project_, "archive", At(20, 0), At(21, 0), Condition{}), 0);
  WaitMoves();
  EXPECT_EQ(logs.Count("每次清除或归档1000条记录，一共0条记录，需执行0次"), 1);
  ExpectCounts(1, 0);
}

TEST_P(ArchiveTest, AFaultBetweenCopyAndDeleteLeavesEveryRecordInOnePlace) {
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)},
          {"b", "u1", "t1", "r1", "open", At(1, 2)},
          {"c", "u1", "t1", "r1", "open", At(1, 3)}});
  BlockLogDeletes();
  {
    LogCapture logs;
    EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 3);
    WaitMoves();
    EXPECT_EQ(logs.Count("删除指令日志信息失败: "), 1) << logs.Text();
    EXPECT_EQ(logs.Count("指令状态归档成功"), 0);
  }
  // The batch copied, deleted instructions and relations, then failed: all of it rolled back.
  ExpectCounts(3, 0);

  // A later run over the same range moves the records once.
  UnblockLogDeletes();
  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 3);
  WaitMoves();
  ExpectCounts(0, 3);
}

TEST_P(ArchiveTest, ARecordLandingDuringABatchStaysLiveAndTheBatchDeletesOnlyWhatItCopied) {
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)},
          {"b", "u1", "t1", "r1", "open", At(1, 2)},
          {"c", "u1", "t1", "r1", "open", At(1, 3)}});
  ReportWhileDeleting();
  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 3);
  WaitMoves();
  EXPECT_EQ(IdsOf("driver_instruct_archive"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(CountOf("driver_instruct"), 0);
  EXPECT_EQ(IdsOf<ArcRelation>("driver_instruct_relations_archive"), (std::vector<std::string>{"rel-a", "rel-b", "rel-c"}));
  // What came after the batch read its rows was not copied, so it was not deleted either; the
  // late reports of the archived records are moved after the batches, beside their records.
  EXPECT_EQ(IdsOf<ArcRelation>("driver_instruct_relations"), (std::vector<std::string>{"late-rel-a", "late-rel-b", "late-rel-c"}));
  EXPECT_EQ(IdsOf<ArcLog>("driver_instruct_log_archive"),
            (std::vector<std::string>{"late-a", "late-b", "late-c", "log-a", "log-b", "log-c"}));
  EXPECT_EQ(CountOf("driver_instruct_log"), 0);
}

TEST_P(ArchiveTest, StoppingTheServiceEndsAMoveWithEveryRecordInOnePlace) {
  std::vector<Seed> seeds;
  for (int i = 0; i < 2500; ++i) seeds.push_back({"s" + std::to_string(i), "u1", "t1", "r1", "open", At(1, 0, i)});
  Insert(seeds);
  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 2500);
  // Stop once the first batch is in: the second is then running or about to.
  for (int i = 0; i < 2000 && CountOf("driver_instruct_archive") < 1000; ++i) std::this_thread::sleep_for(2ms);
  store_->Stop();
  EXPECT_TRUE(store_->WaitMoves(0ms));

  for (auto [live, archived] : {std::pair{"driver_instruct", "driver_instruct_archive"},
                                std::pair{"driver_instruct_relations", "driver_instruct_relations_archive"},
                                std::pair{"driver_instruct_log", "driver_instruct_log_archive"}}) {
    SCOPED_TRACE(live);
    std::int64_t left = CountOf(live);
    EXPECT_EQ(left + CountOf(archived), 2500);
    EXPECT_TRUE(left == 0 || left % 1000 == 500) << left;  // whole batches only
  }
  std::vector<std::string> liveIds = IdsOf("driver_instruct");
  std::vector<std::string> archivedIds = IdsOf("driver_instruct_archive");
  std::sort(liveIds.begin(), liveIds.end());
  std::sort(archivedIds.begin(), archivedIds.end());
  std::vector<std::string> both;
  std::set_intersection(liveIds.begin(), liveIds.end(), archivedIds.begin(), archivedIds.end(),
                        std::back_inserter(both));
  EXPECT_TRUE(both.empty());
}

TEST_P(ArchiveTest, DeletingArchivedRecordsHonoursUsersAndCommands) {
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)},
          {"b", "u1", "t1", "r1", "open", At(1, 2)},
          {"c", "u1", "t1", "r1", "close", At(1, 3)},
          {"d", "u2", "t1", "r1", "open", At(1, 4)},
          {"e", "u1", "t1", "r1", "open", At(3, 0)}});
  // Nothing archived yet: nothing to delete, no error.
  EXPECT_EQ(store_->DeleteArcLogByConfigs(ctx_, project_, At(1, 0), At(2, 0), Condition{}), 0);

  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(4, 0), Condition{}), 5);
  WaitMoves();
  ExpectCounts(0, 5);

  Condition c;
  c.Users = {IdName{"u1", ""}};
  c.Commands = {IdName{"", "open"}};
  EXPECT_EQ(store_->DeleteArcLogByConfigs(ctx_, project_, At(2, 0), At(1, 0), c), 2);
  EXPECT_EQ(IdsOf("driver_instruct_archive"), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(CountOf("driver_instruct_relations_archive"), 3);
  EXPECT_EQ(CountOf("driver_instruct_log_archive"), 3);
  ArcRelation gone;
  db_->FindByID(ctx_, project_, "driver_instruct_relations_archive", "rel-a", &gone);
  EXPECT_TRUE(gone.ID.empty());
}

TEST_P(ArchiveTest, RefusesAnOpenRangeAndMovesAfterStop) {
  for (auto run : {std::function<void()>([&] {
                     store_->TransferArcLogs(ctx_, project_, "archive", Time(), Time(), Condition{});
                   }),
                   std::function<void()>([&] { store_->DeleteArcLogByConfigs(ctx_, project_, Time(), Time(), Condition{}); })}) {
    try {
      run();
      ADD_FAILURE() << "no failure";
    } catch (const kit::errors::ResponseError& e) {
      EXPECT_EQ(e.StatusCode(), 400);
      EXPECT_EQ(e.Code(), 130050001);
      EXPECT_EQ(e.Message(), "起始时间与结束时间不能同时为空");
    }
  }
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)}});
  store_->Stop();
  try {
    store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{});
    ADD_FAILURE() << "a move started after Stop";
  } catch (const kit::errors::ResponseError&) {
    ADD_FAILURE() << "a plain error was expected";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("服务正在停止"), std::string::npos);
  }
  ExpectCounts(1, 0);
}

// An archive table left by an older run without a column of today's records gains it when a run
// starts, and the run moves its records whole.
TEST_P(ArchiveTest, AnOlderArchiveTableGainsTheColumnItLacks) {
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)}});
  store_->TransferArcLogs(ctx_, project_, "archive", At(20, 0), At(21, 0), Condition{});  // makes the tables
  WaitMoves();
  const std::string q = GetParam() == Dialect::kMySQL ? "`" : "\"";
  Exec("ALTER TABLE " + Quoted("driver_instruct_archive") + " DROP COLUMN " + q + "tableData" + q);
  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 1);
  WaitMoves();
  ExpectCounts(0, 1);
  ArcInstruct archived;
  db_->FindByID(ctx_, project_, "driver_instruct_archive", "a", &archived);
  EXPECT_EQ(archived.TableData, std::optional<std::string>(R"(["r1"])"));
}

// A batch locks the records it copies: an update committed from elsewhere while the batch runs
// either waits for it and then finds nothing, or is what the archive holds.
TEST_P(ArchiveTest, AnUpdateDuringABatchChangesNothingOrIsArchived) {
  if (GetParam() == Dialect::kSQLite) GTEST_SKIP() << "one writer at a time";
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)}});
  auto hold = HoldArchiveCopyOf("a");
  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 1);
  WaitUntil([&] { return LockWaits() >= 1; });  // the batch waits at its copy

  std::atomic<bool> updated{false};
  std::int64_t changed = -1;
  std::thread update([&] {
    auto other = Other();
    const std::string q = GetParam() == Dialect::kMySQL ? "`" : "\"";
    changed = other->Exec({}, "UPDATE " + Quoted("driver_instruct") + " SET " + q + "user" + q + " = 'changed' WHERE id = 'a'")
                  .rows_affected;
    updated = true;
  });
  WaitUntil([&] { return updated || LockWaits() >= 2; });
  hold->Rollback({});
  update.join();
  WaitMoves();

  ArcInstruct archived;
  db_->FindByID(ctx_, project_, "driver_instruct_archive", "a", &archived);
  EXPECT_EQ(CountOf("driver_instruct"), 0);
  EXPECT_TRUE(changed == 0 || archived.User == "changed") << changed << " row(s) changed, archived user " << archived.User;
}

// A status report for a record that was archived is stored beside it; one for a live record, or
// for no record at all, among the live reports.
TEST_P(ArchiveTest, AReportGoesWhereItsRecordIs) {
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)}, {"b", "u1", "t1", "r1", "open", At(3, 1)}});
  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 1);
  WaitMoves();
  drvsvc::model::DriverInstructLog reports(db_);
  for (const char* serial : {"sn-a", "sn-b", "sn-none"}) {
    ArcLog row{"", "驱动", serial, "成功", "", At(1, 2)};
    reports.Create(ctx_, project_, &row);
  }
  std::vector<ArcLog> archived, live;
  db_->FindFilter(ctx_, project_, "driver_instruct_log_archive", gormdb::QueryOption{}, &archived);
  db_->FindFilter(ctx_, project_, "driver_instruct_log", gormdb::QueryOption{}, &live);
  std::multiset<std::string> archivedSerials, liveSerials;
  for (const auto& r : archived) archivedSerials.insert(r.SerialNo);
  for (const auto& r : live) liveSerials.insert(r.SerialNo);
  EXPECT_EQ(archivedSerials, (std::multiset<std::string>{"sn-a", "sn-a"}));
  EXPECT_EQ(liveSerials, (std::multiset<std::string>{"sn-b", "sn-b", "sn-none"}));
}

// A report written while a batch moves its record waits for the batch and follows the record.
TEST_P(ArchiveTest, AReportDuringTheBatchThatMovesItsRecordFollowsIt) {
  if (GetParam() == Dialect::kSQLite) GTEST_SKIP() << "one writer at a time";
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)}});
  auto hold = HoldArchiveCopyOf("a");
  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 1);
  WaitUntil([&] { return LockWaits() >= 1; });  // the batch has read the reports and waits at its copy

  std::atomic<bool> written{false};
  std::thread report([&] {
    drvsvc::model::DriverInstructLog reports(db_);
    ArcLog row{"", "驱动", "sn-a", "迟到", "", At(1, 2)};
    try {
      reports.Create(ctx_, project_, &row);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    written = true;
  });
  WaitUntil([&] { return written || LockWaits() >= 2; });
  hold->Rollback({});
  report.join();
  WaitMoves();
  EXPECT_EQ(CountOf("driver_instruct_log"), 0);
  EXPECT_EQ(CountOf("driver_instruct_log_archive"), 2);
}

// Deleting archived records locks the records before their relations, as restoring does, so
// the two wait for each other instead of deadlocking: while a record is locked elsewhere, the
// delete holds none of its relations.
TEST_P(ArchiveTest, DeletingArchivedRecordsLocksRecordsFirst) {
  if (GetParam() == Dialect::kSQLite) GTEST_SKIP() << "one writer at a time";
  auto hold = ArchiveAAndHold("driver_instruct_archive", "a");
  std::int64_t deleted = -1;
  std::thread remove([&] { deleted = store_->DeleteArcLogs(ctx_, project_, {"a"}); });
  WaitUntil([&] { return LockWaits() >= 1; });

  auto probe = Other();
  probe->Begin({});
  EXPECT_NO_THROW(probe->Exec({}, "SELECT id FROM " + Quoted("driver_instruct_relations_archive") +
                                      " WHERE id = 'rel-a' FOR UPDATE NOWAIT"));
  probe->Rollback({});
  hold->Rollback({});
  remove.join();
  EXPECT_EQ(deleted, 1);
  ExpectCounts(0, 0);
}

// Restoring writes the live record before its relation, in the order of every other writer:
// while the record's row is held elsewhere, the restore holds no relation row.
TEST_P(ArchiveTest, RestoringWritesRecordsBeforeRelations) {
  if (GetParam() == Dialect::kSQLite) GTEST_SKIP() << "one writer at a time";
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)}});
  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 1);
  WaitMoves();
  const std::string q = GetParam() == Dialect::kMySQL ? "`" : "\"";
  auto hold = Other();
  hold->Begin({});
  hold->Exec({}, "INSERT INTO " + Quoted("driver_instruct") + " (id, " + q + "user" + q + ", " + q + "time" + q +
                     ") VALUES ('a', 'holder', '2024-01-01 00:00:00')");
  std::thread restore([&] { store_->RestoreLogByIDs(ctx_, project_, {"a"}); });
  WaitUntil([&] { return LockWaits() >= 1; });

  // A write of the record's relation does not wait for the restore.
  auto probe = Other();
  probe->Exec({}, GetParam() == Dialect::kPostgres ? "SET lock_timeout = 1" : "SET innodb_lock_wait_timeout = 1");
  probe->Begin({});
  EXPECT_NO_THROW(probe->Exec({}, "INSERT INTO " + Quoted("driver_instruct_relations") + " (id, instructid, " + q +
                                      "serialNo" + q + ") VALUES ('rel-a', 'a', 'sn-a')"));
  probe->Rollback({});
  hold->Rollback({});
  restore.join();
  ExpectCounts(1, 0);
}

// A batch that the database keeps choosing as a deadlock victim is run again by the store a few
// times; when it still loses, the run logs it and goes on with the next batch.
TEST_P(ArchiveTest, ABatchThatLosesToDeadlocksIsLoggedAndTheRunGoesOn) {
  if (GetParam() != Dialect::kPostgres) GTEST_SKIP() << "the victim is played by a PostgreSQL trigger";
  std::vector<Seed> seeds;
  for (int i = 0; i < 1001; ++i) seeds.push_back({"v" + std::to_string(1000 + i), "u1", "t1", "r1", "open", At(1, 0, i)});
  Insert(seeds);
  store_->TransferArcLogs(ctx_, project_, "archive", At(20, 0), At(21, 0), Condition{});  // makes the tables
  WaitMoves();
  const std::string schema = "\"" + project_ + "\"";
  // Every run of the first batch is chosen as the victim, as the database does with deadlocks.
  Exec("CREATE SEQUENCE " + schema + ".victims");
  Exec("CREATE FUNCTION " + schema + ".victim() RETURNS trigger AS $f$ BEGIN IF nextval('" + schema +
       ".victims') <= " + std::to_string(gormdb::DB::kVictimAttempts) +
       " THEN RAISE EXCEPTION 'chosen' USING ERRCODE = 'serialization_failure'; END IF; RETURN NULL; END $f$ "
       "LANGUAGE plpgsql");
  Exec("CREATE TRIGGER victim BEFORE INSERT ON " + Quoted("driver_instruct_archive") +
       " FOR EACH STATEMENT EXECUTE FUNCTION " + schema + ".victim()");
  LogCapture logs;
  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 1001);
  WaitMoves();
  EXPECT_EQ(logs.Count("项目[" + project_ + "]指令状态清除或归档第1批未完成(死锁), 继续下一批"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("项目[" + project_ + "]指令状态清除或归档结束, 1批未完成"), 1);
  ExpectCounts(1, 1000);
}

// The status reports of serial among the live and among the archived ones.
struct Placed {
  std::multiset<std::string> live, archived;
};

Placed ReportsOf(gormdb::Client& db, const std::string& project, const std::vector<std::string>& serials) {
  Placed p;
  for (auto [table, into] : {std::pair{"driver_instruct_log", &p.live}, {"driver_instruct_log_archive", &p.archived}}) {
    gormdb::QueryOption q;
    q.Filter["serialNo"] = nlohmann::json{{"$in", serials}};
    std::vector<ArcLog> rows;
    db.FindFilter(Context{}, project, table, q, &rows);
    for (const auto& r : rows) into->insert(r.ID);
  }
  return p;
}

// An archive batch that moves a record while its status report is written takes the report
// along or has it follow: it lands once, beside the record (where the report's write and the
// batch deadlock, the victim runs again).
TEST_P(ArchiveTest, AReportWrittenWhileABatchMovesItsRecordLandsOnceBesideIt) {
  LogCapture logs;
  Insert({{"a", "u1", "t1", "r1", "open", At(1, 1)}});
  std::unique_ptr<gormdb::driver::Connection> hold;
  if (GetParam() == Dialect::kSQLite) {
    // One writer at a time: the batch is played by a trigger that moves the record, its
    // relation and its reports as soon as the report is in.
    store_->TransferArcLogs(ctx_, project_, "archive", At(20, 0), At(21, 0), Condition{});  // makes the tables
    WaitMoves();
    const std::string sn = "'sn-a'";
    const auto moveAll = [&](const std::string& table, const std::string& where) {
      return "INSERT INTO " + Quoted(table + "_archive") + " SELECT * FROM " + Quoted(table) + " WHERE " + where +
             "; DELETE FROM " + Quoted(table) + " WHERE " + where + "; ";
    };
    Exec("CREATE TRIGGER batch_between AFTER INSERT ON " + Quoted("driver_instruct_log") + " WHEN NEW.\"serialNo\" = " +
         sn + " BEGIN " + moveAll("driver_instruct", "id = 'a'") + moveAll("driver_instruct_relations", "\"serialNo\" = " + sn) +
         moveAll("driver_instruct_log", "\"serialNo\" = " + sn) + "END");
  } else {
    // The batch waits for the record's relation, held here; the report's write comes to wait
    // behind it.
    hold = Other();
    hold->Begin({});
    hold->Exec({}, "SELECT id FROM " + Quoted("driver_instruct_relations") + " WHERE id = 'rel-a' FOR UPDATE");
    EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(1, 2), Condition{}), 1);
    WaitUntil([&] { return LockWaits() >= 1; });
  }
  std::string failure;
  ArcLog row{"", "驱动", "sn-a", "成功", "", At(1, 1, 30)};
  std::thread report([&] {
    drvsvc::model::DriverInstructLog reports(db_);
    failure = FailureOf([&] { reports.Create(ctx_, project_, &row); });
  });
  if (hold) {
    WaitUntil([&] { return LockWaits() >= 2; });
    hold->Rollback({});
  }
  report.join();
  WaitMoves();
  if (GetParam() == Dialect::kSQLite) Exec("DROP TRIGGER batch_between");
  EXPECT_EQ(failure, "");
  const Placed placed = ReportsOf(*db_, project_, {"sn-a"});
  EXPECT_EQ(placed.live, std::multiset<std::string>{});
  EXPECT_EQ(placed.archived, (std::multiset<std::string>{"log-a", row.ID}));
}

// A report whose write waits past its caller's end (here for the archived relation, held as a
// deletion of archived records or a restore holds it) is told stored only when it is, beside
// its record, and told failed only when nothing of it is stored, then or later.
TEST_P(ArchiveTest, AReportWaitingPastItsCallerIsToldFailedOnlyWhenNotStored) {
  if (GetParam() == Dialect::kSQLite) GTEST_SKIP() << "one writer at a time: the insert would wait as well";
  auto hold = ArchiveAAndHold("driver_instruct_relations_archive", "rel-a");
  std::exception_ptr failure;
  ArcLog row{"", "驱动", "sn-a", "成功", "", At(1, 2)};
  std::thread report([&] {
    auto caller = kit::contextx::WithTimeout(ctx_, 300ms);
    drvsvc::model::DriverInstructLog reports(db_);
    try {
      reports.Create(caller.ctx, project_, &row);
    } catch (...) {
      failure = std::current_exception();
    }
    caller.cancel();
  });
  report.join();  // its caller's time ended, while it waited or before (the wait need not be seen)
  hold->Rollback({});
  WaitUntil([&] { return LockWaits() == 0; });  // a statement still waiting at the server has run
  const Placed placed = ReportsOf(*db_, project_, {"sn-a"});
  EXPECT_EQ(placed.live, std::multiset<std::string>{});
  if (!failure) {
    EXPECT_EQ(placed.archived, (std::multiset<std::string>{"log-a", row.ID}));
  } else if (!gormdb::IsOutcomeUnknown(failure)) {
    EXPECT_EQ(placed.archived, (std::multiset<std::string>{"log-a"})) << kit::errors::Text(failure);
  }
}

// Reports stored live beside records while their batch moves them (by a writer that does not
// wait for the relation) are moved after the batch; one that cannot move, its id archived
// already, is logged and skipped, and keeps neither the others of its batch nor those of later
// batches from moving.
TEST_P(ArchiveTest, AReportThatCannotMoveKeepsNoOtherFromItsRecord) {
  std::vector<Seed> seeds;
  for (int i = 0; i < 1001; ++i) seeds.push_back({"k" + std::to_string(1000 + i), "u1", "t1", "r1", "open", At(1, 0, i)});
  Insert(seeds);
  store_->TransferArcLogs(ctx_, project_, "archive", At(20, 0), At(21, 0), Condition{});  // makes the tables
  WaitMoves();
  // The late report of the first record is archived already (posted again with its id, say).
  std::vector<ArcLog> twin = {{"late-k1000", "驱动", "sn-k1000", "迟到", "", At(1, 2)}};
  db_->Save(ctx_, project_, "driver_instruct_log_archive", &twin);
  ReportWhileDeleting();
  LogCapture logs;
  EXPECT_EQ(store_->TransferArcLogs(ctx_, project_, "archive", At(1, 0), At(2, 0), Condition{}), 1001);
  WaitMoves();
  EXPECT_EQ(logs.Count("指令日志[late-k1000]未能随指令记录归档, 已跳过"), 1) << logs.Text();
  EXPECT_EQ(IdsOf<ArcLog>("driver_instruct_log"), std::vector<std::string>{"late-k1000"});
  EXPECT_EQ(CountOf("driver_instruct_log_archive"), 2 * 1001) << "every report but the one beside its record";
}

// Status reports written by several writers while archive runs move their records: none is told
// failed while it is stored, and none stays live beside its archived record.
TEST_P(ArchiveTest, ReportsWrittenWhileArchiveRunsMoveTheirRecordsStayBesideThem) {
  constexpr int kRuns = 8, kPerRun = 40, kWriters = 6;
  std::vector<Seed> seeds;
  for (int r = 0; r < kRuns; ++r)
    for (int k = 0; k < kPerRun; ++k)
      seeds.push_back({"s" + std::to_string(100 + r) + "x" + std::to_string(100 + k), "u1", "t1", "r1", "open",
                       At(1 + r, 1, k)});
  Insert(seeds);
  store_->TransferArcLogs(ctx_, project_, "archive", At(20, 0), At(21, 0), Condition{});  // makes the tables
  WaitMoves();

  std::atomic<int> run{0}, writes{0};
  std::atomic<bool> done{false};
  struct Told {
    std::string id, serial, failure;
  };
  std::vector<std::vector<Told>> told(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      drvsvc::model::DriverInstructLog reports(db_);
      for (int n = 0; !done; ++n) {
        // The records of the run going on now, and of the one before.
        const int r = std::max(0, std::min(kRuns - 1, run.load() - (n % 2)));
        ArcLog row{"", "驱动", "sn-" + seeds[static_cast<std::size_t>(r * kPerRun + (n * kWriters + w) % kPerRun)].id,
                   "成功", "", At(1 + r, 2)};
        std::string failure = FailureOf([&] { reports.Create(ctx_, project_, &row); });
        told[static_cast<std::size_t>(w)].push_back({row.ID, row.SerialNo, failure});
        ++writes;
      }
    });
  // Each run starts once the writers have written reports of its records, and the writers stop
  // once they have written after the last run.
  const auto someWritten = [&] {
    const int before = writes;
    WaitUntil([&] { return writes >= before + kWriters; });
  };
  for (int r = 0; r < kRuns; ++r) {
    run = r;
    someWritten();
    store_->TransferArcLogs(ctx_, project_, "archive", At(1 + r, 0), At(1 + r, 2), Condition{});
    WaitMoves();
  }
  someWritten();
  done = true;
  for (auto& t : writers) t.join();

  std::vector<ArcLog> live, archived;
  db_->FindFilter(ctx_, project_, "driver_instruct_log", gormdb::QueryOption{}, &live);
  db_->FindFilter(ctx_, project_, "driver_instruct_log_archive", gormdb::QueryOption{}, &archived);
  std::multiset<std::string> stored;
  for (const auto& r : live) stored.insert(r.ID);
  for (const auto& r : archived) stored.insert(r.ID);
  int written = 0, failedWhileStored = 0, lost = 0;
  for (const auto& one : told)
    for (const auto& t : one) {
      ++written;
      if (!t.failure.empty() && stored.count(t.id) > 0) ++failedWhileStored;
      if (t.failure.empty() && stored.count(t.id) != 1) ++lost;
    }
  EXPECT_GT(written, kRuns * 2);
  EXPECT_EQ(failedWhileStored, 0);
  EXPECT_EQ(lost, 0);
  // Every record was archived: no report stays live.
  EXPECT_EQ(CountOf("driver_instruct"), 0);
  EXPECT_EQ(live.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ArchiveTest, kDialects, gormdb::testing::DialectName());

}  // namespace
}  // namespace cycletest

// Callers that go away: on every dialect, with idle connections kept, a caller's context that
// ends at any statement boundary of a transaction leaves no connection inside a transaction and
// no caller told the opposite of what was stored; a write whose context ends while it commits
// is reported as stored; and concurrent first writes of a new project all succeed.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"

namespace gormdb {
namespace {

using namespace std::chrono_literals;
using driver::Dialect;
using driver::Value;
using kit::contextx::Context;
using kit::entitys::Column;
using kit::entitys::TableDef;
namespace CT = kit::entitys;

constexpr Column kItemColumns[] = {
    {"ID", "id", CT::ColumnType::kText, 40, CT::kKeyColumn, "标识"},
    {"Name", "name", CT::ColumnType::kText, 0, CT::kNotNull | CT::kIndex, "名称"},
};
struct Item {
  std::string ID;
  std::string Name;
  KIT_FIELDS(Item, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"))
  static constexpr std::string_view TableName() { return "leave_item"; }
  static const TableDef& Columns() {
    static const TableDef t{"leave_item", kItemColumns, {}};
    return t;
  }
};

constexpr Column kMarkColumns[] = {
    {"ID", "id", CT::ColumnType::kText, 40, CT::kKeyColumn, {}},
    {"ItemID", "itemId", CT::ColumnType::kText, 0, CT::kNullable | CT::kIndex, "对象"},
};
struct Mark {
  std::string ID;
  std::string ItemID;
  KIT_FIELDS(Mark, KIT_FIELD(ID, "id"), KIT_FIELD(ItemID, "itemId"))
  static constexpr std::string_view TableName() { return "leave_mark"; }
  static const TableDef& Columns() {
    static const TableDef t{"leave_mark", kMarkColumns, {}};
    return t;
  }
};

const std::string kItems = "leave_item";
const std::string kMarks = "leave_mark";

class LeavingTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    DBConfig c = testing::StoreSettings(GetParam(), dir_);
    c.MaxIdleConns = 16;
    c.LogLevel = static_cast<std::int64_t>(LogLevel::kInfo);
    opened_ = NewDB(c, stopper_.Writer());
    // The observer: a pool of its own, which never shares a connection with the store's.
    DBConfig o = testing::StoreSettings(GetParam(), dir_);
    o.MaxIdleConns = 2;
    observer_ = NewDB(o);
    // The process's own: the tests of this file run at once in processes of their own, and each
    // drops its project's database first.
    project_ = "leave_" + std::string(testing::DialectLabel(GetParam())) + "_" + std::to_string(::getpid());
    for (char& ch : project_) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    observer_.client->DropDB(project_);
    if (GetParam() == Dialect::kSQLite) {
      observer_.client->DropTable(project_, kItems);
      observer_.client->DropTable(project_, kMarks);
    }
  }
  void TearDown() override {
    if (observer_.client) observer_.client->DropDB(project_);
    if (opened_.cleanup) opened_.cleanup();
    if (observer_.cleanup) observer_.cleanup();
  }

  Client& store() { return *opened_.client; }
  // Whether the observer finds the item (and its mark) stored.
  bool Stored(const std::string& id) {
    std::vector<Item> items;
    std::vector<Mark> marks;
    QueryOption q;
    q.Filter = Map{{"id", id}};
    observer_.client->FindFilter({}, project_, kItems, q, &items);
    q.Filter = Map{{"itemId", id}};
    observer_.client->FindFilter({}, project_, kMarks, q, &marks);
    EXPECT_EQ(items.size(), marks.size()) << id << ": an item without its mark, or the reverse";
    return !items.empty();
  }
  void SaveBoth(const Context& ctx, const std::string& id) {
    Item item{id, "n-" + id};
    Mark mark{"m-" + id, id};
    const Insertion both[] = {{kItems, &item}, {kMarks, &mark}};
    store().SaveAll(ctx, project_, both);
  }
  // After a run: a write acknowledged now is stored, and reaches the observer.
  void ExpectAWriteAfterwardsIsStored(const std::string& id) {
    ASSERT_NO_THROW(SaveBoth({}, id)) << id;
    EXPECT_TRUE(Stored(id)) << id << ": acknowledged, but not stored";
    EXPECT_NO_THROW(store().Update({}, project_, kItems, id, Map{{"name", "again"}})) << id;
  }

  testing::TempDir dir_;
  testing::StatementStopper stopper_;
  NewDBResult opened_;
  NewDBResult observer_;
  std::string project_;
};

// Each kind of transaction, its caller's context ended after each of its statements in turn.
TEST_P(LeavingTest, AContextEndedAtAnyStatementLeavesNoTransactionOpen) {
  SaveBoth({}, "warm");  // the tables exist: every run takes the same statements
  struct Case {
    const char* name;
    // Runs the transaction for the ids of one run; the outcome of each id is set to whether its
    // caller was told the write succeeded.
    std::function<void(const Context&, const std::vector<std::string>&, std::vector<bool>&)> run;
    int callers;
  };
  const Case cases[] = {
      {"record with relation",
       [&](const Context& ctx, const std::vector<std::string>& ids, std::vector<bool>& ok) {
         try {
           SaveBoth(ctx, ids[0]);
           ok[0] = true;
         } catch (...) {
         }
       },
       1},
      // Callers that come together share one transaction (SQLite) and each runs alone after a
      // failure of the shared one.
      {"shared commits",
       [&](const Context& ctx, const std::vector<std::string>& ids, std::vector<bool>& ok) {
         std::vector<std::thread> callers;
         std::vector<char> saved(ids.size(), 0);  // one byte per caller: vector<bool> packs bits
         for (std::size_t i = 0; i < ids.size(); ++i)
           callers.emplace_back([&, i] {
             try {
               SaveBoth(ctx, ids[i]);
               saved[i] = 1;
             } catch (...) {
             }
           });
         for (auto& t : callers) t.join();
         for (std::size_t i = 0; i < ids.size(); ++i) ok[i] = saved[i] != 0;
       },
       3},
      // A transaction that reads, changes and deletes, as the store's callers run them.
      {"read, update, delete, insert",
       [&](const Context& ctx, const std::vector<std::string>& ids, std::vector<bool>& ok) {
         SaveBoth({}, ids[0] + "-old");
         try {
           store().Transaction(ctx, [&](SimpleClient& tx) {
             std::vector<Item> old;
             QueryOption q;
             q.Filter = Map{{"id", ids[0] + "-old"}};
             tx.FindMany(ctx, project_, kItems, q, &old);
             tx.Update(ctx, project_, kItems, ids[0] + "-old", Map{{"name", "changed"}});
             tx.DeleteByID(ctx, project_, kMarks, "m-" + ids[0] + "-old");
             tx.DeleteByID(ctx, project_, kItems, ids[0] + "-old");
             Item item{ids[0], "new"};
             Mark mark{"m-" + ids[0], ids[0]};
             tx.Create(ctx, project_, kItems, &item);
             tx.Create(ctx, project_, kMarks, &mark);
           });
           ok[0] = true;
         } catch (...) {
         }
         // The old pair went exactly when the new one came.
         EXPECT_EQ(Stored(ids[0] + "-old"), !Stored(ids[0])) << ids[0];
       },
       1},
  };
  int run = 0;
  for (const Case& c : cases) {
    // A run whose context does not end counts the statements.
    std::vector<std::string> ids;
    for (int i = 0; i < c.callers; ++i) ids.push_back("dry" + std::to_string(run) + "_" + std::to_string(i));
    std::vector<bool> ok(ids.size(), false);
    stopper_.Arm(0);
    c.run(Context(), ids, ok);
    const int statements = stopper_.Seen();
    ASSERT_GT(statements, 0) << c.name;
    for (int after = 0; after <= statements; ++after) {
      SCOPED_TRACE(std::string(c.name) + ", context ended after statement " + std::to_string(after));
      ++run;
      ids.clear();
      for (int i = 0; i < c.callers; ++i) ids.push_back("r" + std::to_string(run) + "_" + std::to_string(i));
      std::vector<bool> outcome(ids.size(), false);
      Context ctx = stopper_.Arm(after == 0 ? -1 : after);  // 0: ended before anything
      c.run(ctx, ids, outcome);
      stopper_.Arm(0);
      // The next write may get the run's connection: what it commits is its own only.
      ExpectAWriteAfterwardsIsStored("after" + std::to_string(run));
      for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(Stored(ids[i]), outcome[i]) << ids[i] << (outcome[i] ? ": told stored" : ": told failed");
    }
  }
}

// The commit case where a statement can make the commit take long enough to end a context
// inside it (no such statement makes a COMMIT of MariaDB slow).
class CommitTest : public LeavingTest {};

// A write whose caller's context ends while it commits is reported as it ended: stored.
TEST_P(CommitTest, AContextEndedDuringTheCommitReportsTheStoredWrite) {
  SaveBoth({}, "warm");
  auto* raw = dynamic_cast<gormdb*>(opened_.client.get());
  ASSERT_NE(raw, nullptr);
  const auto& db = raw->DB();
  const std::string items = raw->Table(project_, kItems).Quoted();
  auto [ctx, cancel] = kit::contextx::WithCancel(Context());
  std::exception_ptr err;
  switch (GetParam()) {
    case Dialect::kSQLite: {
      // One statement that writes many rows (and commits as it ends), its context ended while it
      // runs (it holds the file's write lock): SQLite checks the context in its steps, after its
      // commit too.
      std::atomic<bool> finished{false};
      std::thread writer([&, ctx = ctx] {
        try {
          db->Exec(ctx,
                   "INSERT INTO " + items +
                       " (id, name) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
                       "SELECT 'bulk' || x, 'bulk' FROM c");
        } catch (...) {
          err = std::current_exception();
        }
        finished = true;
      });
      EXPECT_TRUE(testing::AwaitSQLiteWriter(testing::StoreSettings(Dialect::kSQLite, dir_).Sqlite3.Path,
                                             [&] { return finished.load(); }))
          << "the insert never ran";
      cancel();
      writer.join();
      break;
    }
    case Dialect::kPostgres: {
      // A deferred constraint trigger makes COMMIT itself take a while; the context ends once the
      // server shows the COMMIT running.
      db->Exec({}, "CREATE OR REPLACE FUNCTION " + driver::QuoteIdentifier(Dialect::kPostgres, project_) +
                       ".slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(1); RETURN NULL; END $$");
      db->Exec({}, "CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON " + items +
                       " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " +
                       driver::QuoteIdentifier(Dialect::kPostgres, project_) + ".slow_commit()");
      std::thread writer([&, ctx = ctx] {
        try {
          db->Transaction(ctx, [&](Tx& tx) {
            tx.Exec(ctx, "INSERT INTO " + items + " (id, name) VALUES (?, ?)",
                    std::vector<Value>{std::string("bulk1"), std::string("bulk")});
          });
        } catch (...) {
          err = std::current_exception();
        }
      });
      const auto until = std::chrono::steady_clock::now() + 60s;
      bool committing = false;
      while (!committing && std::chrono::steady_clock::now() < until) {
        auto r = dynamic_cast<gormdb*>(observer_.client.get())
                     ->DB()
                     ->Exec({}, "SELECT count(*) FROM pg_stat_activity WHERE query = 'COMMIT' AND state = 'active'");
        committing = cell::Int(r.rows.at(0).at(0)) > 0;
        if (!committing) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(committing) << "the commit never ran";
      cancel();
      writer.join();
      break;
    }
    case Dialect::kMySQL:
      FAIL() << "not instantiated for MariaDB";
  }
  std::vector<Item> rows;
  QueryOption q;
  q.Filter = Map{{"name", "bulk"}};
  q.WithoutBody = true;
  const std::int64_t stored = observer_.client->FindFilter({}, project_, kItems, q, &rows);
  EXPECT_GT(stored, 0);
  EXPECT_EQ(err == nullptr, stored > 0) << (err ? kit::errors::Text(err) : "told stored");
  ExpectAWriteAfterwardsIsStored("after");
}

INSTANTIATE_TEST_SUITE_P(Dialects, LeavingTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectName());
INSTANTIATE_TEST_SUITE_P(Dialects, CommitTest, ::testing::Values(Dialect::kSQLite, Dialect::kPostgres),
                         testing::DialectName());

// The first writes of a new project, all at once from two pools (as two processes would): each
// missing table is made once per pool, the other pool's creation counts as made, all succeed.
class FirstWritesTest : public ::testing::TestWithParam<Dialect> {};

TEST_P(FirstWritesTest, ConcurrentFirstWritesOfANewProjectAllSucceed) {
  testing::TempDir dir;
  const std::string project = "leave_first_" + std::to_string(::getpid());
  DBConfig c = testing::StoreSettings(GetParam(), dir);
  c.MaxIdleConns = 16;
  NewDBResult pools[2] = {NewDB(c), NewDB(c)};
  for (auto& p : pools) p.client->DropDB(project);
  constexpr int kCallers = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      Item item{"first" + std::to_string(i), "n"};
      Mark mark{"m" + std::to_string(i), item.ID};
      const Insertion both[] = {{kItems, &item}, {kMarks, &mark}};
      try {
        pools[i % 2].client->SaveAll({}, project, both);
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << item.ID << ": " << e.what();
      }
    });
  for (auto& t : callers) t.join();
  // For the reader of the test's output; speed is measured by the benchmarks.
  RecordProperty("first_writes_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pools[0].client->Count({}, project, kItems, QueryOption{}, Item{}), kCallers);
  EXPECT_EQ(pools[1].client->Count({}, project, kMarks, QueryOption{}, Mark{}), kCallers);
  pools[0].client->DropDB(project);
  for (auto& p : pools) p.cleanup();
}

INSTANTIATE_TEST_SUITE_P(Servers, FirstWritesTest, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectName());

}  // namespace
}  // namespace gormdb

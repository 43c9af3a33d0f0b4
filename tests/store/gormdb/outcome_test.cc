// What a caller is told agrees with what is stored when a commit's or a statement's answer is
// lost or held (a proxy between the store and the server), a server gone silent holds no caller
// past its bound, and a pooled connection is never inside a transaction: one that a plain BEGIN
// left open is not handed out again, one whose rollback ran after its caller's context ended is
// kept.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/logger/logger.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/interrupt.h"
#include "store/gormdb/proxy.h"
#include "store/gormdb/support.h"

namespace gormdb {
namespace {

using namespace std::chrono_literals;
using driver::Dialect;
using driver::Value;
using kit::contextx::Context;
using kit::entitys::Column;
using kit::entitys::TableDef;
using testing::FaultProxy;

// How far past its bound a freed caller may come back on a loaded machine; every fault here
// holds its caller until the proxy goes, kHeld later.
constexpr auto kMargin = 5s;
namespace CT = kit::entitys;

constexpr Column kPartColumns[] = {
    {"ID", "id", CT::ColumnType::kText, 40, CT::kKeyColumn, "标识"},
    {"Name", "name", CT::ColumnType::kText, 0, CT::kNullable, "名称"},
};
struct Part {
  std::string ID;
  std::string Name;
  KIT_FIELDS(Part, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"))
  static constexpr std::string_view TableName() { return "outcome_part"; }
  static const TableDef& Columns() {
    static const TableDef t{"outcome_part", kPartColumns, {}};
    return t;
  }
};
const std::string kParts = "outcome_part";
const std::string kLinks = "outcome_link";

// A store that reaches its server through a proxy, and an observer that does not.
class CommitOutcomeTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    proxy_ = testing::ProxyFor(GetParam());
    DBConfig c = testing::Via(testing::StoreSettings(GetParam(), dir_), *proxy_);
    c.MaxIdleConns = 4;
    // The statement log as it goes, with a long insert's text cut short.
    store_ = NewDB(c, [](std::string_view line) {
      kit::logger::Print(kit::logger::Stream::kStdout, line.substr(0, 400));
    });
    observer_ = NewDB(testing::StoreSettings(GetParam(), dir_));
    project_ = testing::LowerName("outcome_" + std::string(testing::DialectLabel(GetParam())) + "_" + std::to_string(::getpid()));
    observer_.client->DropDB(project_);
    Save({}, "warm");  // the tables exist: the next writes are their insert and commit only
  }
  void TearDown() override {
    if (observer_.client) observer_.client->DropDB(project_);
    if (store_.cleanup) store_.cleanup();
    if (observer_.cleanup) observer_.cleanup();
  }

  // A part and its link in one transaction.
  void Save(const Context& ctx, const std::string& id) {
    Part part{id, "n"};
    Part link{"l-" + id, id};
    const Insertion both[] = {{kParts, &part}, {kLinks, &link}};
    store_.client->SaveAll(ctx, project_, both);
  }
  // A part alone, as a record's create stores it.
  void SaveOne(const Context& ctx, const std::string& id) {
    Part part{id, "n"};
    const Insertion one[] = {{kParts, &part}};
    store_.client->SaveAll(ctx, project_, one);
  }
  std::int64_t Count(const std::string& table, const std::string& id) {
    return dynamic_cast<gormdb&>(*observer_.client).CountWhere({}, project_, table, Map{{"id", id}});
  }
  bool PartStored(const std::string& id) { return Count(kParts, id) > 0; }
  // Whether the observer finds the part and its link (never one without the other).
  bool Stored(const std::string& id) {
    const std::int64_t parts = Count(kParts, id);
    EXPECT_EQ(parts, Count(kLinks, "l-" + id)) << id;
    return parts > 0;
  }
  const std::shared_ptr<DB>& Handle() { return dynamic_cast<gormdb&>(*store_.client).DB(); }

  // Far past every bound here: a call not back by then is held by its fault for good.
  static constexpr auto kHeld = 20s;
  // What a call came to, and how long it took.
  struct Outcome {
    std::exception_ptr err;
    std::chrono::steady_clock::duration took{};
  };
  // Runs call with a context that ends after `caller`, and meanwhile (on this thread) what the
  // case does while it runs. A call held past its caller's time, grace and kHeld fails the test
  // and is freed by dropping the proxy.
  Outcome RunFor(std::chrono::milliseconds caller, const std::function<void(const Context&)>& call,
                 const std::function<void()>& meanwhile = {}) {
    auto [ctx, cancel] = kit::contextx::WithTimeout(Context(), caller);
    const auto start = std::chrono::steady_clock::now();
    auto ran = std::async(std::launch::async, [&, ctx = ctx] {
      try {
        call(ctx);
      } catch (...) {
        return std::current_exception();
      }
      return std::exception_ptr();
    });
    if (meanwhile) meanwhile();
    if (ran.wait_for(caller + driver::kStatementGrace + kHeld) != std::future_status::ready) {
      ADD_FAILURE() << "the call outlived its caller's time and grace";
      proxy_.reset();  // lets the call return
    }
    Outcome out;
    out.err = ran.get();
    out.took = std::chrono::steady_clock::now() - start;
    return out;
  }
  // The threads of this process that run an interrupt (a cancel or a KILL).
  static int Interrupts() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == driver::kInterruptThread) ++n;
    }
    return n;
  }
  // Waits until the proxy has applied its faults up to `applied`: the statement is held.
  void AwaitApplied(int applied) {
    const auto until = std::chrono::steady_clock::now() + kHeld;
    while (proxy_->Applied() < applied && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GE(proxy_->Applied(), applied) << "the statement never reached the proxy";
  }

  testing::TempDir dir_;
  std::unique_ptr<FaultProxy> proxy_;
  NewDBResult store_;
  NewDBResult observer_;
  std::string project_;
};

// The answer to COMMIT is lost after the server got it (stored) or before (not stored): the
// caller is told what the server did, and the lost connection is not pooled again.
TEST_P(CommitOutcomeTest, ALostCommitAnswerIsSettledByLookingTheWriteUp) {
  struct Case {
    FaultProxy::Fault fault;
    bool stored;
  };
  for (const Case& c : {Case{FaultProxy::Fault::kCut, true}, Case{FaultProxy::Fault::kLose, false}}) {
    const std::string id = c.stored ? "cut" : "lost";
    SCOPED_TRACE(id);
    proxy_->Arm(c.fault, "COMMIT");
    const std::int64_t opened = Handle()->Stats().opened;
    std::exception_ptr err;
    try {
      Save({}, id);
    } catch (...) {
      err = std::current_exception();
    }
    EXPECT_EQ(proxy_->Applied(), c.stored ? 1 : 2);
    EXPECT_EQ(Stored(id), c.stored);
    EXPECT_EQ(err == nullptr, c.stored) << (err ? kit::errors::Text(err) : "told stored");
    EXPECT_FALSE(IsOutcomeUnknown(err)) << "settled in the caller's time";
    // Not stored: the lost connection that the caller may try again, as the client told it.
    if (err) {
      EXPECT_TRUE(IsUnreachable(err)) << kit::errors::Text(err);
    }
    // The next write runs on a connection of its own.
    ASSERT_NO_THROW(Save({}, id + "-after"));
    EXPECT_TRUE(Stored(id + "-after"));
    EXPECT_GT(Handle()->Stats().opened, opened);
  }
}

// The server's answer to COMMIT is held: the caller is answered once its time and the commit's
// grace are over, told that the outcome is unknown, and the held connection is dropped.
TEST_P(CommitOutcomeTest, AHeldCommitEndsAfterItsCallersTimeWithAnUnknownOutcome) {
  proxy_->Arm(FaultProxy::Fault::kHold, "COMMIT");
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context(), 500ms);
  auto saved = std::async(std::launch::async, [&, ctx = ctx] {
    try {
      Save(ctx, "held");
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  });
  // Far beyond the commit's bound: a commit that ignores it never returns.
  if (saved.wait_for(driver::kCommitGrace + 30s) != std::future_status::ready) {
    ADD_FAILURE() << "the commit outlived its caller's time and grace";
    proxy_.reset();  // lets the commit return
  }
  std::exception_ptr err = saved.get();
  ASSERT_NE(err, nullptr) << "told stored without an answer";
  EXPECT_TRUE(IsOutcomeUnknown(err)) << kit::errors::Text(err);
  EXPECT_NE(kit::errors::Text(err).find("unknown"), std::string::npos) << kit::errors::Text(err);
  if (proxy_) {
    ASSERT_NO_THROW(Save({}, "held-after"));
    EXPECT_TRUE(Stored("held-after"));
  }
}

// A lone insert (SaveAll with one row, as every record's create runs) whose answer is lost after
// the server stored it, or whose statement never reached the server: settled as a commit is.
TEST_P(CommitOutcomeTest, ALoneInsertWhoseAnswerIsLostIsSettledByLookingItUp) {
  struct Case {
    FaultProxy::Fault fault;
    bool stored;
  };
  for (const Case& c : {Case{FaultProxy::Fault::kCut, true}, Case{FaultProxy::Fault::kLose, false}}) {
    const std::string id = c.stored ? "lone-cut" : "lone-lost";
    SCOPED_TRACE(id);
    proxy_->Arm(c.fault, id);  // the insert's values carry the id
    const int applied = proxy_->Applied();
    std::exception_ptr err;
    try {
      SaveOne({}, id);
    } catch (...) {
      err = std::current_exception();
    }
    EXPECT_EQ(proxy_->Applied(), applied + 1);
    EXPECT_EQ(PartStored(id), c.stored);
    EXPECT_EQ(err == nullptr, c.stored) << (err ? kit::errors::Text(err) : "told stored");
    EXPECT_FALSE(IsOutcomeUnknown(err)) << "settled in the caller's time";
    if (err) {
      EXPECT_TRUE(IsUnreachable(err)) << kit::errors::Text(err);
    }
    ASSERT_NO_THROW(SaveOne({}, id + "-after"));
    EXPECT_TRUE(PartStored(id + "-after"));
  }
}

// The server's answer to a statement outside a transaction is held: the caller is answered
// within its time and the statement's grace, a read fails, a write is told unknown (it is
// stored), and the held connection is not pooled again.
TEST_P(CommitOutcomeTest, AHeldStatementEndsWithinItsCallersBound) {
  auto& store = dynamic_cast<gormdb&>(*store_.client);
  SaveOne({}, "to-update");
  struct Case {
    std::string name;
    std::string trigger;  // a value the statement sends
    std::function<void(const Context&)> call;
    bool writes;
  };
  const Case cases[] = {
      {"insert", "held-insert", [&](const Context& ctx) { SaveOne(ctx, "held-insert"); }, true},
      {"update", "held-name",
       [&](const Context& ctx) { store.UpdateByID(ctx, project_, kParts, "to-update", Map{{"name", "held-name"}}); },
       true},
      {"select", "held-select",
       [&](const Context& ctx) {
         Part part;
         store.FindByID(ctx, project_, kParts, "held-select", &part);
       },
       false},
  };
  constexpr auto kCaller = 400ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(proxy_) << "an earlier case outlived its bound";
    proxy_->Arm(FaultProxy::Fault::kHold, c.trigger);
    const std::int64_t opened = Handle()->Stats().opened;
    const auto [err, took] = RunFor(kCaller, c.call);
    // A statement that ignores its bound returns only when the proxy goes (kHeld).
    EXPECT_LT(took, kCaller + driver::kStatementGrace + kMargin);
    ASSERT_NE(err, nullptr) << "told done without an answer";
    EXPECT_EQ(IsOutcomeUnknown(err), c.writes) << kit::errors::Text(err);
    EXPECT_EQ(Handle()->Stats().in_use, 0);
    if (!proxy_) continue;
    // The next statement runs on a connection of its own.
    ASSERT_NO_THROW(SaveOne({}, c.name + "-next"));
    EXPECT_GT(Handle()->Stats().opened, opened);
  }
  // What the held writes did is stored; the store goes on with connections of its own.
  EXPECT_TRUE(PartStored("held-insert"));
  Part updated;
  dynamic_cast<gormdb&>(*observer_.client).FindByID({}, project_, kParts, "to-update", &updated);
  EXPECT_EQ(updated.Name, "held-name");
  if (proxy_) {
    ASSERT_NO_THROW(SaveOne({}, "held-after"));
    EXPECT_TRUE(PartStored("held-after"));
  }
}

// One insertion that takes several statements (maps, one statement each; records that bind more
// values than one statement takes), the answer to a later statement lost: all of it is stored
// and the caller told so, or none and the caller told it failed (a lost connection, to try again).
TEST_P(CommitOutcomeTest, AnInsertionOfSeveralStatementsIsStoredWholeOrNotAtAll) {
  struct Case {
    std::string name;
    FaultProxy::Fault fault;
    std::size_t records;  // 0: two maps
  };
  // 65 535 values over the part's two columns: one statement more takes the last record.
  const Case cases[] = {{"maps-lost", FaultProxy::Fault::kLose, 0},
                        {"maps-cut", FaultProxy::Fault::kCut, 0},
                        {"list-lost", FaultProxy::Fault::kLose, 65535 / 2 + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = c.name + "-first", later = c.name + "-later";
    std::vector<Map> maps;
    std::vector<Part> parts;
    if (c.records == 0) {
      maps = {Map{{"id", first}, {"name", "n"}}, Map{{"id", later}, {"name", "n"}}};
    } else {
      parts.push_back(Part{first, "n"});
      for (std::size_t i = 2; i < c.records; ++i) parts.push_back(Part{c.name + "-" + std::to_string(i), "n"});
      parts.push_back(Part{later, "n"});
    }
    const Insertion one[] = {c.records == 0 ? Insertion{kParts, &maps} : Insertion{kParts, &parts}};
    const int applied = proxy_->Applied();
    proxy_->Arm(c.fault, later);
    std::exception_ptr err;
    try {
      store_.client->SaveAll({}, project_, one);
    } catch (...) {
      err = std::current_exception();
    }
    EXPECT_EQ(proxy_->Applied(), applied + 1);
    const bool stored = PartStored(later);
    EXPECT_EQ(PartStored(first), stored) << "stored in part";
    EXPECT_EQ(err == nullptr, stored) << (err ? kit::errors::Text(err) : "told stored");
    if (err) {
      EXPECT_TRUE(IsUnreachable(err)) << kit::errors::Text(err);
    }
  }
}

// The server goes silent (a frozen host, a partition: connections are taken, nothing is
// answered) while a statement runs: its caller is free at its time plus the statement's grace,
// whatever the stop at the server (a cancel request, a KILL QUERY) still waits for. A read fails
// with its context's error, a lone write is told unknown, and the store goes on once the server
// speaks again.
TEST_P(CommitOutcomeTest, ASilentServerHoldsNoCallerPastItsBound) {
  auto& store = dynamic_cast<gormdb&>(*store_.client);
  struct Case {
    std::string name;
    std::function<void()> arm;  // the fault, before the call
    std::function<void(const Context&)> call;
    std::function<void()> meanwhile;  // what the case does while the call runs
    bool writes;
  };
  std::vector<Case> cases = {
      {"read, the server silent before it", [&] { proxy_->SetSilent(true); },
       [&](const Context& ctx) {
         Part part;
         store.FindByID(ctx, project_, kParts, "silent-read", &part);
       },
       {}, false},
      {"lone insert, the server silent once it is sent", [&] { proxy_->Arm(FaultProxy::Fault::kHold, "silent-insert"); },
       [&](const Context& ctx) { SaveOne(ctx, "silent-insert"); },
       [&] {
         AwaitApplied(proxy_->Applied() + 1);  // the insert is sent, its answer held
         proxy_->SetSilent(true);
       },
       true},
  };
  // The KILL's own connection is made, and its KILL QUERY is never answered. First: the stops
  // that the silent server held go on once it speaks again, and one of them would take the hold.
  if (GetParam() == Dialect::kMySQL)
    cases.insert(cases.begin(),
                 {"read, the KILL's answer held", [&] { proxy_->Arm(FaultProxy::Fault::kHold, "KILL QUERY"); },
                  [&](const Context& ctx) { Handle()->Exec(ctx, "SELECT SLEEP(60)"); }, {}, false});
  constexpr auto kCaller = 1000ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(proxy_) << "an earlier case outlived its bound";
    c.arm();
    const auto [err, took] = RunFor(kCaller, c.call, c.meanwhile);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(took, kCaller + driver::kStatementGrace + kMargin) << ms << " ms";
    RecordProperty("took_ms_" + std::to_string(&c - cases.data()), static_cast<int>(ms));
    EXPECT_EQ(IsOutcomeUnknown(err), c.writes) << (err ? kit::errors::Text(err) : "told done without an answer");
    if (!proxy_) continue;
    // The cancel or KILL meets the same server on a connection of its own: it ends within its
    // own bound while the server stays silent, and holds no thread after it.
    const auto until = std::chrono::steady_clock::now() + kHeld;
    while (Interrupts() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Interrupts(), 0) << "an interrupt still runs while the server is silent";
    proxy_->SetSilent(false);
    EXPECT_EQ(Handle()->Stats().in_use, 0);
    ASSERT_NO_THROW(SaveOne({}, "after-" + std::to_string(&c - cases.data())));
  }
}

// The server's answer to a ROLLBACK is held: past the rollback's own bound the connection is
// dropped (which ends the transaction as well), never pooled again, and the caller gets its own
// failure.
TEST_P(CommitOutcomeTest, AHeldRollbackDropsItsConnection) {
  proxy_->Arm(FaultProxy::Fault::kHold, "ROLLBACK");
  auto undone = std::async(std::launch::async, [&] {
    try {
      Handle()->Transaction({}, [&](Tx& tx) {
        tx.Exec({}, "INSERT INTO " + dynamic_cast<gormdb&>(*store_.client).Table(project_, kParts).Quoted() +
                        " (id, name) VALUES (?, ?)",
                std::vector<Value>{std::string("undone"), std::string("n")});
        throw std::runtime_error("callback failed");
      });
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  });
  if (undone.wait_for(driver::kCleanupTimeout + 30s) != std::future_status::ready) {
    ADD_FAILURE() << "the rollback outlived its bound";
    proxy_.reset();
  }
  EXPECT_EQ(undone.get(), "callback failed");
  EXPECT_EQ(Handle()->Stats().in_use, 0);
  EXPECT_FALSE(Stored("undone"));
  if (proxy_) {
    ASSERT_NO_THROW(Save({}, "undone-after"));
    EXPECT_TRUE(Stored("undone-after"));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, CommitOutcomeTest, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectName());

// One pool with a single connection, and an observer of its own.
class PooledTxTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    DBConfig c = testing::StoreSettings(GetParam(), dir_);
    c.MaxOpenConns = 1;
    c.MaxIdleConns = 1;
    store_ = NewDB(c);
    observer_ = NewDB(testing::StoreSettings(GetParam(), dir_));
    table_ = "pooled_tx_" + std::to_string(::getpid());
    Handle(store_)->Exec({}, "DROP TABLE IF EXISTS " + table_);
    Handle(store_)->Exec({}, "CREATE TABLE " + table_ + " (id VARCHAR(20) PRIMARY KEY)");
  }
  void TearDown() override {
    if (observer_.client) Handle(observer_)->Exec({}, "DROP TABLE IF EXISTS " + table_);
    if (store_.cleanup) store_.cleanup();
    if (observer_.cleanup) observer_.cleanup();
  }
  static const std::shared_ptr<DB>& Handle(const NewDBResult& r) { return dynamic_cast<gormdb&>(*r.client).DB(); }
  void Insert(const std::string& id) {
    Handle(store_)->Exec({}, "INSERT INTO " + table_ + " (id) VALUES (?)", std::vector<Value>{id});
  }
  std::int64_t Seen(const std::string& id) {
    auto r = Handle(observer_)->Exec({}, "SELECT count(*) FROM " + table_ + " WHERE id = ?", std::vector<Value>{id});
    return cell::Int(r.rows.at(0).at(0));
  }

  testing::TempDir dir_;
  NewDBResult store_;
  NewDBResult observer_;
  std::string table_;
};

// A BEGIN run as a plain statement leaves its connection inside a transaction: the pool closes
// it, so the next statement commits on its own and another caller sees its row.
TEST_P(PooledTxTest, AConnectionLeftInATransactionIsNotPooled) {
  Handle(store_)->Exec({}, "BEGIN");
  Insert("after-begin");
  EXPECT_EQ(Seen("after-begin"), 1) << "the insert ran inside a transaction left open on a pooled connection";
  // The store goes on as usual.
  Handle(store_)->Transaction({}, [&](Tx& tx) {
    tx.Exec({}, "INSERT INTO " + table_ + " (id) VALUES (?)", std::vector<Value>{std::string("in-tx")});
  });
  EXPECT_EQ(Seen("in-tx"), 1);
}

// A rollback whose caller's context has ended runs under a bound of its own: it succeeds and the
// connection stays in the pool.
TEST_P(PooledTxTest, ARollbackAfterItsCallersEndKeepsTheConnection) {
  Insert("warm");
  const std::int64_t opened = Handle(store_)->Stats().opened;
  auto [ctx, cancel] = kit::contextx::WithCancel(Context());
  auto tx = Handle(store_)->Begin(ctx);
  tx->Exec(ctx, "INSERT INTO " + table_ + " (id) VALUES (?)", std::vector<Value>{std::string("undone")});
  cancel();
  EXPECT_NO_THROW(tx->Rollback(ctx));
  tx.reset();
  Insert("next");
  EXPECT_EQ(Handle(store_)->Stats().opened, opened) << "the rolled-back connection was closed";
  EXPECT_EQ(Seen("undone"), 0);
  EXPECT_EQ(Seen("next"), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PooledTxTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectName());

}  // namespace
}  // namespace gormdb

// A command whose instruction record's commit, or whose report's insert, lost its answer, on the
// server databases (the records' store reaches its server through a proxy): the caller is told
// what was stored within its bound, and a record that exists never lacks its report.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "store/gormdb/proxy.h"
#include "support.h"

namespace commandtest {
namespace {

using namespace std::chrono_literals;
using gormdb::driver::Dialect;
using gormdb::testing::FaultProxy;
using kit::contextx::Context;

const json kLostOpen = {{"name", "open"}, {"tableDataId", "d1"}};

drvsvc::entity::Command LostOpen() {
  drvsvc::entity::Command c;
  c.Table = "t1";
  c.TableData = "d1";
  c.Name = "open";
  return c;
}

class LostCommitTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // A bed whose driver has answered one command already (its tables exist: the next commit is
  // the next command's record).
  std::unique_ptr<Bed> Warm() {
    auto b = std::make_unique<Bed>(
        Settings{.store = gormdb::testing::Via(gormdb::testing::StoreSettings(GetParam(), dir_), *proxy_)});
    b->Definitions(json::array({kLostOpen}));
    b->ConnectDriver();
    b->drv.Run(Context(), "user", "", b->project, "u1", LostOpen());
    return b;
  }

  gormdb::testing::TempDir dir_;
  std::unique_ptr<FaultProxy> proxy_ = gormdb::testing::ProxyFor(GetParam());
};

// The answer is lost after the server stored the record: the command is sent and reported as
// after any commit.
TEST_P(LostCommitTest, AStoredRecordWhoseAnswerWasLostGoesOnToTheDriver) {
  auto bed = Warm();
  Bed& b = *bed;
  proxy_->Arm(FaultProxy::Fault::kCut, "COMMIT");
  EXPECT_EQ(b.drv.Run(Context(), "user", "", b.project, "u1", LostOpen()), (json{{"ok", 1}}));
  EXPECT_EQ(proxy_->Applied(), 1);
  EXPECT_EQ(b.run->Written().size(), 2u);
  EXPECT_EQ(b.Records().size(), 2u);
  const auto reports = b.Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_EQ(r.Status, "成功");
}

// The answer is held until the caller's time is over: the caller is told that the outcome is
// unknown, the driver gets nothing, and the record (the server stored it) carries the failure
// report.
TEST_P(LostCommitTest, AnUnsettledRecordCarriesTheFailureItsCallerWasTold) {
  auto bed = Warm();
  Bed& b = *bed;
  const std::string warm = b.run->Written().at(0).serialno();
  proxy_->Arm(FaultProxy::Fault::kHold, "COMMIT");
  auto caller = kit::contextx::WithTimeout(Context(), 1s);
  auto e = registry_test::Failure([&] { b.drv.Run(caller.ctx, "user", "", b.project, "u1", LostOpen()); });
  EXPECT_EQ(e.Code(), 130010032);
  EXPECT_NE(std::string(e.what()).find("unknown"), std::string::npos) << e.what();
  EXPECT_EQ(b.run->Written().size(), 1u) << "a command sent while its caller is told it failed";
  ASSERT_EQ(b.Records().size(), 2u) << "the server stored the record";
  std::vector<drvsvc::entity::DriverInstructLog> failed;
  for (const auto& r : b.Reports())
    if (r.SerialNo != warm) failed.push_back(r);
  ASSERT_EQ(failed.size(), 1u) << "a stored record without its report";
  EXPECT_EQ(failed[0].Status, "失败");
  EXPECT_EQ(failed[0].Desc, e.what());
}

// The answer to the success report's insert is held: the command is answered within its
// closing bound (the caller's time, the late-close bound and a statement's grace), and what is
// stored agrees with the answer: the record and its success report.
TEST_P(LostCommitTest, AHeldReportInsertEndsWithinTheClosingBound) {
  auto bed = Warm();
  Bed& b = *bed;
  proxy_->Arm(FaultProxy::Fault::kHold, "成功");  // the report's status: only its insert sends it
  auto caller = kit::contextx::WithTimeout(Context(), 1s);
  const auto start = std::chrono::steady_clock::now();
  auto ran = std::async(std::launch::async, [&] { return b.drv.Run(caller.ctx, "user", "", b.project, "u1", LostOpen()); });
  const auto bound = 1s + drvsvc::bll::kLateCloseTimeout + gormdb::driver::kStatementGrace;
  if (ran.wait_for(bound + 20s) != std::future_status::ready) {
    ADD_FAILURE() << "the report's insert outlived its closing bound";
    proxy_.reset();  // lets it return
  }
  EXPECT_EQ(ran.get(), (json{{"ok", 1}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound + 3s);
  EXPECT_EQ(proxy_ ? proxy_->Applied() : 1, 1);
  EXPECT_EQ(b.Records().size(), 2u);
  const auto reports = b.Reports();
  ASSERT_EQ(reports.size(), 2u) << "a record without its report";
  for (const auto& r : reports) EXPECT_EQ(r.Status, "成功");
}

INSTANTIATE_TEST_SUITE_P(Servers, LostCommitTest, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         gormdb::testing::DialectName());

}  // namespace
}  // namespace commandtest

// Driver-command, flow-engine and live-video operations: their requests, their checks in their own
// order, the code form of a failed answer, and the flow engine's answers without a status.
#include <gtest/gtest.h>

#include <limits>

#include "apiclient/call.h"
#include "facade.h"

namespace {

using namespace apitest;
using apiclient::Client;
using nlohmann::json;

using FacadeCommands = FacadeTest;

TEST_F(FacadeCommands, DriverOperationsSendTheirRequests) {
  const json data = {{"cmd", "on"}};
  const std::string dataText = R"({"cmd":"on"})";
  // Repeated header values are written as a JSON object of arrays, as the HttpProxy request check
  // shows.
  const std::map<std::string, std::vector<std::string>> headers = {{"X-A", {"1", "2"}}};
  // The trailing kCode marks each operation as answering failures in the code form.
  std::vector<OpCase> cases = {
      {"/driver.DriverService/BatchCommand", [&] { c.BatchCommand(Bg(), "p1", data, &out); },
       [&](const SeenCall& s) { EXPECT_EQ(s.Request<::api::CreateRequest>().data(), dataText); }, kCode},
      {"/driver.DriverService/ChangeCommand", [&] { c.ChangeCommand(Bg(), "p1", "c1", data, &out); },
       [&](const SeenCall& s) {
         EXPECT_EQ(s.Request<::api::UpdateRequest>().id(), "c1");
         EXPECT_EQ(s.Request<::api::UpdateRequest>().data(), dataText);
       },
       kCode},
      {"/driver.DriverService/HttpProxy", [&] { c.HttpProxy(Bg(), "p1", "modbus", "g1", headers, data, &out); },
       [&](const SeenCall& s) {
         const auto& r = s.Request<::driver::ClientHttpProxyRequest>();
         EXPECT_EQ(r.projectid(), "p1");
         EXPECT_EQ(r.type(), "modbus");
         EXPECT_EQ(r.groupid(), "g1");
         EXPECT_EQ(r.headers(), R"({"X-A":["1","2"]})");
         EXPECT_EQ(r.data(), dataText);
       },
       kCode},
  };
  RunOperations(p, out, cases);

  // Without headers the field stays empty; an empty project is "default" in both places.
  p.rec.SetAnswer(Succeed("{}"));
  // Null headers with an empty project: the header field stays empty, and "default" appears in
  // both the request and the metadata.
  c.HttpProxy(Bg(), "", "t", "g", nullptr, data, &out);
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.Request<::driver::ClientHttpProxyRequest>().headers(), "");
  EXPECT_EQ(seen.Request<::driver::ClientHttpProxyRequest>().projectid(), "default");
  EXPECT_EQ(seen.metadata["x-request-project"], "default");
}

TEST_F(FacadeCommands, DriverAndLiveChecks) {
  // For ChangeCommand the empty id is reported before the null data. For HttpProxy, null data and
  // unserializable data both give "数据为空". Bad headers give their own message once the data is
  // valid.
  ExpectChecks(p, {
                      {"插入数据为空", [&] { c.BatchCommand(Bg(), "p", nullptr, &out); }},
                      {"marshal 插入数据为空", [&] { c.BatchCommand(Bg(), "p", kNaN, &out); }},
                      {"id为空", [&] { c.ChangeCommand(Bg(), "p", "", nullptr, &out); }},
                      {"更新数据为空", [&] { c.ChangeCommand(Bg(), "p", "c", nullptr, &out); }},
                      {"marshal 更新数据为空", [&] { c.ChangeCommand(Bg(), "p", "c", kNaN, &out); }},
                      {"数据为空", [&] { c.HttpProxy(Bg(), "p", "t", "g", nullptr, nullptr, &out); }},
                      {"数据为空", [&] { c.HttpProxy(Bg(), "p", "t", "g", nullptr, kNaN, &out); }},
                      {"headers序列化失败", [&] { c.HttpProxy(Bg(), "p", "t", "g", kNaN, json(1), &out); }},
                      {"插入数据为空", [&] { (void)c.RtspPull(Bg(), "p", nullptr); }},
                      {"序列化插入数据为空", [&] { (void)c.RtspPull(Bg(), "p", kNaN); }},
                  });
}

TEST_F(FacadeCommands, RtspPullAnswersWithText) {
  // RtspPull returns the result as plain text, without JSON decoding.
  p.rec.SetAnswer(Succeed("rtmp://x/live"));
  EXPECT_EQ(c.RtspPull(Bg(), "p1", json{{"url", "rtsp://cam"}}), "rtmp://x/live");
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/live.LiveService/Create");
  EXPECT_EQ(seen.metadata["x-request-project"], "p1");
  EXPECT_EQ(seen.Request<::api::CreateRequest>().data(), R"({"url":"rtsp://cam"})");
  p.rec.SetAnswer(Succeed(""));
  // An empty result is returned as an empty string, not as a failure.
  EXPECT_EQ(c.RtspPull(Bg(), "p1", json(1)), "");
  // A false status answers in the code form: 400, the answer's code, and a message built from the
  // detail alone.
  p.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    r->set_status(false);
    r->set_code(kFailCode);
    r->set_detail("d");
    return grpc::Status::OK;
  });
  auto e = Failure([&] { (void)c.RtspPull(Bg(), "p1", json(1)); });
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), kFailCode);
  EXPECT_EQ(e.Message(), "响应不成功, d");
}

TEST_F(FacadeCommands, FlowEngineCalls) {
  const std::map<std::string, json> vars = {{"x", 1}};
  // The engine answers with gRPC status OK and the given job id; no response status field is
  // involved.
  p.engine.SetAnswer(grpc::Status::OK, "job-9");
  // The project exactly as given: an empty one is not "default".
  auto run = c.Run(Bg(), "", "cfg", std::string("el\0b", 4), vars);
  EXPECT_EQ(run.job(), "job-9");
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/engine.EngineService/Run");
  // The key is present with an empty value. The core calls instead turn an empty project into
  // "default".
  ASSERT_EQ(seen.metadata.count("x-request-project"), 1u);
  EXPECT_EQ(seen.metadata["x-request-project"], "");
  const auto& rr = seen.Request<::engine::RunRequest>();
  EXPECT_EQ(rr.projectid(), "");
  EXPECT_EQ(rr.config(), "cfg");
  EXPECT_EQ(rr.element(), std::string("el\0b", 4));
  EXPECT_EQ(rr.variables(), R"({"x":1})");

  p.engine.SetAnswer(grpc::Status::OK, "");
  EXPECT_EQ(c.Run(Bg(), "p1", "cfg", "", nullptr).job(), "");
  // Null variables are sent as the JSON text "null".
  EXPECT_EQ(p.rec.Last().Request<::engine::RunRequest>().variables(), "null");

  c.Resume(Bg(), "p1", "j1", "e1", nullptr);
  seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/engine.EngineService/Resume");
  EXPECT_EQ(seen.metadata["x-request-project"], "p1");
  const auto& rs = seen.Request<::engine::ResumeRequest>();
  // The fields are joined so all four can be compared at once; the null variables show up as
  // "null".
  EXPECT_EQ(rs.projectid() + "/" + rs.jobid() + "/" + rs.elementid() + "/" + rs.variables(), "p1/j1/e1/null");

  c.Fail(Bg(), "p1", "j1", "e1", "坏了");
  seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/engine.EngineService/Fail");
  const auto& rf = seen.Request<::engine::FailRequest>();
  EXPECT_EQ(rf.projectid() + "/" + rf.jobid() + "/" + rf.elementid() + "/" + rf.errormessage(), "p1/j1/e1/坏了");

  // A refusal of the engine comes only as the call error.
  p.engine.SetAnswer(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no such job"), "job-x");
  // Run, Resume and Fail all fail the same way, and the job id "job-x" in the refused answer is
  // ignored.
  for (const auto& f : std::vector<std::function<void()>>{
           [&] { (void)c.Run(Bg(), "p1", "cfg", "", vars); }, [&] { c.Resume(Bg(), "p1", "j", "e", vars); },
           [&] { c.Fail(Bg(), "p1", "j", "e", "m"); }}) {
    auto e = Failure(f);
    EXPECT_EQ(e.Message().rfind("流程执行错误,", 0), 0u) << e.Message();
    EXPECT_NE(e.Message().find("no such job"), std::string::npos) << e.Message();
    // StatusCode stays 0 because only the gRPC status carries the refusal.
    EXPECT_EQ(e.StatusCode(), 0);
  }

  // Variables that cannot be written fail before anything is sent.
  size_t before = p.rec.Calls().size();
  const std::map<std::string, json> bad = {{"x", kNaN}};
  ExpectPlain(Failure([&] { (void)c.Run(Bg(), "p", "c", "", bad); }),
              "序列化变量错误,json: unsupported value: NaN");
  ExpectPlain(Failure([&] { c.Resume(Bg(), "p", "j", "e", bad); }), "序列化变量错误,json: unsupported value: NaN");
  EXPECT_EQ(p.rec.Calls().size(), before);
}

TEST(FacadeCommandStubs, StubFailuresAndTheChecksBeforeThem) {
  // A facade whose etcd client is closed cannot have any stub.
  auto f = FacadeWithClosedEtcd();
  auto& c = *f.client;
  json out;
  const std::map<std::string, json> bad = {{"x", kNaN}};
  // stubFailure expects the dial error prefix that comes from the failed stub lookup.
  auto stubFailure = [](const std::function<void()>& run) {
    auto e = Failure(run);
    EXPECT_EQ(e.Message().rfind("获取客户端错误,grpc.Dial error: ", 0), 0u) << e.Message();
  };
  stubFailure([&] { c.Fail(Bg(), "p", "j", "e", "m"); });
  // A valid id with null data reaches the stub lookup, so ChangeCommand checks the id, then gets
  // the stub, and only then checks the data.
  stubFailure([&] { c.ChangeCommand(Bg(), "p", "c", nullptr, &out); });
  // Null data also reaches the stub lookup here, so HttpProxy gets its stub before checking the
  // data.
  stubFailure([&] { c.HttpProxy(Bg(), "p", "t", "g", nullptr, nullptr, &out); });
  ExpectPlain(Failure([&] { c.ChangeCommand(Bg(), "p", "", nullptr, &out); }), "id为空");
  // Unserializable variables fail before any stub is sought, so Run serializes its variables
  // first.
  ExpectPlain(Failure([&] { (void)c.Run(Bg(), "p", "c", "", bad); }), "序列化变量错误,json: unsupported value: NaN");
  f.cleanup();
}

}  // namespace

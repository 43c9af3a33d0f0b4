// The driver protocol over a real in-process gRPC server: what an implementation leaves out is
// refused with the method's name, a stream runs in the protocol's directions, and a payload that
// does not decode reaches no operation.

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kit/protox/driver_service.h"

namespace {

// Serves Event and RunStream only. RunStream sends one request and finishes after its result.
class PartialDriverService : public kit::protox::UnimplementedDriverServiceServer {
 public:
  // Counts the Event calls that reach the handler. It is atomic because gRPC's handler threads
  // increment it while the test thread reads it. The undecodable-payload test expects it to stay
  // at zero.
  std::atomic<int> events{0};

  // Echoes the request's data back as the result, with status true and code 200, so a test can
  // check that the payload made the round trip unchanged.
  grpc::Status Event(grpc::ServerContext*, const driver::Request* request, driver::Response* response) override {
    ++events;
    response->set_status(true);
    response->set_code(200);
    response->set_result(request->data());
    return grpc::Status::OK;
  }

  // The callback API calls this once per stream and takes the returned reactor. The reactor frees
  // itself in OnDone, so nothing here keeps a pointer to it.
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* RunStream(
      grpc::CallbackServerContext*) override {
    // Server side of the stream, template arguments in gRPC's <read, write> order. It reads
    // RunResult and writes RunRequest, so requests flow down to the driver and results come back
    // up. The steps are fixed: write one request, read one result after the write completes, then
    // finish.
    class Reactor final : public grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest> {
     public:
      Reactor() {
        request_.set_request("11111111-2222-4333-8444-555555555555");
        request_.set_command("{\"cmd\":1}");
        // Starting the write in the constructor sends the request before the client sends
        // anything, which is why the client's first Read receives it.
        StartWrite(&request_);
      }
      void OnWriteDone(bool ok) override {
        // ok is false when the stream broke or was cancelled. Finishing here ends the call instead
        // of issuing a read that cannot complete.
        if (!ok) return Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "write failed"));
        StartRead(&result_);
      }
      void OnReadDone(bool ok) override {
        // A client that half-closes without writing a result lands here with ok false.
        if (!ok) return Finish(grpc::Status(grpc::StatusCode::ABORTED, "no result"));
        // The call ends OK only if the result echoes the id of the request it answers.
        if (result_.request() != request_.request()) {
          return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "wrong request id"));
        }
        Finish(grpc::Status::OK);
      }
      // This is the last callback gRPC makes on the reactor, so deleting here balances the new in
      // RunStream.
      void OnDone() override { delete this; }

     private:
      driver::RunRequest request_;
      driver::RunResult result_;
    };
    return new Reactor;
  }
};

// Each test gets a fresh server on its own port, so service_.events starts at zero. Members are
// destroyed in reverse order, so server_ goes before service_, which it calls into.
class DriverServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the OS pick a free port. The number is written into port during BuildAndStart,
    // which is why it is checked only afterwards.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    kit::protox::RegisterDriverServiceServer(builder, service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub_ = driver::DriverService::NewStub(channel_);
  }

  void TearDown() override {
    // Guarded because a failed ASSERT in SetUp can leave server_ null.
    if (server_) server_->Shutdown();
  }

  // The 10-second deadline turns a hung call into a failed test instead of a blocked one.
  static std::unique_ptr<grpc::ClientContext> Context() {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return context;
  }

  PartialDriverService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
};

TEST_F(DriverServiceTest, UnaryOperationsNotOverriddenAreRefusedByName) {
  struct Row {
    std::string method;
    grpc::Status status;
  };
  driver::HealthCheckResponse health;
  driver::Response response;
  api::Response common;
  // Each call runs while its row is built, and its temporary context lives until the array's
  // initialisation ends.
  const Row rows[] = {
      {"HealthCheck", stub_->HealthCheck(Context().get(), driver::HealthCheckRequest(), &health)},
      {"CommandLog", stub_->CommandLog(Context().get(), driver::Request(), &response)},
      {"UpdateTableData", stub_->UpdateTableData(Context().get(), driver::Request(), &response)},
      {"BatchCommand", stub_->BatchCommand(Context().get(), api::CreateRequest(), &common)},
      {"ChangeCommand", stub_->ChangeCommand(Context().get(), api::UpdateRequest(), &common)},
      {"HttpProxy", stub_->HttpProxy(Context().get(), driver::ClientHttpProxyRequest(), &common)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << row.method;
    // The message must name the very method, for example "method HealthCheck not implemented" for
    // the first row.
    EXPECT_EQ(row.status.error_message(), "method " + row.method + " not implemented");
  }
}

TEST_F(DriverServiceTest, StreamsNotOverriddenEndAtOnceWithTheirName) {
  // Takes the stream by auto because every method has its own reader-writer type. Finish without
  // any write returns the server's refusal.
  auto check = [](auto stream, const std::string& method) {
    ASSERT_NE(stream, nullptr);
    const auto status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
    EXPECT_EQ(status.error_message(), "method " + method + " not implemented");
  };
  // Each context must outlive its stream up to Finish, so all six are held for the whole test.
  auto c1 = Context(), c2 = Context(), c3 = Context(), c4 = Context(), c5 = Context(), c6 = Context();
  check(stub_->SchemaStream(c1.get()), "SchemaStream");
  check(stub_->StartStream(c2.get()), "StartStream");
  check(stub_->WriteTagStream(c3.get()), "WriteTagStream");
  check(stub_->BatchRunStream(c4.get()), "BatchRunStream");
  check(stub_->DebugStream(c5.get()), "DebugStream");
  check(stub_->HttpProxyStream(c6.get()), "HttpProxyStream");
}

TEST_F(DriverServiceTest, OverriddenOperationsAnswer) {
  driver::Request request;
  request.set_project("p");
  request.set_data("{\"a\":1}");
  driver::Response response;
  ASSERT_TRUE(stub_->Event(Context().get(), request, &response).ok());
  EXPECT_TRUE(response.status());
  EXPECT_EQ(response.code(), 200);
  EXPECT_EQ(response.result(), "{\"a\":1}");
}

TEST_F(DriverServiceTest, RunStreamCarriesRequestsDownAndResultsUp) {
  auto context = Context();
  auto stream = stub_->RunStream(context.get());
  driver::RunRequest request;
  ASSERT_TRUE(stream->Read(&request));  // the driver receives requests
  EXPECT_EQ(request.command(), "{\"cmd\":1}");
  driver::RunResult result;  // and answers with results carrying the same id
  result.set_request(request.request());
  result.set_message("{\"ok\":true}");
  ASSERT_TRUE(stream->Write(result));
  // Half-closes the client side. The server has already finished after its single read, so the
  // next Read reports the end of the stream.
  stream->WritesDone();
  EXPECT_FALSE(stream->Read(&request));  // end of stream, not a message
  const auto status = stream->Finish();
  // OK here means the server's reactor saw its own request id echoed, which checks the id end to
  // end.
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(DriverServiceTest, PayloadThatDoesNotDecodeReachesNoOperation) {
  // The generic stub sends raw bytes past the typed serializer, which could never produce an
  // invalid message.
  grpc::GenericStub generic(channel_);
  const std::string garbage = "\x0a\x7f\x01";  // field 1 claims 127 bytes, 1 follows
  grpc::Slice slice(garbage);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  auto context = Context();
  // The callback runs on a gRPC thread. The promise carries the status back, and get blocks the
  // test until the call completes.
  std::promise<grpc::Status> done;
  generic.UnaryCall(context.get(), "/driver.DriverService/Event", grpc::StubOptions(), &request, &response,
                    [&done](grpc::Status status) { done.set_value(std::move(status)); });
  const auto status = done.get_future().get();
  EXPECT_FALSE(status.ok());
  // A nonzero count would mean the handler ran on a message that failed to parse.
  EXPECT_EQ(service_.events.load(), 0);
}

}  // namespace

#pragma once
// Server side of the driver protocol: the unary calls use the synchronous API, the seven
// streams the callback API, so that a connected driver costs no thread.
//
// Derive the implementation from UnimplementedDriverServiceServer and override the operations;
// any operation left out answers status 12 (Unimplemented) with "method <name> not implemented",
// a stream ending at once.

#include <string_view>

#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"

namespace kit::protox {

// Status 12 with the text "method <method> not implemented".
grpc::Status Unimplemented(std::string_view method);

using DriverServiceServer = driver::DriverService::WithCallbackMethod_SchemaStream<
    driver::DriverService::WithCallbackMethod_StartStream<
        driver::DriverService::WithCallbackMethod_RunStream<
            driver::DriverService::WithCallbackMethod_WriteTagStream<
                driver::DriverService::WithCallbackMethod_BatchRunStream<
                    driver::DriverService::WithCallbackMethod_DebugStream<
                        driver::DriverService::WithCallbackMethod_HttpProxyStream<
                            driver::DriverService::Service>>>>>>>;

class UnimplementedDriverServiceServer : public DriverServiceServer {
 public:
  grpc::Status HealthCheck(grpc::ServerContext* context, const driver::HealthCheckRequest* request,
                           driver::HealthCheckResponse* response) override;
  grpc::Status Event(grpc::ServerContext* context, const driver::Request* request,
                     driver::Response* response) override;
  grpc::Status CommandLog(grpc::ServerContext* context, const driver::Request* request,
                          driver::Response* response) override;
  grpc::Status UpdateTableData(grpc::ServerContext* context, const driver::Request* request,
                               driver::Response* response) override;
  grpc::Status BatchCommand(grpc::ServerContext* context, const api::CreateRequest* request,
                            api::Response* response) override;
  grpc::Status ChangeCommand(grpc::ServerContext* context, const api::UpdateRequest* request,
                             api::Response* response) override;
  grpc::Status HttpProxy(grpc::ServerContext* context, const driver::ClientHttpProxyRequest* request,
                         api::Response* response) override;

  grpc::ServerBidiReactor<driver::SchemaResult, driver::SchemaRequest>* SchemaStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest>* StartStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* RunStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* WriteTagStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::BatchRunResult, driver::BatchRunRequest>* BatchRunStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::Debug, driver::Debug>* DebugStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::HttpProxyResult, driver::HttpProxyRequest>* HttpProxyStream(
      grpc::CallbackServerContext* context) override;
};

// Registers the implementation on the server being built; it must outlive the server.
void RegisterDriverServiceServer(grpc::ServerBuilder& builder, UnimplementedDriverServiceServer& server);

}  // namespace kit::protox

/*
 * Gives every driver-service operation a default answer of status UNIMPLEMENTED, so an
 * implementation overrides only what it serves. Unary operations return the status directly. Each
 * streaming operation returns a heap-allocated reactor that finishes the call with that status as
 * it is built, and frees itself when gRPC reports the call done. RegisterDriverServiceServer only
 * hands the object to the builder by address.
 */
#include "kit/protox/driver_service.h"

#include <string>

namespace kit::protox {

namespace {

// A stream the implementation does not serve: ends at once with `status`.
template <class Read, class Write>
class RefusedStream final : public grpc::ServerBidiReactor<Read, Write> {
 public:
  // Finishing in the constructor ends the stream before any read or write is started, so the peer
  // sees the status at once.
  explicit RefusedStream(const grpc::Status& status) { this->Finish(status); }
  // gRPC calls OnDone once, after the finish completes; the reactor owns itself and must therefore
  // come from new, as Refuse does.
  void OnDone() override { delete this; }
};

// gRPC takes the request type first, so Read is what the server receives: for these streams the
// server reads the ...Result messages and writes the ...Request ones.
template <class Read, class Write>
grpc::ServerBidiReactor<Read, Write>* Refuse(std::string_view method) {
  return new RefusedStream<Read, Write>(Unimplemented(method));
}

}  // namespace

grpc::Status Unimplemented(std::string_view method) {
  // For example, "HealthCheck" gives status UNIMPLEMENTED with the text "method HealthCheck not
  // implemented".
  return {grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(method) + " not implemented"};
}

// The unary defaults ignore their arguments and leave the response untouched.
grpc::Status UnimplementedDriverServiceServer::HealthCheck(grpc::ServerContext*,
                                                           const driver::HealthCheckRequest*,
                                                           driver::HealthCheckResponse*) {
  return Unimplemented("HealthCheck");
}

grpc::Status UnimplementedDriverServiceServer::Event(grpc::ServerContext*, const driver::Request*,
                                                     driver::Response*) {
  return Unimplemented("Event");
}

grpc::Status UnimplementedDriverServiceServer::CommandLog(grpc::ServerContext*, const driver::Request*,
                                                          driver::Response*) {
  return Unimplemented("CommandLog");
}

grpc::Status UnimplementedDriverServiceServer::UpdateTableData(grpc::ServerContext*,
                                                               const driver::Request*,
                                                               driver::Response*) {
  return Unimplemented("UpdateTableData");
}

grpc::Status UnimplementedDriverServiceServer::BatchCommand(grpc::ServerContext*,
                                                            const api::CreateRequest*, api::Response*) {
  return Unimplemented("BatchCommand");
}

grpc::Status UnimplementedDriverServiceServer::ChangeCommand(grpc::ServerContext*,
                                                             const api::UpdateRequest*, api::Response*) {
  return Unimplemented("ChangeCommand");
}

grpc::Status UnimplementedDriverServiceServer::HttpProxy(grpc::ServerContext*,
                                                         const driver::ClientHttpProxyRequest*,
                                                         api::Response*) {
  return Unimplemented("HttpProxy");
}

grpc::ServerBidiReactor<driver::SchemaResult, driver::SchemaRequest>*
UnimplementedDriverServiceServer::SchemaStream(grpc::CallbackServerContext*) {
  return Refuse<driver::SchemaResult, driver::SchemaRequest>("SchemaStream");
}

grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest>*
UnimplementedDriverServiceServer::StartStream(grpc::CallbackServerContext*) {
  return Refuse<driver::StartResult, driver::StartRequest>("StartStream");
}

grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>*
UnimplementedDriverServiceServer::RunStream(grpc::CallbackServerContext*) {
  return Refuse<driver::RunResult, driver::RunRequest>("RunStream");
}

grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>*
UnimplementedDriverServiceServer::WriteTagStream(grpc::CallbackServerContext*) {
  // WriteTagStream shares RunStream's message types; only the name in the status text differs.
  return Refuse<driver::RunResult, driver::RunRequest>("WriteTagStream");
}

grpc::ServerBidiReactor<driver::BatchRunResult, driver::BatchRunRequest>*
UnimplementedDriverServiceServer::BatchRunStream(grpc::CallbackServerContext*) {
  return Refuse<driver::BatchRunResult, driver::BatchRunRequest>("BatchRunStream");
}

grpc::ServerBidiReactor<driver::Debug, driver::Debug>* UnimplementedDriverServiceServer::DebugStream(
    grpc::CallbackServerContext*) {
  return Refuse<driver::Debug, driver::Debug>("DebugStream");
}

grpc::ServerBidiReactor<driver::HttpProxyResult, driver::HttpProxyRequest>*
UnimplementedDriverServiceServer::HttpProxyStream(grpc::CallbackServerContext*) {
  return Refuse<driver::HttpProxyResult, driver::HttpProxyRequest>("HttpProxyStream");
}

void RegisterDriverServiceServer(grpc::ServerBuilder& builder, UnimplementedDriverServiceServer& server) {
  // RegisterService receives a pointer, which is why the object must outlive the server.
  builder.RegisterService(&server);
}

}  // namespace kit::protox

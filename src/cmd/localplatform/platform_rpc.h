// The platform's gRPC services as the local platform plays them: one generic handler serves every
// method of the platform's schemas (core, spm, flow, flow engine, report, warning, live, data
// service) from the in-memory records. A method's request and reply types come from the
// generated descriptors, so each call is decoded as the schema says.
//
// Every call but the token calls must carry a token that this process issued for the configured
// access key pair. Records are per project, the project taken from the "x-request-project"
// metadata ("default" when absent).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/status.h>

#include "localplatform/records.h"

namespace localplatform {

// The access key pair the driver service's API client presents to the token calls.
struct KeyPair {
  std::string ak, sk;
};

class PlatformRpc : public grpc::CallbackGenericService {
 public:
  PlatformRpc(Records& records, KeyPair keys);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // One call: the full method name ("/core.UserService/Query"), the request metadata, the
  // request's bytes; fills the reply's bytes.
  grpc::Status Handle(const std::string& method, const std::multimap<std::string, std::string>& metadata,
                      const std::string& request, std::string* reply);

 private:
  // A token for the key pair, or an error status.
  grpc::Status IssueToken(const std::string& ak, const std::string& sk, Json* token);
  bool KnownToken(const std::string& token);

  Records& records_;
  KeyPair keys_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> tokens_;  // issued token -> expiry
};

}  // namespace localplatform

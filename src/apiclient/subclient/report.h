// The report service sub-client (registry name "report"): the typed stubs of the schema `report`.
#pragma once

#include <memory>

#include "report/report.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::report {

using ReportServiceClient = conn::ServiceClient<::report::ReportService>;
using ReportCopyServiceClient = conn::ServiceClient<::report::ReportCopyService>;

inline constexpr const char* kRegistryName = "report";

class Client : public subclient::Client<::report::ReportService, ::report::ReportCopyService> {
 public:
  Client(config::Config cfg, std::shared_ptr<conn::Registry> registry, conn::DialOption cred,
         conn::HttpMiddleware httpCred)
      : subclient::Client<::report::ReportService, ::report::ReportCopyService>(
            kRegistryName, std::move(cfg), std::move(registry), std::move(cred), std::move(httpCred)) {}

  std::shared_ptr<ReportServiceClient> GetReportServiceClient() { return Get<::report::ReportService>(); }
  std::shared_ptr<ReportCopyServiceClient> GetReportCopyServiceClient() { return Get<::report::ReportCopyService>(); }
};

// Stores the settings, the registry and the credentials; makes no connection.
inline subclient::NewResult<Client> NewClient(const config::Config& cfg, std::shared_ptr<conn::Registry> registry,
                                             conn::DialOption cred, conn::HttpMiddleware httpCred) {
  return subclient::New<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::report

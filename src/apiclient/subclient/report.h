// The report service sub-client (registry name "report"): the typed stubs of the schema `report`.
#pragma once

#include <memory>

#include "report/report.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::report {

using ReportServiceClient = conn::ServiceClient<::report::ReportService>;
using ReportCopyServiceClient = conn::ServiceClient<::report::ReportCopyService>;

inline constexpr char kRegistryName[] = "report";

class Client : public subclient::Client<kRegistryName, ::report::ReportService, ::report::ReportCopyService> {
 public:
  using subclient::Client<kRegistryName, ::report::ReportService, ::report::ReportCopyService>::Client;

  std::shared_ptr<ReportServiceClient> GetReportServiceClient() { return Get<::report::ReportService>(); }
  std::shared_ptr<ReportCopyServiceClient> GetReportCopyServiceClient() { return Get<::report::ReportCopyService>(); }
};

// NewClient(cfg, registry, cred, httpCred): stores them and makes no connection.
inline constexpr auto NewClient = subclient::New<Client>;

}  // namespace apiclient::report

// Reports and report copies (the report service). Reads and creations answer failures in the code
// form; deletions, updates and replacements in the info form.
#include "apiclient/call.h"
#include "report/report.grpc.pb.h"

namespace apiclient {

namespace {

using ::report::ReportCopyService;
using ::report::ReportService;
// Getters on ReportClient: reports and report copies share one sub-client. Each helper call below
// pairs one of these getters with a stub method of the matching service.
constexpr auto kReports = &report::Client::GetReportServiceClient;
constexpr auto kCopies = &report::Client::GetReportCopyServiceClient;

}  // namespace

// ---- reports ----

int64_t Client::QueryReport(const Context& ctx, const std::string& projectId, const JsonArg& query,
                            const JsonResult& result) {
  // Returns the int64_t that call::CountedQuery gives for ReportService::Query; the query JSON
  // goes through this method unchanged.
  return call::CountedQuery(*ReportClient, kReports, &ReportService::Stub::Query, ctx, projectId, query, result,
                            kCode);
}

// Returns the string from call::Get and passes kCode like the other reads; the id is not checked
// in this method.
std::string Client::GetReport(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonResult& result) {
  return call::Get(*ReportClient, kReports, &ReportService::Stub::Get, ctx, projectId, id, result, kCode);
}

// Single and batch creation of reports both use call::Create with call::kCreateData and kCode;
// only the stub method differs.
void Client::CreateReport(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                          const JsonResult& result) {
  call::Create(*ReportClient, kReports, &ReportService::Stub::Create, ctx, projectId, createData, result,
               call::kCreateData, kCode);
}

void Client::BatchCreateReport(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                               const JsonResult& result) {
  call::Create(*ReportClient, kReports, &ReportService::Stub::BatchCreate, ctx, projectId, createData, result,
               call::kCreateData, kCode);
}

// No id check happens in this method before call::Delete, so an empty id reaches the helper as it
// is.
void Client::DeleteReport(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonResult& result) {
  call::Delete(*ReportClient, kReports, &ReportService::Stub::Delete, ctx, projectId, id, result, kInfo);
}

// Update and Replace of reports both encode with call::kCoreUpdateData and pass kInfo; they differ
// only in the stub method.
void Client::UpdateReport(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonArg& updateData, const JsonResult& result) {
  call::Update(*ReportClient, kReports, &ReportService::Stub::Update, ctx, projectId, id, updateData, result,
               call::kCoreUpdateData, kInfo);
}

void Client::ReplaceReport(const Context& ctx, const std::string& projectId, const std::string& id,
                           const JsonArg& updateData, const JsonResult& result) {
  call::Update(*ReportClient, kReports, &ReportService::Stub::Replace, ctx, projectId, id, updateData, result,
               call::kCoreUpdateData, kInfo);
}

// ---- report copies ----

int64_t Client::QueryReportCopy(const Context& ctx, const std::string& projectId, const JsonArg& query,
                                const JsonResult& result) {
  // Report copies have no single Get or Create here, only query, batch creation, deletion, update
  // and replacement.
  return call::CountedQuery(*ReportClient, kCopies, &ReportCopyService::Stub::Query, ctx, projectId, query, result,
                            kCode);
}

// Batch creation is the only report-copy write that passes kCode; deletion, update and replacement
// pass kInfo.
void Client::BatchCreateReportCopy(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                                   const JsonResult& result) {
  call::Create(*ReportClient, kCopies, &ReportCopyService::Stub::BatchCreate, ctx, projectId, createData, result,
               call::kCreateData, kCode);
}

void Client::DeleteReportCopy(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonResult& result) {
  call::Delete(*ReportClient, kCopies, &ReportCopyService::Stub::Delete, ctx, projectId, id, result, kInfo);
}

void Client::UpdateReportCopy(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonArg& updateData, const JsonResult& result) {
  call::Update(*ReportClient, kCopies, &ReportCopyService::Stub::Update, ctx, projectId, id, updateData, result,
               call::kCoreUpdateData, kInfo);
}

// Mirrors ReplaceReport, but goes through kCopies and ReportCopyService::Replace; the encoding
// constant and failure form are the same.
void Client::ReplaceReportCopy(const Context& ctx, const std::string& projectId, const std::string& id,
                               const JsonArg& updateData, const JsonResult& result) {
  call::Update(*ReportClient, kCopies, &ReportCopyService::Stub::Replace, ctx, projectId, id, updateData, result,
               call::kCoreUpdateData, kInfo);
}

}  // namespace apiclient

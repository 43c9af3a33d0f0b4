// Backups and task managers of the core service. Every failed answer here is reported in the info
// form. Backup files travel as streams of chunks: an upload is a client stream, a download a
// server stream.
#include <algorithm>
#include <array>
#include <stdexcept>

#include "apiclient/apicontext/apicontext.h"
#include "apiclient/call.h"
#include "core/core.grpc.pb.h"
#include "kit/logger/logger.h"

namespace apiclient {

namespace {

using ::core::BackupService;
using ::core::TaskManagerService;
using C = core::Client;
// Member pointer to the core client's getter for the backup service client; the call helpers and
// call::Stub take it to pick which client a call goes through.
constexpr auto kBackups = &C::GetBackupServiceClient;
// Getter for the task manager service client, used by the task manager operations in the second
// half of this file.
constexpr auto kBackupTasks = &C::GetTaskManagerServiceClient;
// Size in bytes of one upload chunk. A 2500-byte file goes out as chunks of 1024, 1024 and 452
// bytes.
constexpr size_t kChunkSize = 1024;

// Raises a plain std::runtime_error with the formatted text, not an errors::NewMsg message, so
// upload failures inside the stream have that exception type.
template <class... A>
[[noreturn]] void FailStream(std::string_view format, const A&... args) {
  throw std::runtime_error(kit::errors::detail::Format(format, args...));
}

// A stream call of the backup service under the project metadata plus extra, bounded by ctx and
// the connection's timeout like every call; "请求错误, <call error>" when it cannot be opened.
std::map<std::string, std::string> StreamMetadata(const std::string& projectId,
                                                  const std::map<std::string, std::string>& extra) {
  // Starts from the project metadata and then assigns each extra entry, so an extra key with the
  // same name as a project key replaces its value.
  auto md = call::ProjectMetadata(projectId);
  for (const auto& [k, v] : extra) md[k] = v;
  return md;
}

// Holds the stream together with the cancel of its bounded context; the destructor cancels it
// once. Copies are deleted so that no second object holds the same cancel.
struct BackupCall {
  // The metadata is attached to the gRPC context first and the timeout is wrapped around that
  // context, so the stream opened below runs under both.
  BackupCall(const core::BackupServiceClient& stub, const Context& ctx, const std::string& projectId,
             const std::map<std::string, std::string>& extra)
      : bounded_(kit::contextx::WithTimeout(apicontext::GetGrpcContext(ctx, StreamMetadata(projectId, extra)),
                                            stub.conn()->Timeout())) {
    // If the open throws, the constructor never finishes and the destructor will not run. The
    // catch must therefore cancel the bounded context itself before rethrowing in the call-failure
    // form.
    try {
      stream = stub.OpenStream(bounded_.ctx);
    } catch (const std::exception& e) {
      bounded_.cancel();
      throw errors::NewMsg("%s%s", call::kCallFailure, e.what());
    }
  }
  ~BackupCall() { bounded_.cancel(); }
  BackupCall(const BackupCall&) = delete;
  BackupCall& operator=(const BackupCall&) = delete;

 private:
  // Declared before stream, so it is fully built by the initializer list before the constructor
  // body assigns stream.
  kit::contextx::WithCancelResult bounded_;

 public:
  // Callers reach the per-call stub and context through this, as in stream.stub and
  // stream.context.
  core::BackupServiceClient::Stream stream;
};

// Ends a stream that is left early: the call is cancelled, so the service sees no regular end,
// and then reaped.
template <class S>
class Abandon {
 public:
  // Keeps references only: the context and stream must outlive this object. In the methods below
  // it is declared after them so it is destroyed first.
  Abandon(grpc::ClientContext& context, S& s) : context_(context), s_(s) {}
  // Runs only if Finish was never called, e.g. when an exception leaves the method. The call is
  // cancelled first so that Finish returns instead of waiting for a regular end.
  ~Abandon() {
    if (armed_) {
      context_.TryCancel();
      (void)s_.Finish();
    }
  }
  // The stream's status; the stream is done with.
  grpc::Status Finish() {
    // Disarmed before Finish, so the destructor does not cancel or call Finish a second time.
    armed_ = false;
    return s_.Finish();
  }

 private:
  grpc::ClientContext& context_;
  S& s_;
  bool armed_ = true;
};

}  // namespace

// ---- backups ----

void Client::QueryBackup(const Context& ctx, const std::string& projectId, const JsonArg& query,
                         const JsonResult& result) {
  // The query goes through the shared helper with the backup service's Query; the answer is
  // decoded into result.
  call::Query(*CoreClient, kBackups, &BackupService::Stub::Query, ctx, projectId, query, result);
}

std::string Client::GetBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonResult& result) {
  // The id is checked before any stub is fetched, so a bad id fails without touching the
  // connection.
  call::CheckId(id);
  auto stub = call::Stub(*CoreClient, kBackups);
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  // The request carries only the id; the project travels in the context built by ProjectContext.
  auto resp = call::Invoke(*stub, &BackupService::Stub::Get, call::ProjectContext(ctx, projectId), req);
  // A failed answer is raised here in the info form, before anything is decoded or returned.
  call::CheckAnswer(resp, kInfo);
  // Decoding is skipped when the caller passes no result, but the raw result text is returned in
  // both cases.
  if (!result.Absent()) {
    kit::logger::Infof("res.GetResult():%+v", resp.result());
    call::Decode(resp.result(), result);
  }
  // The result string is moved out of the answer, which is not used again.
  return std::move(*resp.mutable_result());
}

void Client::DeleteBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonResult& result) {
  // Delete through the shared helper for the backup service.
  call::Delete(*CoreClient, kBackups, &BackupService::Stub::Delete, ctx, projectId, id, result);
}

void Client::UpdateBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonArg& updateData, const JsonResult& result) {
  // Update through the shared helper; the change is encoded with the core update-data setting.
  call::Update(*CoreClient, kBackups, &BackupService::Stub::Update, ctx, projectId, id, updateData, result,
               call::kCoreUpdateData);
}

std::string Client::ExportBackup(const Context& ctx, const std::string& projectId, const JsonArg& query) {
  // No result target is passed, so nothing is decoded; the caller gets the service's raw result
  // text.
  auto resp = call::Query(*CoreClient, kBackups, &BackupService::Stub::Export, ctx, projectId, query, nullptr);
  return std::move(*resp.mutable_result());
}

std::string Client::ImportBackup(const Context& ctx, const std::string& projectId, const JsonArg& query) {
  // Same path as ExportBackup, with the Import method of the backup service.
  auto resp = call::Query(*CoreClient, kBackups, &BackupService::Stub::Import, ctx, projectId, query, nullptr);
  return std::move(*resp.mutable_result());
}

void Client::UploadBackup(const Context& ctx, const std::string& projectId, const std::string& password,
                          int64_t size, const BackupReader& reader) {
  auto stub = call::Stub(*CoreClient, kBackups);
  // The password goes in the call metadata, not in the chunk messages.
  BackupCall c(*stub, ctx, projectId, {{"password", password}});
  ::api::Response answer;
  // answer is filled in only when the call ends, and its content is never read.
  auto writer = c.stream.stub->Upload(c.stream.context.get(), &answer);
  // Declared after writer, so it is destroyed before writer. An early exit therefore cancels and
  // finishes the stream while the writer still exists. c is destroyed last, cancelling the bounded
  // context.
  Abandon end(*c.stream.context, *writer);

  // One buffer and one chunk message are reused for every round.
  std::array<char, kChunkSize> buf;
  ::core::UploadFileRequest chunk;
  int64_t total = 0;
  // A do-while loop, so the reader is called and a chunk is sent at least once, even when size is
  // 0. The loop stops only when the running total equals size exactly.
  do {
    ReadResult r = reader(std::span<char>(buf));
    if (r.err) FailStream("读取备份文件错误:%s", *r.err);
    // Clamps the count the reader reports to the buffer length, so set_data never reads past the
    // 1024 bytes of buf.
    const size_t n = std::min(r.n, buf.size());
    // The protobuf bytes field copies n bytes, so buf can be overwritten in the next round.
    chunk.set_data(buf.data(), n);
    // Write returns false once the stream is broken. Finish is then called to get the call's real
    // status for the message, and it also disarms end.
    if (!writer->Write(chunk)) FailStream("grpc发送备份文件错误:%s", conn::StatusText(end.Finish()));
    // With size 2500 the totals run 1024, 2048, 2500, and the loop ends after the third chunk.
    total += static_cast<int64_t>(n);
  } while (total != size);

  // WritesDone tells the service that no more chunks follow. If it fails, the status from Finish
  // goes into the message.
  if (!writer->WritesDone()) FailStream("CloseSend错误:%s", conn::StatusText(end.Finish()));
  // Waiting for the service's end of the call keeps every chunk from being cut off; a call that
  // ended in failure may have lost some, so it is not reported as a success. The answer's own
  // content is not looked at.
  grpc::Status st = end.Finish();
  // A non-OK status is raised in the same call-failure form as a stream that cannot be opened.
  if (!st.ok()) throw errors::NewMsg("%s%s", call::kCallFailure, conn::StatusText(st));
}

void Client::DownloadBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                            const std::string& password, const BackupWriter& writer) {
  auto stub = call::Stub(*CoreClient, kBackups);
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  // The id is sent twice: in the request message and again as call metadata, next to the password.
  BackupCall c(*stub, ctx, projectId, {{"password", password}, {"id", id}});
  // The request is sent once, and the service then streams the file back in chunks.
  auto reader = c.stream.stub->Download(c.stream.context.get(), req);
  // On any exception the loop below leaves early, and the destructor cancels and reaps the
  // download.
  Abandon end(*c.stream.context, *reader);

  ::core::DownloadFileResponse chunk;
  // Read returns false both at the regular end and on failure; only the status from Finish tells
  // them apart.
  while (reader->Read(&chunk)) {
    kit::logger::Infof("数据长度:%+v", chunk.data().size());
    size_t taken = 0;
    try {
      // The writer returns how many bytes it took. The count is only logged, never compared with
      // the chunk's size.
      taken = writer(chunk.data());
    } catch (const std::exception& e) {
      // A writer exception is rethrown in the info form; end then cancels the call while the stack
      // unwinds.
      throw errors::NewMsg(" w.Write错误, %s", e.what());
    }
    kit::logger::Infof("写入数据长度:%+v", taken);
  }
  grpc::Status st = end.Finish();
  // A non-OK status after the last chunk is reported even though the writer may already hold part
  // of the file.
  if (!st.ok()) throw errors::NewMsg("stream.Recv错误, %s", conn::StatusText(st));
}

// ---- task managers ----

void Client::QueryTaskManager(const Context& ctx, const std::string& projectId, const JsonArg& query,
                              const JsonResult& result) {
  // The task manager operations use only the shared helpers; none builds a request itself.
  call::Query(*CoreClient, kBackupTasks, &TaskManagerService::Stub::Query, ctx, projectId, query, result);
}

std::string Client::GetTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                                   const JsonResult& result) {
  // Returns the raw result text; result is decoded as well when given.
  return call::Get(*CoreClient, kBackupTasks, &TaskManagerService::Stub::Get, ctx, projectId, id, result);
}

void Client::DeleteTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                               const JsonResult& result) {
  // Delete through the shared helper for the task manager service.
  call::Delete(*CoreClient, kBackupTasks, &TaskManagerService::Stub::Delete, ctx, projectId, id, result);
}

void Client::UpdateTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                               const JsonArg& updateData, const JsonResult& result) {
  // Update and Replace share one helper and the update-data setting and differ only in the service
  // method.
  call::Update(*CoreClient, kBackupTasks, &TaskManagerService::Stub::Update, ctx, projectId, id, updateData, result,
               call::kCoreUpdateData);
}

void Client::ReplaceTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                                const JsonArg& updateData, const JsonResult& result) {
  // Replace goes through the same update helper, with the Replace method.
  call::Update(*CoreClient, kBackupTasks, &TaskManagerService::Stub::Replace, ctx, projectId, id, updateData, result,
               call::kCoreUpdateData);
}

void Client::CreateTaskManager(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                               const JsonResult& result) {
  // Creation encodes the data with the core create-data setting.
  call::Create(*CoreClient, kBackupTasks, &TaskManagerService::Stub::Create, ctx, projectId, createData, result,
               call::kCoreCreateData);
}

}  // namespace apiclient

// The seven stream request senders of Driver: one send-and-wait pattern, and per sender the
// message it builds and how its answer becomes a result or an error.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>

#include "driver/bll/driver.h"
#include "driver/bll/wait_done.h"
#include "kit/errors/errors.h"
#include "kit/errors/stack.h"
#include "kit/json/codec.h"
#include "kit/util/ids/ids.h"

namespace drvsvc::bll {
namespace {

using kit::contextx::Context;
using model::StreamKind;
namespace errors = kit::errors;

// The JSON document every answer of a driver carries; code 200 means success.
struct grpcResult {
  std::int64_t Code = 0;
  std::string Error;
  nlohmann::json Result;  // numbers as doubles

  KIT_FIELDS(grpcResult,
             KIT_FIELD(Code, "code"),
             KIT_FIELD(Error, "error"),
             KIT_FIELD(Result, "result"))
};

// Where each answer message carries its document.
const std::string& Document(const ::driver::SchemaResult& m) { return m.message(); }
const std::string& Document(const ::driver::RunResult& m) { return m.message(); }
const std::string& Document(const ::driver::BatchRunResult& m) { return m.message(); }
const std::string& Document(const ::driver::Debug& m) { return m.data(); }
const std::string& Document(const ::driver::HttpProxyResult& m) { return m.data(); }

enum class Outcome { kAnswered, kNoStream, kSendFailed, kNoAnswer };

template <StreamKind K>
struct Exchange {
  Outcome outcome = Outcome::kAnswered;
  typename model::StreamTraits<K>::Result answer;
  std::exception_ptr error;  // why the send failed or the stream ended
};

// Sends msg on the service's stream of kind K under a fresh request id and waits for the answer
// with that id, for the end of that stream, or for the end of ctx. A request still queued when
// the wait ends is taken back, and one whose ctx ended before its write began is never written,
// so a driver does not act on a request whose caller was told it failed; an answer that is there
// already wins over an ended ctx.
template <StreamKind K>
Exchange<K> SendAndWait(const Context& ctx, model::Service& svc,
                        typename model::StreamTraits<K>::Request msg) {
  Exchange<K> out;
  auto stream = svc.Stream<K>();
  if (!stream) {
    out.outcome = Outcome::kNoStream;
    return out;
  }
  auto& table = svc.Table<K>();
  const std::string id = kit::ids::NewUUIDv4();
  msg.set_request(id);
  // Registered before the send, so an answer that arrives while the write is going on waits in
  // the slot; the waiter leaves the table on every way out.
  auto waiter = table.Add(id);
  std::stop_callback on_end(stream->EndToken(), [&] { table.Fail(id, stream->Error()); });
  typename model::StreamOf<K>::Ticket ticket = 0;
  try {
    ticket = stream->Send(std::move(msg), ctx);
  } catch (...) {
    out.outcome = Outcome::kSendFailed;
    out.error = std::current_exception();
    return out;
  }
  try {
    out.answer = waiter.Wait(ctx);
  } catch (...) {
    stream->Withdraw(ticket);
    auto err = std::current_exception();
    if (stream->Closed() && err == stream->Error()) {
      out.outcome = Outcome::kSendFailed;
      out.error = err;
    } else {
      out.outcome = Outcome::kNoAnswer;
    }
  }
  return out;
}

// The pattern of every sender but the schema one: coded errors, the document's result on 200.
template <StreamKind K>
nlohmann::json SendCoded(const Context& ctx, model::Service& svc,
                         typename model::StreamTraits<K>::Request msg) {
  auto ex = SendAndWait<K>(ctx, svc, std::move(msg));
  switch (ex.outcome) {
    case Outcome::kNoStream:
      throw errors::New400Response(130010026, "服务为空");
    case Outcome::kSendFailed:
      throw errors::Wrap400Err(ex.error, 130010027);
    case Outcome::kNoAnswer:
      throw errors::New400Response(130010028, "发送grpc请求响应超时");
    case Outcome::kAnswered:
      break;
  }
  grpcResult doc;
  try {
    kit::json::Unmarshal(Document(ex.answer), doc);
  } catch (...) {
    throw errors::Wrap400Err(std::current_exception(), 130010029);
  }
  if (doc.Code != 200) throw errors::New400Response(130010030, "%s", doc.Error);
  return std::move(doc.Result);
}

}  // namespace

std::string Driver::GrpcSchema(const Context& ctx, const std::string& projectId,
                               const std::string& driverId) {
  auto svc = Service.GetService(projectId, driverId);
  auto ex = SendAndWait<StreamKind::kSchema>(ctx, *svc, {});
  switch (ex.outcome) {
    case Outcome::kNoStream:
      throw std::runtime_error("服务为空");
    case Outcome::kSendFailed:
      throw std::runtime_error("请求错误, " + errors::Text(ex.error));
    case Outcome::kNoAnswer:
      throw std::runtime_error("请求超时");
    case Outcome::kAnswered:
      break;
  }
  grpcResult doc;
  try {
    kit::json::Unmarshal(Document(ex.answer), doc);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("序列化返回值错误, ") + e.what());
  }
  if (doc.Code != 200) throw std::runtime_error(doc.Error);
  if (!doc.Result.is_string()) throw std::runtime_error("返回数据格式非字符串");
  return doc.Result.get<std::string>();
}

void Driver::GrpcStart(const Context& ctx, const std::string& projectId,
                       const std::string& serviceId, std::string config) {
  WaitDone([&](auto done) { GrpcStartThen(ctx, projectId, serviceId, std::move(config), std::move(done)); });
}

namespace {

::driver::RunRequest RunMessage(const std::string& tableId, const std::string& id,
                                const std::string& serialNo, std::string command) {
  ::driver::RunRequest msg;
  msg.set_tableid(tableId);
  msg.set_id(id);
  msg.set_serialno(serialNo);
  msg.set_command(std::move(command));
  return msg;
}

}  // namespace

nlohmann::json Driver::GrpcRun(const Context& ctx, const std::string& projectId,
                               const std::string& serviceId, const std::string& tableId,
                               const std::string& id, const std::string& serialNo,
                               std::string command) {
  auto svc = Service.GetServiceById(projectId, serviceId);
  return SendCoded<StreamKind::kRun>(ctx, *svc,
                                     RunMessage(tableId, id, serialNo, std::move(command)));
}

nlohmann::json Driver::GrpcWriteTag(const Context& ctx, const std::string& projectId,
                                    const std::string& serviceId, const std::string& tableId,
                                    const std::string& id, const std::string& serialNo,
                                    std::string command) {
  auto svc = Service.GetServiceById(projectId, serviceId);
  return SendCoded<StreamKind::kWriteTag>(ctx, *svc,
                                          RunMessage(tableId, id, serialNo, std::move(command)));
}

nlohmann::json Driver::GrpcBatchRun(const Context& ctx, const std::string& projectId,
                                    const std::string& serviceId, const std::string& tableId,
                                    const std::vector<std::string>& ids,
                                    const std::string& serialNo, std::string command) {
  auto svc = Service.GetServiceById(projectId, serviceId);
  ::driver::BatchRunRequest msg;
  msg.set_tableid(tableId);
  for (const auto& id : ids) msg.add_id(id);
  msg.set_serialno(serialNo);
  msg.set_command(std::move(command));
  return SendCoded<StreamKind::kBatchRun>(ctx, *svc, std::move(msg));
}

nlohmann::json Driver::GrpcDebug(const Context& ctx, const std::string& projectId,
                                 const std::string& serviceId, std::string data) {
  auto svc = Service.GetServiceById(projectId, serviceId);
  ::driver::Debug msg;
  msg.set_data(std::move(data));
  return SendCoded<StreamKind::kDebug>(ctx, *svc, std::move(msg));
}

nlohmann::json Driver::GrpcHttpProxy(const Context& ctx, const std::string& projectId,
                                     const std::string& serviceId, const std::string& type,
                                     std::string headers, std::string body) {
  auto svc = Service.GetServiceById(projectId, serviceId);
  ::driver::HttpProxyRequest msg;
  msg.set_type(type);
  msg.set_headers(std::move(headers));
  msg.set_data(std::move(body));
  return SendCoded<StreamKind::kHttpProxy>(ctx, *svc, std::move(msg));
}

}  // namespace drvsvc::bll

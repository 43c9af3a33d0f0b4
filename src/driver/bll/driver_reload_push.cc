// A configuration push that waits for the driver's answer without a thread: the request is sent
// on the start stream and its pending slot calls the push back when the answer, the end of the
// stream or the end of the push's Context is there. The failures are GrpcStart's.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "driver/bll/driver.h"
#include "kit/errors/errors.h"
#include "kit/json/codec.h"
#include "kit/util/ids/ids.h"

namespace drvsvc::bll {
namespace {

using kit::contextx::Context;
using model::StreamKind;

// The document of a driver's answer to a push; code 200 means success.
struct pushAnswerDoc {
  std::int64_t Code = 0;
  std::string Error;

  KIT_FIELDS(pushAnswerDoc, KIT_FIELD(Code, "code"), KIT_FIELD(Error, "error"))
};

// One push in flight. Its pending slot owns it until the slot is ready; the stream's end and the
// Context's end only fail the slot, through weak references.
class StartPush : public std::enable_shared_from_this<StartPush> {
 public:
  using Done = std::function<void(std::exception_ptr)>;

  StartPush(Context ctx, std::shared_ptr<model::Service> svc, std::shared_ptr<model::StartStream> stream, Done done)
      : ctx_(std::move(ctx)), svc_(std::move(svc)), stream_(std::move(stream)), done_(std::move(done)) {}

  void Begin(::driver::StartRequest msg) {
    auto& table = svc_->Table<StreamKind::kStart>();
    const std::string id = kit::ids::NewUUIDv4();
    msg.set_request(id);
    // Registered before the send, so an answer that arrives while the write is going on waits
    // in the slot.
    try {
      waiter_ = table.Add(id);
    } catch (...) {
      Finish(std::current_exception());
      return;
    }
    std::weak_ptr<StartPush> self = weak_from_this();
    onEnd_.emplace(stream_->EndToken(), [self] {
      if (auto p = self.lock()) p->FailSlot(p->stream_->Error());
    });
    try {
      ticket_ = stream_->Send(std::move(msg), ctx_);
    } catch (...) {
      Finish(std::make_exception_ptr(kit::errors::Wrap400Err(std::current_exception(), 130010027)));
      return;
    }
    onCtx_ = ctx_.OnDone([self] {
      if (auto p = self.lock()) p->FailSlot(p->ctx_.Error());
    });
    waiter_.OnReady([p = shared_from_this()] { p->Answered(); });
  }

 private:
  void FailSlot(std::exception_ptr err) { svc_->Table<StreamKind::kStart>().Fail(waiter_.ID(), std::move(err)); }

  // The slot is ready: the answer, the stream's end or the Context's end, whichever came first.
  void Answered() {
    ::driver::StartResult answer;
    try {
      answer = waiter_.Take();
    } catch (...) {
      // Taken back unless its write began, so the driver does not act on a push reported failed.
      stream_->Withdraw(ticket_);
      auto cause = std::current_exception();
      if (stream_->Closed() && cause == stream_->Error()) {
        Finish(std::make_exception_ptr(kit::errors::Wrap400Err(cause, 130010027)));
      } else {
        Finish(std::make_exception_ptr(kit::errors::New400Response(130010028, "发送grpc请求响应超时")));
      }
      return;
    }
    pushAnswerDoc doc;
    try {
      kit::json::Unmarshal(answer.message(), doc);
    } catch (...) {
      Finish(std::make_exception_ptr(kit::errors::Wrap400Err(std::current_exception(), 130010029)));
      return;
    }
    Finish(doc.Code == 200 ? nullptr
                           : std::make_exception_ptr(kit::errors::New400Response(130010030, "%s", doc.Error)));
  }

  void Finish(std::exception_ptr err) {
    onCtx_.Reset();
    onEnd_.reset();
    waiter_ = {};
    auto done = std::move(done_);
    done(std::move(err));
  }

  Context ctx_;
  std::shared_ptr<model::Service> svc_;  // keeps the pending table alive
  std::shared_ptr<model::StartStream> stream_;
  Done done_;
  model::StartRequest::Waiter waiter_;
  model::StartStream::Ticket ticket_ = 0;
  std::optional<std::stop_callback<std::function<void()>>> onEnd_;
  kit::contextx::Registration onCtx_;
};

}  // namespace

void Driver::GrpcStartThen(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                           std::string config, std::function<void(std::exception_ptr)> done) {
  std::shared_ptr<model::Service> svc;
  try {
    svc = Service.GetServiceById(projectId, serviceId);
  } catch (...) {
    done(std::current_exception());
    return;
  }
  auto stream = svc->Stream<StreamKind::kStart>();
  if (!stream) {
    done(std::make_exception_ptr(kit::errors::New400Response(130010026, "服务为空")));
    return;
  }
  ::driver::StartRequest msg;
  msg.set_config(std::move(config));
  auto push = std::make_shared<StartPush>(ctx, std::move(svc), std::move(stream), std::move(done));
  push->Begin(std::move(msg));
}

}  // namespace drvsvc::bll

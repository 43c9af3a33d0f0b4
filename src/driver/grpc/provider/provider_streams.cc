// The seven driver streams on the callback API.
//
// A reactor lives from the stream's opening to OnDone; the handle that the registry and the
// senders hold may live longer, so the handle refers to its reactor only until the reactor
// finishes, under its own lock: no write starts on a finished stream. Nothing here waits for a
// driver or for the store on a callback thread: the admission runs on the executor.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "apiclient/apicontext/apicontext.h"
#include "driver/grpc/metadata/metadata.h"
#include "driver/grpc/provider/provider.h"
#include "kit/errors/stack.h"
#include "kit/grpcserver/status.h"
#include "kit/logger/logger.h"

namespace drvsvc::provider {
namespace {

using model::StreamKind;
using model::StreamTraits;

// The log lines of each kind.
struct KindText {
  const char* connect;
  const char* clean;
};
template <StreamKind K>
constexpr KindText TextOf() {
  if constexpr (K == StreamKind::kSchema) return {"schema stream连接信息: %+v", "清空schema %s 缓存流"};
  if constexpr (K == StreamKind::kStart) return {"start stream连接信息: %+v", "清空start %s 缓存流"};
  if constexpr (K == StreamKind::kRun) return {"run stream连接信息: %+v", "清空run %s 缓存流"};
  if constexpr (K == StreamKind::kWriteTag) return {"writeTag stream连接信息: %+v", "清空writeTag %s 缓存流"};
  if constexpr (K == StreamKind::kBatchRun) return {"batchRun stream连接信息: %+v", "清空batchRun %s 缓存流"};
  if constexpr (K == StreamKind::kDebug) return {"debug stream连接信息: %+v", "清空debug %s 缓存流"};
  return {"http proxy stream连接信息: %+v", "清空http proxy %s 缓存流"};
}

const std::exception_ptr& EndOfStream() {
  static const std::exception_ptr err = std::make_exception_ptr(std::runtime_error("EOF"));
  return err;
}
const std::exception_ptr& StreamCanceled() {
  static const std::exception_ptr err = std::make_exception_ptr(std::runtime_error("context canceled"));
  return err;
}

template <StreamKind K>
using ReactorBase = grpc::ServerBidiReactor<typename StreamTraits<K>::Result, typename StreamTraits<K>::Request>;

// The registry's view of one stream.
template <StreamKind K>
class Handle final : public model::StreamOf<K> {
 public:
  using Request = typename StreamTraits<K>::Request;
  explicit Handle(ReactorBase<K>* reactor) : reactor_(reactor) {}

  // Ends the call with status; later writes fail at once. The reactor may be gone when this
  // returns, so callers hold the handle by a copy of their own.
  void Finish(const grpc::Status& status) {
    std::lock_guard lk(rmu_);
    ReactorBase<K>* r = std::exchange(reactor_, nullptr);
    if (r) r->Finish(status);
  }

  // Runs f unless the call is finished, with no Finish in between; false when it was.
  template <class F>
  bool WhileOpen(F&& f) {
    std::lock_guard lk(rmu_);
    if (!reactor_) return false;
    f();
    return true;
  }

 protected:
  void WriteMessage(const Request& msg) override {
    {
      std::lock_guard lk(rmu_);
      if (reactor_) {
        reactor_->StartWrite(&msg);
        return;
      }
    }
    this->WriteDone(false);
  }

 private:
  std::mutex rmu_;
  ReactorBase<K>* reactor_;  // null once the call is finished
};

template <StreamKind K>
class Reactor final : public ReactorBase<K> {
 public:
  Reactor(DriverProvider& p, grpc::CallbackServerContext* sc)
      : p_(p), sc_(sc), handle_(std::make_shared<Handle<K>>(this)) {
    handle_->SetQueueLimits(p_.StreamLimits());
  }

  // Reads the identity here (no I/O) and hands the admission to the executor.
  void Begin() {
    kit::contextx::Metadata md;
    for (const auto& [k, v] : sc_->client_metadata())
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    try {
      meta_ = metadata::GetMetaData(apiclient::apicontext::NewIncomingContext(kit::contextx::Context(), md));
    } catch (const kit::grpcserver::StatusError& e) {
      FinishCall(e.Status());
      return;
    }
    kit::logger::Debugf(TextOf<K>().connect, meta_);
    // A full lane refuses the stream at once; the driver connects again later.
    if (!p_.Executor().Submit([this] { Admit(); }))
      FinishCall(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                              p_.Executor().Stopped() ? "服务正在停止" : "服务繁忙: 驱动连接接入队列已满"));
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      End();
      return;
    }
    svc_->Table<K>().Result(std::move(in_));
    in_.Clear();
    this->StartRead(&in_);
  }
  void OnWriteDone(bool ok) override { handle_->WriteDone(ok); }
  void OnDone() override {
    // Only after Finish and the last OnWriteDone; the handle may live on in a sender's hands.
    p_.Untrack(this);
    handle_->Close(StreamCanceled());
    delete this;
  }

 private:
  // On the executor: the instance check, the registration, the first read.
  void Admit() {
    std::string group;
    try {
      group = p_.Admit(meta_, K == StreamKind::kStart);
    } catch (const kit::grpcserver::StatusError& e) {
      FinishCall(p_.Stopping() ? StoppingStatus() : e.Status());
      return;
    } catch (...) {
      // An admission the stop cancelled ends as every stream does at a stop, so that the driver
      // connects elsewhere instead of taking the cancellation for a refusal.
      FinishCall(p_.Stopping() ? StoppingStatus() : kit::grpcserver::ToStatus(std::current_exception()));
      return;
    }
    group_ = group;
    const auto meta = meta_;
    auto& p = p_;
    // Tracked, registered and reading with no Finish of a stop in between; a stream the stop
    // began before is refused.
    bool tracked = false;
    const bool open = handle_->WhileOpen([&] {
      tracked = p.Track(this, [h = std::weak_ptr<Handle<K>>(handle_)](const grpc::Status& st) {
        if (auto handle = h.lock()) handle->Finish(st);
      });
      if (!tracked) return;
      svc_ = p.DriverBll.Service.AddStream<K>(meta, handle_);
      this->StartRead(&in_);
    });
    // From here on the stream may end at any moment: only locals below.
    if (!open) return;
    if (!tracked) {
      FinishCall(StoppingStatus());
      return;
    }
    if constexpr (K == StreamKind::kStart)
      p.PushGroup(meta.ProjectId, group, meta.ServiceId, "start steam conn %s,reload数据错误,%s");
  }

  // The driver closed its side, or the call broke: the service leaves the registry while this
  // stream is still in its slot; a start stream's group is pushed again.
  void End() {
    handle_->Close(sc_->IsCancelled() ? StreamCanceled() : EndOfStream());
    kit::logger::Debugf(TextOf<K>().clean, meta_.ServiceId);
    // The errors kept for its next health check go with it: when a fleet leaves at once, each
    // group's failed push is kept for every driver of the type, which would pile up for good.
    if (p_.DriverBll.Service.DeleteService(meta_.ProjectId, meta_.ServiceId, *handle_))
      p_.DriverBll.Error.Delete(meta_.ProjectId, meta_.ServiceId);
    // At a stop every stream ends: nothing to push to.
    if constexpr (K == StreamKind::kStart)
      if (!p_.Stopping()) p_.PushGroup(meta_.ProjectId, group_, meta_.ServiceId, "清空start %s 缓存流后,重载配置错误, %s");
    FinishCall(grpc::Status::OK);
  }

  static grpc::Status StoppingStatus() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "服务正在停止"); }

  void FinishCall(const grpc::Status& status) {
    auto h = handle_;
    h->Finish(kit::grpcserver::WithValidMessage(status));
  }

  DriverProvider& p_;
  grpc::CallbackServerContext* sc_;
  std::shared_ptr<Handle<K>> handle_;
  std::shared_ptr<model::Service> svc_;
  metadata::MetaData meta_;
  std::string group_;  // of the stored instance, set before the first read
  typename StreamTraits<K>::Result in_;
};

template <StreamKind K>
ReactorBase<K>* Open(DriverProvider& p, grpc::CallbackServerContext* sc) {
  auto* r = new Reactor<K>(p, sc);
  r->Begin();
  return r;
}

}  // namespace

grpc::ServerBidiReactor<driver::SchemaResult, driver::SchemaRequest>* DriverProvider::SchemaStream(
    grpc::CallbackServerContext* sc) {
  return Open<StreamKind::kSchema>(*this, sc);
}
grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest>* DriverProvider::StartStream(
    grpc::CallbackServerContext* sc) {
  return Open<StreamKind::kStart>(*this, sc);
}
grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* DriverProvider::RunStream(
    grpc::CallbackServerContext* sc) {
  return Open<StreamKind::kRun>(*this, sc);
}
grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* DriverProvider::WriteTagStream(
    grpc::CallbackServerContext* sc) {
  return Open<StreamKind::kWriteTag>(*this, sc);
}
grpc::ServerBidiReactor<driver::BatchRunResult, driver::BatchRunRequest>* DriverProvider::BatchRunStream(
    grpc::CallbackServerContext* sc) {
  return Open<StreamKind::kBatchRun>(*this, sc);
}
grpc::ServerBidiReactor<driver::Debug, driver::Debug>* DriverProvider::DebugStream(grpc::CallbackServerContext* sc) {
  return Open<StreamKind::kDebug>(*this, sc);
}
grpc::ServerBidiReactor<driver::HttpProxyResult, driver::HttpProxyRequest>* DriverProvider::HttpProxyStream(
    grpc::CallbackServerContext* sc) {
  return Open<StreamKind::kHttpProxy>(*this, sc);
}

}  // namespace drvsvc::provider

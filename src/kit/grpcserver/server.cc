#include "kit/grpcserver/server.h"

#include <climits>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/support/server_interceptor.h>

#include "apiclient/apicontext/apicontext.h"
#include "kit/errors/stack.h"
#include "kit/grpcserver/status.h"
#include "kit/logger/logger.h"

namespace kit::grpcserver {

// The full method name of each call in progress. The synchronous API does not tell a handler
// which method it serves, but an interceptor sees it when the call begins; it lives as long as
// the call's ServerContext.
struct Server::MethodTable {
  struct Entry {
    std::string method;
    const void* owner;
  };
  std::mutex mu;
  std::unordered_map<const grpc::ServerContextBase*, Entry> calls;
};

// The synchronous API has no notice of a cancelled call, so the calls in progress are looked at
// a few times a second and the Context of each one the client gave up on is cancelled.
class Server::CancelWatcher {
 public:
  CancelWatcher() : thread_([this] { Loop(); }) {}
  ~CancelWatcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Watches the call until the handle goes.
  class Handle {
   public:
    Handle(CancelWatcher* w, std::uint64_t id) : w_(w), id_(id) {}
    ~Handle() {
      if (w_ == nullptr) return;
      std::lock_guard lk(w_->mu_);
      w_->calls_.erase(id_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

   private:
    CancelWatcher* w_;
    std::uint64_t id_;
  };

  std::unique_ptr<Handle> Watch(const grpc::ServerContext* sc, contextx::CancelFunc cancel) {
    std::lock_guard lk(mu_);
    const std::uint64_t id = next_++;
    calls_.emplace(id, Call{sc, std::move(cancel)});
    return std::make_unique<Handle>(this, id);
  }

 private:
  struct Call {
    const grpc::ServerContext* sc;
    contextx::CancelFunc cancel;
  };

  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      cv_.wait_for(lk, std::chrono::milliseconds(100));
      std::vector<contextx::CancelFunc> fire;
      // Under the lock: a call's context lives until its handle is gone.
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.sc->IsCancelled()) {
          fire.push_back(std::move(it->second.cancel));
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
      lk.unlock();
      for (auto& f : fire) f();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Call> calls_;
  std::thread thread_;  // last: starts once the rest is built
};

namespace {

using grpc::experimental::InterceptorBatchMethods;
using grpc::experimental::ServerRpcInfo;

class MethodInterceptor : public grpc::experimental::Interceptor {
 public:
  MethodInterceptor(std::shared_ptr<Server::MethodTable> table, ServerRpcInfo* info)
      : table_(std::move(table)), sc_(info->server_context()) {
    std::lock_guard lk(table_->mu);
    // A context address may be reused by a later call before this entry's owner is gone, so
    // the owner is remembered and only it removes the entry.
    table_->calls[sc_] = {info->method() ? info->method() : "", this};
  }
  ~MethodInterceptor() override {
    std::lock_guard lk(table_->mu);
    auto it = table_->calls.find(sc_);
    if (it != table_->calls.end() && it->second.owner == this) table_->calls.erase(it);
  }
  void Intercept(InterceptorBatchMethods* methods) override { methods->Proceed(); }

 private:
  std::shared_ptr<Server::MethodTable> table_;
  const grpc::ServerContextBase* sc_;
};

class MethodInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MethodInterceptorFactory(std::shared_ptr<Server::MethodTable> table) : table_(std::move(table)) {}
  // Only the unary handlers ask for their method. A stream gets no interceptor: with none, gRPC
  // runs none of the interception hooks on any of its reads and writes.
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    if (info->type() != ServerRpcInfo::Type::UNARY) return nullptr;
    return new MethodInterceptor(table_, info);
  }

 private:
  std::shared_ptr<Server::MethodTable> table_;
};

int ClampBytes(std::int64_t bytes) {
  if (bytes <= 0) return 0;
  return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

// The address gRPC listens on: every interface when the host is empty.
std::string ListenAddress(const std::string& host, std::int64_t port) {
  return JoinHostPort(host.empty() ? "::" : host, port);
}

}  // namespace

Server::Server(ServerOptions options)
    : opts_(std::move(options)), methods_(std::make_shared<MethodTable>()), port_(static_cast<int>(opts_.Port)) {}

Server::~Server() { Stop(); }

void Server::RegisterService(grpc::Service* service) {
  std::lock_guard lk(mu_);
  if (started_) throw std::logic_error("grpc server: service registered after start");
  services_.push_back(service);
}

void Server::Configure(std::function<void(grpc::ServerBuilder&)> fn) {
  std::lock_guard lk(mu_);
  if (started_) throw std::logic_error("grpc server: configured after start");
  configure_.push_back(std::move(fn));
}

void Server::OnStop(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (started_) throw std::logic_error("grpc server: stop hook added after start");
  on_stop_.push_back(std::move(fn));
}

void Server::Start() {
  std::lock_guard lk(mu_);
  if (started_) throw std::logic_error("grpc server: started twice");
  started_ = true;

  // Both are process-wide switches read when a server is built; the plugin's own guard is not
  // thread-safe.
  static std::once_flag once;
  std::call_once(once, [] {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  });

  const std::string address = ListenAddress(opts_.Host, opts_.Port);
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound);
  // A port held by another process must fail here rather than be shared with it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(ClampBytes(opts_.MaxMessageBytes));
  builder.SetMaxSendMessageSize(ClampBytes(opts_.MaxMessageBytes));
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(std::make_unique<MethodInterceptorFactory>(methods_));
  builder.experimental().SetInterceptorCreators(std::move(creators));
  for (grpc::Service* s : services_) builder.RegisterService(s);
  for (const auto& fn : configure_) fn(builder);

  // Made before the first call can arrive.
  cancels_ = std::make_unique<CancelWatcher>();
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    server_.reset();
    cancels_.reset();
    stopped_ = true;
    throw ListenError("listen tcp " + address + ": bind: address cannot be used");
  }
  port_ = bound;
  if (auto* health = server_->GetHealthCheckService()) health->SetServingStatus(true);
  logger::Infof("[gRPC] server listening on: %s", JoinHostPort(opts_.Host.empty() ? "::" : opts_.Host, port_));
}

void Server::Stop(std::chrono::steady_clock::duration grace) {
  std::lock_guard stop_lk(stop_mu_);
  grpc::Server* srv = nullptr;
  {
    std::lock_guard lk(mu_);
    if (stopped_ || !started_) {
      stopped_ = true;
      return;
    }
    srv = server_.get();
  }
  if (auto* health = srv->GetHealthCheckService()) health->SetServingStatus(false);
  for (const auto& fn : on_stop_) {
    try {
      fn();
    } catch (...) {
      logger::Errorf("[gRPC] stopping a service failed: %s", errors::Text(std::current_exception()));
    }
  }
  srv->Shutdown(std::chrono::system_clock::now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
  srv->Wait();
  std::lock_guard lk(mu_);
  stopped_ = true;
  cancels_.reset();
  logger::Infof("[gRPC] server stopping");
}

std::string Server::Address() const { return ListenAddress(opts_.Host, opts_.Port); }

int Server::Port() const {
  std::lock_guard lk(mu_);
  return port_;
}

std::string Server::MethodOf(const grpc::ServerContextBase* sc) const {
  std::lock_guard lk(methods_->mu);
  auto it = methods_->calls.find(sc);
  return it == methods_->calls.end() ? std::string() : it->second.method;
}

grpc::Status Server::Invoke(grpc::ServerContext* sc, const Message& req, Message* resp,
                            UnaryHandler body) const {
  contextx::WithCancelResult base = contextx::WithCancel(opts_.BaseContext);
  Context ctx = base.ctx;
  std::vector<contextx::CancelFunc> cancels{base.cancel};
  std::unique_ptr<CancelWatcher::Handle> watch;
  if (cancels_) watch = cancels_->Watch(sc, base.cancel);
  const auto deadline = sc->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto d = contextx::WithDeadline(ctx, deadline);
    ctx = d.ctx;
    cancels.push_back(d.cancel);
  }
  if (opts_.Timeout.count() > 0) {
    auto t = contextx::WithTimeout(ctx, opts_.Timeout);
    ctx = t.ctx;
    cancels.push_back(t.cancel);
  }
  struct CancelAll {
    std::vector<contextx::CancelFunc>& fns;
    ~CancelAll() {
      for (auto& f : fns) f();
    }
  } cancel_all{cancels};

  contextx::Metadata md;
  for (const auto& [k, v] : sc->client_metadata()) {
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));  // the first value wins
  }
  ctx = apiclient::apicontext::NewIncomingContext(ctx, md);
  ctx = NewServerContext(ctx, Transport{MethodOf(sc), std::move(md)});

  Reply reply;
  try {
    reply = Chain(opts_.Middlewares, std::move(body))(ctx, req);
  } catch (...) {
    return ToStatus(std::current_exception());
  }
  if (reply) {
    if (reply->GetDescriptor() == resp->GetDescriptor()) {
      resp->CopyFrom(*reply);
    } else if (!resp->ParseFromString(reply->SerializeAsString())) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "reply does not fit the method's answer type");
    }
  }
  return grpc::Status::OK;
}

}  // namespace kit::grpcserver

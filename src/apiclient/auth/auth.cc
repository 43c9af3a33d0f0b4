/*
 * Fetches an access token for the configured ak/sk from the spm user service or the core app
 * service, and caches it until its expiry time passes or a server refuses it. Concurrent Token
 * callers share one fetch: the first one submits runFetch to fetcher_, and the others wait on
 * fetched_ under lock_, each only as long as its own context allows. SetClient must supply the
 * matching client before the first fetch. Stop cancels life_, which ends a running fetch and makes
 * later fetches throw. CustomCredential puts the token on gRPC calls and HTTP requests, and passes
 * a 401 back through Refused so the next call fetches a new token.
 */
#include "apiclient/auth/auth.h"

#include <chrono>

#include "api/api.pb.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/apitransport/apitransport.h"
#include "apiclient/errors/errors.h"
#include "apiclient/subclient/core.h"
#include "apiclient/subclient/spm.h"
#include "kit/contextx/wait.h"
#include "kit/json/codec.h"
#include "kit/util/timex/time.h"

namespace apiclient::auth {
namespace {

using kit::contextx::Context;

// The token calls themselves, and the connections' health checks, must never wait for a token.
constexpr std::string_view kExempt[] = {
    "/spm.UserService/GetToken",
    "/core.AppService/GetToken",
    "/grpc.health.v1.Health/Watch",
};

}  // namespace

Client::Client(config::Config cfg) : cfg_(std::move(cfg)) {}

Client::~Client() { Stop(); }

// life_ is cancelled first: a running fetch's time-out derives from life_.ctx, so it ends, and a
// later Token call throws instead of submitting.
void Client::Stop() {
  life_.cancel();
  fetcher_.Stop();
}

std::shared_ptr<Client> NewClient(const config::Config& cfg) { return std::make_shared<Client>(cfg); }

// Taken under lock_ because getToken copies both pointers under the same lock before calling out.
void Client::SetClient(std::shared_ptr<spm::Client> spmClient, std::shared_ptr<core::Client> coreClient) {
  std::lock_guard lock(lock_);
  spmClient_ = std::move(spmClient);
  coreClient_ = std::move(coreClient);
}

// For example, if token A is refused before it expires, cachedUsable turns false, so the next
// Token call fetches again. getToken clears this once a new token arrives.
void Client::Refused(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard lock(refused_mu_);
  refused_ = token;
}

// The caller holds lock_, and refused_mu_ is taken inside it, the same order getToken uses.
// ExpiresAt is compared in Unix seconds, so a token whose ExpiresAt equals now is already
// unusable.
bool Client::cachedUsable() {
  if (!hasToken_ || kit::timex::Time::Now().Unix() >= authToken_.ExpiresAt) return false;
  std::lock_guard r(refused_mu_);
  return refused_ != authToken_.AccessToken;
}

// fetch_ is cleared when a fetch ends, so a caller after a failed fetch starts a new one instead
// of seeing the old error.
std::string Client::Token(const Context& ctx) {
  std::unique_lock lock(lock_);
  if (cachedUsable()) return authToken_.AccessToken;
  std::shared_ptr<Fetch> fetch = fetch_;
  if (!fetch) {
    fetch = std::make_shared<Fetch>();
    // A stopped client, or a fetcher that refuses the job, throws at once with life_'s failure.
    // fetch_ is left unset.
    if (life_.ctx.Done() || !fetcher_.Submit([this, fetch] { runFetch(fetch); }))
      throw errors::NewMsg("请求token错误, %s", conn::ContextFailure(life_.ctx).what());
    fetch_ = fetch;
  }
  // Waiting for the fetch is bounded by this caller's own time; leaving does not end it.
  if (!kit::contextx::Wait(ctx, fetched_, lock, [&] { return fetch->done; }))
    throw errors::NewMsg("请求token错误, %s", conn::ContextFailure(ctx).what());
  // A failed shared fetch throws the same exception to every waiter.
  if (fetch->error) std::rethrow_exception(fetch->error);
  return fetch->token.AccessToken;
}

// The token or the error is gathered without the lock, then published under lock_. Waiters are
// woken after the lock is released.
void Client::runFetch(const std::shared_ptr<Fetch>& fetch) {
  auth::Token token;
  std::exception_ptr error;
  // Whatever throws, the fetch ends and its waiters hear of it.
  try {
    // Bounded by the token call's own time-out and by Stop(), never by a caller; so is the
    // connection that the call may make first.
    auto [ctx, cancel] = kit::contextx::WithTimeout(life_.ctx, std::chrono::seconds(cfg_.EffectiveTimeout()));
    // Runs the time-out's cancel on both return and throw, releasing the derived context.
    struct Cancel {
      kit::contextx::CancelFunc f;
      ~Cancel() { f(); }
    } on_exit{cancel};
    conn::DialBound bound(ctx);
    token = getToken(ctx);
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(lock_);
    fetch->done = true;
    fetch->token = std::move(token);
    fetch->error = std::move(error);
    // Cleared only if no newer fetch has replaced this one.
    if (fetch_ == fetch) fetch_.reset();
  }
  fetched_.notify_all();
}

// The client pointers are copied under lock_, so the remote call runs without holding it.
auth::Token Client::getToken(const Context& ctx) {
  std::shared_ptr<spm::Client> spmClient;
  std::shared_ptr<core::Client> coreClient;
  {
    std::lock_guard lock(lock_);
    spmClient = spmClient_;
    coreClient = coreClient_;
  }
  ::api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  ::api::Response resp;
  grpc::Status st;
  if (cfg_.Type == config::kKeyTypeTenant) {
    std::shared_ptr<spm::UserServiceClient> stub;
    try {
      if (!spmClient) throw errors::NewMsg("spm client not set");
      stub = spmClient->GetUserServiceClient();
    } catch (const std::exception& e) {
      throw errors::NewMsg("获取token客户端错误,%s", e.what());
    }
    st = stub->Invoke(ctx, &::spm::UserService::Stub::GetToken, req, &resp);
  } else if (cfg_.Type == config::kKeyTypeProject) {
    std::shared_ptr<core::AppServiceClient> stub;
    try {
      if (!coreClient) throw errors::NewMsg("core client not set");
      stub = coreClient->GetAppServiceClient();
    } catch (const std::exception& e) {
      throw errors::NewMsg("获取token客户端错误,%s", e.what());
    }
    // The project travels even when it is empty.
    st = stub->Invoke(apicontext::GetGrpcContext(ctx, {{"x-request-project", cfg_.ProjectId}}),
                      &::core::AppService::Stub::GetToken, req, &resp);
  } else {
    throw errors::NewMsg("未知ak、sk类型");
  }
  // Each failure gets its own message: a failed gRPC call, then a reply whose status is false,
  // then a result that is not a valid token.
  if (!st.ok()) throw errors::NewMsg("请求token错误, %s", conn::StatusText(st));
  if (!resp.status()) throw errors::NewMsg("响应token不成功, %s %s", resp.info(), resp.detail());
  auth::Token token;
  try {
    kit::json::Unmarshal(resp.result(), token);
  } catch (const std::exception& e) {
    throw errors::NewMsg("解析 token 请求结果错误, %s", e.what());
  }
  // The new token is cached here, before runFetch publishes it, and any earlier refusal no longer
  // applies.
  std::lock_guard lock(lock_);
  authToken_ = token;
  hasToken_ = true;
  {
    std::lock_guard r(refused_mu_);
    refused_.clear();
  }
  return token;
}

std::shared_ptr<CustomCredential> NewCustomCredential(GetAuthClient f) {
  return std::make_shared<CustomCredential>(std::move(f));
}

// f_ is called on every use. An empty f_, or one that returns null, throws.
std::shared_ptr<Client> CustomCredential::TokenClient() const {
  std::shared_ptr<Client> c = f_ ? f_() : nullptr;
  if (!c) throw errors::NewMsg("获取token客户端错误,%s", "no token client");
  return c;
}

// Exempt methods get no token, so a token call never waits on the fetch it belongs to. A non-empty
// authorization already in the outgoing metadata is kept as is. The lookup uses the lower-case
// key, while the added key is "Authorization".
kit::contextx::Metadata CustomCredential::GetRequestMetadata(const Context& ctx, const std::vector<std::string>&) {
  const conn::RequestInfo* info = conn::RequestInfoFrom(ctx);
  if (!info) throw errors::NewMsg("客户端上下文错误");
  for (auto m : kExempt)
    if (info->Method == m) return {};
  auto md = kit::contextx::OutgoingMetadata(ctx);
  if (auto it = md.find("authorization"); it != md.end() && !it->second.empty()) return {};
  return {{"Authorization", TokenClient()->Token(ctx)}};
}

// Any exception from looking up the client or recording the refusal is dropped, so this never
// throws.
void CustomCredential::Refused(const kit::contextx::Metadata& md) {
  auto it = md.find("authorization");
  if (it == md.end()) return;
  try {
    TokenClient()->Refused(it->second);
  } catch (...) {
  }
}

// The credential must be owned by a shared_ptr (shared_from_this), and self keeps it alive inside
// the handler. Each header is erased before emplace, because emplace never replaces an existing
// entry.
conn::HttpMiddleware CustomCredential::HttpToken() {
  std::shared_ptr<CustomCredential> self = shared_from_this();
  return [self](conn::HttpHandler next) -> conn::HttpHandler {
    return [self, next = std::move(next)](const Context& ctx, conn::HttpRequest& req) -> conn::HttpReply {
      const conn::ClientTransport* tr = conn::ClientTransportFrom(ctx);
      if (!tr || !tr->Request) throw errors::NewMsg("客户端上下文错误");
      conn::Header& h = tr->Request->Headers;
      if (auto extra = apitransport::FromClientContext(ctx))
        for (const auto& [k, v] : extra->ReqHeader) {
          h.erase(k);
          h.emplace(k, v);
        }
      h.erase("Request-Type");
      h.emplace("Request-Type", "service");
      std::string token;
      // token stays empty when the caller set Authorization itself, so a 401 on a caller's token
      // is not reported as refused.
      if (auto it = h.find("Authorization"); it == h.end() || it->second.empty()) {
        token = self->TokenClient()->Token(ctx);
        h.erase("Authorization");
        h.emplace("Authorization", "Bearer " + token);
      }
      try {
        return next(ctx, req);
      } catch (const kit::errors::ResponseError& e) {
        if (!token.empty() && e.StatusCode() == 401) self->Refused({{"authorization", token}});
        throw;
      }
    };
  };
}

}  // namespace apiclient::auth

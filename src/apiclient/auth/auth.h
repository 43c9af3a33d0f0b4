// Service tokens on the platform API client's calls.
//
// One token Client serves the whole API client: it fetches the service token for the configured
// key pair (AK, SK) from the spm service (key type "tenant") or the core service ("project") and
// keeps it until it expires. One CustomCredential puts it on calls: as per-call metadata on every
// gRPC connection (conn::WithPerRPCCredentials(cred)) and as the HTTP middleware HttpToken().
//
//   auto tokens = auth::NewClient(cfg);
//   auto cred = auth::NewCustomCredential([w = std::weak_ptr(tokens)] { return w.lock(); });
//   auto spm = spm::NewClient(cfg, registry, conn::WithPerRPCCredentials(cred), cred->HttpToken());
//   auto core = core::NewClient(cfg, registry, conn::WithPerRPCCredentials(cred), cred->HttpToken());
//   tokens->SetClient(spm.client, core.client);
//
// (The credential asks f for the token client on every use; f capturing it weakly keeps the token
// client -> sub-client -> credential chain from owning itself.)
//
// Lock order: the token client's lock, then (inside a fetch that makes the connection) the lock of
// the spm or core sub-client; never the reverse. The token calls themselves and the connections'
// health checks carry no token, so a fetch never waits for its own lock.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/config/config.h"
#include "apiclient/conn/grpc_conn.h"
#include "apiclient/conn/rest_conn.h"
#include "kit/contextx/context.h"
#include "kit/json/fields.h"
#include "kit/sync/executor.h"

namespace apiclient::core {
class Client;
}
namespace apiclient::spm {
class Client;
}

namespace apiclient::auth {

// The service token as the token services return it (JSON in the answer's result). Never logged.
struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;

  KIT_FIELDS(Token,
             KIT_FIELD(TokenType, "tokenType"),
             KIT_FIELD(ExpiresAt, "expiresAt"),
             KIT_FIELD(AccessToken, "accessToken"))
};

// The token fetch belongs to the Client, not to the caller that found the token missing: it runs
// on the Client's own thread under a context that ends with the token call's time-out or Stop(),
// one at a time; callers only wait for it, each within its own Context.
class Client {
 public:
  explicit Client(config::Config cfg);
  ~Client();  // Stop()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The sub-clients through which tokens are fetched; call before the first token is needed.
  void SetClient(std::shared_ptr<spm::Client> spmClient, std::shared_ptr<core::Client> coreClient);

  // The current access token: the cached one while now (Unix seconds) is before its ExpiresAt and
  // no service has refused it, else the one of a fresh fetch. Concurrent callers share one fetch;
  // each waits for it only while its own ctx lasts, and a caller that leaves ends nothing: the
  // token is kept for the callers after it. A fetch that fails fails the callers waiting for it;
  // the next caller starts another. Throws a message-only ResponseError ("请求token错误, rpc
  // error: ... context canceled" when ctx ends first, or when the Client is stopped).
  std::string Token(const kit::contextx::Context& ctx);

  // Ends the fetch under way (its waiters get its failure) and refuses further fetches; returns
  // once the fetch's thread is done. Idempotent. The cached token is still served.
  void Stop();

  // A service refused token: the next Token() fetches a fresh one (when it is still the cached one).
  void Refused(const std::string& token);

 private:
  // The outcome of one fetch, shared by the callers that wait for it; set under lock_.
  struct Fetch {
    bool done = false;
    auth::Token token;
    std::exception_ptr error;
  };

  void runFetch(const std::shared_ptr<Fetch>& fetch);
  auth::Token getToken(const kit::contextx::Context& ctx);
  bool cachedUsable();  // under lock_

  std::mutex lock_;
  std::condition_variable_any fetched_;  // a fetch ended, with or without a token
  std::shared_ptr<Fetch> fetch_;         // the fetch under way, if any
  bool hasToken_ = false;
  auth::Token authToken_;
  config::Config cfg_;
  std::shared_ptr<spm::Client> spmClient_;
  std::shared_ptr<core::Client> coreClient_;

  std::mutex refused_mu_;  // never held while waiting for anything
  std::string refused_;

  kit::contextx::WithCancelResult life_ = kit::contextx::WithCancel(kit::contextx::Context::Background());
  kit::sync::Executor fetcher_{{.max_threads = 1, .name = "token fetch"}};  // last: stopped first
};

std::shared_ptr<Client> NewClient(const config::Config& cfg);

// Returns the token client; asked on every use of the credential.
using GetAuthClient = std::function<std::shared_ptr<Client>()>;

class CustomCredential : public conn::PerRPCCredentials, public std::enable_shared_from_this<CustomCredential> {
 public:
  explicit CustomCredential(GetAuthClient f) : f_(std::move(f)) {}

  // {"Authorization": bare token} for a call, except: none for the token calls and health checks,
  // none when the caller put a non-empty authorization of its own. Throws "客户端上下文错误" when
  // ctx carries no request information, and the token client's error.
  kit::contextx::Metadata GetRequestMetadata(const kit::contextx::Context& ctx,
                                             const std::vector<std::string>& uri) override;
  bool RequireTransportSecurity() const override { return false; }
  // A call refused as unauthenticated: the token it carried is dropped from the cache.
  void Refused(const kit::contextx::Metadata& md) override;

  // The HTTP middleware: extra headers of apitransport, then "Request-Type: service", then
  // "Authorization: Bearer <token>" unless the request has an Authorization already. A token that
  // cannot be had fails the request before it is sent; a 401 answer drops the token it carried.
  conn::HttpMiddleware HttpToken();

 private:
  std::shared_ptr<Client> TokenClient() const;
  GetAuthClient f_;
};

std::shared_ptr<CustomCredential> NewCustomCredential(GetAuthClient f);

}  // namespace apiclient::auth

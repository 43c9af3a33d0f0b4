// The pattern every platform service sub-client follows: one gRPC connection and one HTTP client
// to the service, each made on first use, and the typed stubs of the service's schema, all on that
// one connection.
//
// A member package derives from Client<name, Svc...> with its registry name and the services of
// its schema and names one getter per stub (core::Client::GetAppServiceClient() is
// Get<::core::AppService>()).
//
// Concurrency: the connection, the HTTP client and the stubs are read under the read lock and made
// under the write lock, with a second look once it is taken, so many first calls make exactly one
// connection. Making a connection places no call, so no sub-client ever waits for the token
// client's lock while holding its own (the token client may take this lock inside its own).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apiclient/config/config.h"
#include "apiclient/conn/grpc_conn.h"
#include "apiclient/conn/registry.h"
#include "apiclient/conn/rest_conn.h"
#include "apiclient/errors/errors.h"
#include "kit/logger/logger.h"

namespace apiclient::subclient {

template <class C>
struct NewResult {
  std::shared_ptr<C> client;
  std::function<void()> cleanup;  // closes the HTTP client, then the connection; run once at shutdown
};

// Name: the service's registry name; Svcs: the gRPC services of its schema, in stub-field order.
template <const char* Name, class... Svcs>
class Client {
 public:
  Client(config::Config cfg, std::shared_ptr<conn::Registry> registry, conn::DialOption cred,
         conn::HttpMiddleware httpCred)
      : name_(Name),
        config_(std::move(cfg)),
        registry_(std::move(registry)),
        opts_{std::move(cred)},
        middlewares_{std::move(httpCred)} {}
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& RegistryName() const noexcept { return name_; }

  // The stub of service Svc; makes the connection when there is none. Throws the connection's
  // error ("grpc.Dial error: ...") or "客户端是空".
  template <class Svc>
  std::shared_ptr<conn::ServiceClient<Svc>> Get() {
    bool connected;
    {
      std::shared_lock lock(lock_);
      connected = conn_ != nullptr;
    }
    if (!connected) createConn();
    std::shared_lock lock(lock_);
    if (auto stub = std::get<std::shared_ptr<conn::ServiceClient<Svc>>>(stubs_)) return stub;
    throw errors::NewMsg("客户端是空");
  }

  // The HTTP client; made when there is none. Throws "rest error: ...".
  std::shared_ptr<conn::RestClient> GetRestClient() {
    {
      std::shared_lock lock(lock_);
      if (restClient_) return restClient_;
    }
    createRestConn();
    std::shared_lock lock(lock_);
    return restClient_;
  }

  // Closes the HTTP client (stopping its registry watch), then the connection; a failure of either
  // is logged and the other still runs. Stubs handed out before fail afterwards; nothing reopens.
  void CleanUp() {
    std::unique_lock lock(lock_);
    if (restClient_) {
      try {
        restClient_->Close();
      } catch (const std::exception& e) {
        kit::logger::Errorf("rest close error: %s", e.what());
      }
    }
    if (conn_) {
      try {
        conn_->Close();
      } catch (const std::exception& e) {
        kit::logger::Errorf("grpc close error: %s", e.what());
      }
    }
  }

 protected:
  void createConn() {
    std::unique_lock lock(lock_);
    if (conn_) return;
    kit::logger::Infof("%s grpc client cc, %s", name_, conn::Masked(config_));
    std::shared_ptr<conn::Conn> c;
    try {
      c = conn::CreateConn(name_, config_, registry_, opts_);
    } catch (const std::exception& e) {
      throw errors::NewMsg("grpc.Dial error: %s", e.what());
    }
    stubs_ = std::make_tuple(std::make_shared<conn::ServiceClient<Svcs>>(c)...);
    conn_ = std::move(c);
  }

  void createRestConn() {
    std::unique_lock lock(lock_);
    if (restClient_) return;
    kit::logger::Infof("%s http client createConn, %s", name_, conn::Masked(config_));
    try {
      restClient_ = conn::CreateRestConn(name_, config_, registry_, middlewares_);
    } catch (const std::exception& e) {
      throw errors::NewMsg("rest error: %s", e.what());
    }
  }

 private:
  std::string name_;
  std::shared_mutex lock_;
  std::shared_ptr<conn::Conn> conn_;
  std::shared_ptr<conn::RestClient> restClient_;
  config::Config config_;
  std::shared_ptr<conn::Registry> registry_;
  std::vector<conn::DialOption> opts_;
  std::vector<conn::HttpMiddleware> middlewares_;
  std::tuple<std::shared_ptr<conn::ServiceClient<Svcs>>...> stubs_;
};

// NewClient of a member package: stores the settings, the registry and the two credentials and
// makes no connection.
template <class C>
NewResult<C> New(const config::Config& cfg, std::shared_ptr<conn::Registry> registry, conn::DialOption cred,
                 conn::HttpMiddleware httpCred) {
  auto c = std::make_shared<C>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
  return {c, [c] { c->CleanUp(); }};
}

}  // namespace apiclient::subclient

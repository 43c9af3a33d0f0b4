// A small platform for the token and sub-client tests: spm and core played by in-process servers
// registered under a registry prefix of the test's own, the token client, the credential and the
// two sub-clients wired as the API client wires them.
#pragma once

#include "apiclient/auth/auth.h"
#include "apiclient/subclient/core.h"
#include "apiclient/subclient/spm.h"
#include "fakes.h"

namespace apitest {

struct Platform {
  explicit Platform(kit::config::API cfg, bool with_spm = true) : cfg(std::move(cfg)) {
    if (with_spm) spmIn = std::make_unique<Instance>("spm", std::vector<std::string>{spmServer.Endpoint()},
                                                    StringMap{}, "", prefix);
    coreIn = std::make_unique<Instance>("core", std::vector<std::string>{coreServer.Endpoint(), coreHttp.Endpoint()},
                                        StringMap{}, "", prefix);
    registry = NewRegistry(prefix);
    tokens = apiclient::auth::NewClient(this->cfg);
    cred = apiclient::auth::NewCustomCredential([w = std::weak_ptr(tokens)] { return w.lock(); });
    spm = apiclient::spm::NewClient(this->cfg, registry, apiclient::conn::WithPerRPCCredentials(cred), cred->HttpToken());
    core = apiclient::core::NewClient(this->cfg, registry, apiclient::conn::WithPerRPCCredentials(cred),
                                      cred->HttpToken());
    tokens->SetClient(spm.client, core.client);
  }
  ~Platform() {
    core.cleanup();
    spm.cleanup();
  }

  // An ordinary core call that needs a token; answers with the token the server saw.
  grpc::Status Get(const Context& ctx, std::string* seen_token = nullptr) {
    ::api::Response resp;
    auto st = core.client->GetAppServiceClient()->Invoke(ctx, &::core::AppService::Stub::Get,
                                                         ::api::GetOrDeleteRequest{}, &resp);
    if (seen_token) *seen_token = resp.result();
    return st;
  }

  kit::config::API cfg;
  std::string prefix = "/" + UniqueName("apitest");
  FakeSpmUser spmUser;
  FakeApp app;
  GrpcServer spmServer{{&spmUser}};
  GrpcServer coreServer{{&app}};
  HttpServer coreHttp{[this](const SeenRequest& r) { return http(r); }};
  std::function<std::string(const SeenRequest&)> http = [](const SeenRequest&) { return HttpAnswer(200, "{}"); };
  std::unique_ptr<Instance> spmIn, coreIn;
  std::shared_ptr<apiclient::conn::Registry> registry;
  std::shared_ptr<apiclient::auth::Client> tokens;
  std::shared_ptr<apiclient::auth::CustomCredential> cred;
  apiclient::subclient::NewResult<apiclient::spm::Client> spm;
  apiclient::subclient::NewResult<apiclient::core::Client> core;
};

}  // namespace apitest

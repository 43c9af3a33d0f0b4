// driver-token: prints a project token signed as the service on the given settings would sign
// it, for trying the HTTP API by hand (scripts/token).
//
//   driver-token -conf build-run/config.yaml [-project default] [-user admin]
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "cmd/driver/args.h"
#include "driver/config/config.h"
#include "kit/auth/auth.h"
#include "kit/auth/jws.h"
#include "kit/auth/jwtauth.h"
#include "kit/logger/logger.h"

// Parses Go-style flags first, then loads the settings and signs one token with the same key,
// method and lifetime settings the service reads.
int main(int argc, char** argv) {
  CLI::App app("prints a project token for the service's settings", "driver-token");
  std::string conf = "./configs/config.yaml", project = "default", user;
  app.add_option("-c,--conf", conf, "settings file of the service")->capture_default_str();
  app.add_option("-p,--project", project, "the token's project")->capture_default_str();
  app.add_option("-u,--user", user, "the token's user id (default: Root.UserName of the settings)");
  try {
    auto args = drvsvc::cmd::GoStyleArgs(argc, argv, {"conf", "project", "user", "help"});
    // args[0] is the program name. Iterating from rbegin to rend() - 1 drops it and reverses the
    // rest, the order CLI11's vector parse reads.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI::Success derives from ParseError, so --help also ends here: its text goes to standard
    // output with status 0.
    return app.exit(e);
  }
  try {
    kit::logger::SetLevel(2);  // only the token on standard output, no progress lines
    drvsvc::config::MustLoad(conf);
    const auto& jwt = drvsvc::config::C.App.JWTAuth;
    namespace jwtauth = kit::auth::jwtauth;
    // A signing method that HmacAlg does not map gives HS512, and an Expired of zero or less gives
    // 7200.
    auto auth = jwtauth::New(nullptr, {
                                          jwtauth::SetSigningKey(jwt.SigningKey),
                                          jwtauth::SetSigningMethod(kit::auth::jws::HmacAlg(jwt.EffectiveSigningMethod())
                                                                        .value_or(kit::auth::jws::Alg::HS512)),
                                          jwtauth::SetExpired(jwt.Expired > 0 ? jwt.Expired : 7200),
                                      });
    // With no -user, the settings' Root.UserName is the token's user.
    if (user.empty()) user = drvsvc::config::C.App.Root.UserName;
    auto info = auth->GenerateToken(kit::contextx::Context::Background(),
                                    kit::auth::Custom{std::string(kit::auth::TokenTypeProject)}, project, user);
    std::printf("%s\n", info->GetAccessToken().c_str());
    return 0;
  } catch (const std::exception& e) {
    // Any failure to load the settings or to sign ends with status 1 and prints no token.
    std::fprintf(stderr, "driver-token: %s\n", e.what());
    return 1;
  }
}

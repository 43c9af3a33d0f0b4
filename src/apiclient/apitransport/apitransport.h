// Extra HTTP request headers for the platform API client's REST calls, handed through the call's
// context to the HTTP token middleware (auth::CustomCredential::HttpToken).
//
//   apitransport::Transport tr;
//   tr.ReqHeader["x-request-project"] = project;
//   client->Do(apitransport::NewClientContext(ctx, tr), req);
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kit/contextx/context.h"

namespace apiclient::apitransport {

struct Transport {
  std::map<std::string, std::string> ReqHeader;  // set on the request, replacing same-named headers
  std::map<std::string, std::string> replyHeader;  // not read here
  std::string pathTemplate;                        // not read here
};

kit::contextx::Context NewClientContext(const kit::contextx::Context& ctx, Transport tr);
// The nearest Transport of ctx; none when absent.
std::optional<Transport> FromClientContext(const kit::contextx::Context& ctx);

}  // namespace apiclient::apitransport

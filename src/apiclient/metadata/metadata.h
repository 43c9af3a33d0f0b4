// The identity of the caller of an incoming gRPC call: its project and its token, read from the
// call's incoming metadata as the gRPC server (or a token middleware) put it into the Context.
#pragma once

#include <string>
#include <string_view>

#include "kit/contextx/context.h"
#include "kit/errors/errors.h"
#include "kit/json/fields.h"

namespace apiclient::metadata {

// Metadata keys as they travel (gRPC lower-cases them).
inline constexpr std::string_view kProjectKey = "x-request-project";
inline constexpr std::string_view kAuthorizationKey = "authorization";

struct MetaData {
  std::string ProjectId;  // first "x-request-project" value; "" when absent
  std::string Token;      // first "authorization" value exactly as sent (a "Bearer " stays); "" when absent

  KIT_FIELDS(MetaData,
             KIT_FIELD(ProjectId, "projectId"),
             KIT_FIELD(Token, "token"))
};

// The caller's project and token. Absent keys leave the fields empty. Throws ErrNoMetadata()
// when the context was not made for an incoming gRPC call.
MetaData GetMetaData(const kit::contextx::Context& ctx);

// "无法获取元数据": a message only, no status, code or cause.
const kit::errors::ResponseError& ErrNoMetadata();

}  // namespace apiclient::metadata

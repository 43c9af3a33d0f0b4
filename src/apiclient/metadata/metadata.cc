/*
 * Reads the caller's project and token from the incoming gRPC metadata that a context carries.
 * Keeps one shared error for a context that has no such metadata.
 */
#include "apiclient/metadata/metadata.h"

#include "apiclient/apicontext/apicontext.h"

namespace apiclient::metadata {

const kit::errors::ResponseError& ErrNoMetadata() {
  // Built once, on first use, as a function-local static; each throw copies it.
  static const kit::errors::ResponseError err([] {
    kit::errors::ResponseFields f;
    f.Message = "无法获取元数据";
    return f;
  }());
  return err;
}

MetaData GetMetaData(const kit::contextx::Context& ctx) {
  auto md = apicontext::FromIncomingContext(ctx);
  if (!md) throw ErrNoMetadata();
  MetaData out;
  if (auto it = md->find(std::string(kProjectKey)); it != md->end()) out.ProjectId = it->second;
  if (auto it = md->find(std::string(kAuthorizationKey)); it != md->end()) out.Token = it->second;
  return out;
}

}  // namespace apiclient::metadata

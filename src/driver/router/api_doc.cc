#include "driver/router/api_doc.h"

#include <string>

#include "driver/router/api_doc_embed.h"
#include "kit/httpserver/swagger.h"

namespace drvsvc::router {

std::string_view ApiDoc() { return EmbeddedApiDoc().front().data; }

void RegisterApiDoc() {
  kit::httpserver::swagger::Register(std::string(kit::httpserver::swagger::kDefaultInstance),
                                     [] { return std::string(ApiDoc()); });
}

namespace {
// Registered before main runs, as the documentation page expects of a service's document.
[[maybe_unused]] const bool kRegistered = (RegisterApiDoc(), true);
}  // namespace

}  // namespace drvsvc::router

// The API document of the service's HTTP API (Swagger 2.0, base path "/driver"), kept as
// api_doc.json beside the route table and embedded at build time.
//
//   drvsvc::router::RegisterApiDoc();  // the documentation page then serves it as doc.json
//
// The document registers itself under "swagger" when the process starts; RegisterApiDoc does the
// same explicitly, for a start-up that wants to be sure the document is linked in.
#pragma once

#include <string_view>

namespace drvsvc::router {

// The document's JSON text.
std::string_view ApiDoc();

// Registers the document under the kit's documentation instance "swagger".
void RegisterApiDoc();

}  // namespace drvsvc::router

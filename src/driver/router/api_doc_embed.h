// The embedded bytes of api_doc.json (see CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

namespace drvsvc::router {

struct EmbeddedDoc {
  std::string_view path;  // "api_doc.json"
  std::string_view data;
};

std::span<const EmbeddedDoc> EmbeddedApiDoc();

}  // namespace drvsvc::router

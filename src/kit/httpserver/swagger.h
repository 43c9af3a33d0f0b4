// The API documentation page (Swagger UI, embedded at build time) over a registered API document.
//
// Documents are registered by name in a process-wide registry (the service's document registers
// itself under "swagger" when the process starts) and read anew on every request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/httpserver/context.h"

namespace kit::httpserver::swagger {

inline constexpr std::string_view kDefaultInstance = "swagger";

// Registers (or replaces) the reader of the document named name.
void Register(std::string name, std::function<std::string()> reader);
// The document named name, none when nothing is registered under it.
std::optional<std::string> ReadDoc(std::string_view name);

// The handler of GET <prefix>/swagger/*any: "index.html" is the page, "doc.json" the document of
// instance (500 when none is registered), the page's scripts, styles and icons are served with
// their content types, "" and "/" redirect to index.html, anything else is 404. The page shows
// the models section collapsed.
HandlerFunc Handler(std::string instance = std::string(kDefaultInstance));

}  // namespace kit::httpserver::swagger

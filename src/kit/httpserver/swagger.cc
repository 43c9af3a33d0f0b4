/*
 * Serves the API documentation page over documents registered by name. A process-wide registry,
 * guarded by one mutex, maps each name to a reader callback. Handler binds an instance name and
 * reads that instance's document through ReadDoc on every request for doc.json, so a replaced
 * reader takes effect at once. Each request is resolved in a fixed order: an empty path redirects
 * to index.html, then doc.json, then the fixed initializer script, then the embedded assets by
 * exact name, and anything else gets 404.
 */
#include "kit/httpserver/swagger.h"

#include <map>
#include <mutex>

#include "kit/httpserver/swagger_assets.h"

namespace kit::httpserver::swagger {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::function<std::string()>, std::less<>> docs;
};

// A function-local static is built on its first call, with thread-safe initialisation, so a
// Register call from another source's static initialiser finds the registry already constructed.
Registry& Docs() {
  static Registry r;
  return r;
}

// Matches by case-sensitive suffix, so "swagger-ui.css" gives text/css while "DOC.JSON" falls
// through to application/octet-stream.
std::string_view ContentType(std::string_view file) {
  auto ends = [&](std::string_view s) {
    return file.size() >= s.size() && file.substr(file.size() - s.size()) == s;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json; charset=utf-8";
  return "application/octet-stream";
}

// The page's configuration: the document beside the page, models collapsed, and no online
// validator badge, so the page never sends the document's address to an outside server.
constexpr std::string_view kInitializer = R"(window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: '#swagger-ui',
    deepLinking: true,
    docExpansion: "list",
    defaultModelsExpandDepth: -1,
    validatorUrl: null,
    presets: [
      SwaggerUIBundle.presets.apis,
      SwaggerUIStandalonePreset
    ],
    plugins: [
      SwaggerUIBundle.plugins.DownloadUrl
    ],
    layout: "StandaloneLayout"
  });
};
)";

}  // namespace

void Register(std::string name, std::function<std::string()> reader) {
  auto& r = Docs();
  std::lock_guard lk(r.mu);
  r.docs[std::move(name)] = std::move(reader);
}

std::optional<std::string> ReadDoc(std::string_view name) {
  std::function<std::string()> reader;
  {
    auto& r = Docs();
    std::lock_guard lk(r.mu);
    auto it = r.docs.find(name);
    // An empty std::function counts as unregistered, so the handler answers 500 for it as it does
    // for an unknown name.
    if (it == r.docs.end() || !it->second) return std::nullopt;
    // The reader is copied out so that it runs after the lock is released. A slow reader then
    // blocks no other lookups, and a reader that calls Register does not deadlock on the
    // non-recursive mutex.
    reader = it->second;
  }
  return reader();
}

HandlerFunc Handler(std::string instance) {
  return [instance = std::move(instance)](Context& c) {
    std::string any = c.Param("any");
    std::string_view file = any;
    // The wildcard may carry a leading slash, so "/index.html" and "index.html" name the same
    // file.
    if (!file.empty() && file.front() == '/') file.remove_prefix(1);
    if (file.empty()) {
      std::string target = c.Path();
      // The trailing slash keeps the page's relative URLs, such as "doc.json", under the swagger
      // directory. For example, "/api/swagger" becomes "/api/swagger/index.html".
      if (target.empty() || target.back() != '/') target += '/';
      c.Redirect(301, target + "index.html");
      return;
    }
    if (file == "doc.json") {
      auto doc = ReadDoc(instance);
      if (!doc) {
        c.AbortWithStatus(500);
        return;
      }
      c.Data(200, "application/json; charset=utf-8", std::move(*doc));
      return;
    }
    if (file == "swagger-initializer.js") {
      // This check comes before the asset scan, so the built-in configuration overrides any
      // embedded file of the same name.
      c.Data(200, ContentType(file), std::string(kInitializer));
      return;
    }
    // A linear scan with an exact, case-sensitive comparison of the file name.
    for (const auto& a : EmbeddedAssets()) {
      if (a.path == file) {
        c.Data(200, ContentType(file), std::string(a.data));
        return;
      }
    }
    c.AbortWithStatus(404);
  };
}

}  // namespace kit::httpserver::swagger

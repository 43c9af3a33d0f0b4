/*
 * Parses the embedded document once and turns its operations into what the document, drift and
 * browser tests compare against: (METHOD, full path) pairs in the route table's spelling, and the
 * paths of one tag. Doc() is the cached parse; DocumentRoutes and PathsOfTag take any JSON value,
 * so a test may pass a document of its own.
 */
#include "driver/apidoc/support.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "driver/router/api_doc.h"

namespace drvsvc::router::testing {

const nlohmann::json& Doc() {
  // Parsed on the first call and kept for the process; a parse failure adds one test failure and
  // leaves an empty object, so later callers see no paths and no routes.
  static const nlohmann::json doc = [] {
    try {
      return nlohmann::json::parse(ApiDoc());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the API document is not JSON: " << e.what();
      return nlohmann::json::object();
    }
  }();
  return doc;
}

namespace {

std::string RoutePath(const std::string& base, const std::string& path) {
  std::string out = base;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      // e.g. base "/driver" with "/instruct/{id}" gives "/driver/instruct/:id".
      auto close = path.find('}', i);
      out += ':' + path.substr(i + 1, close - i - 1);
      i = close;
    } else {
      out += path[i];
    }
  }
  return out;
}

}  // namespace

std::set<Route> DocumentRoutes(const nlohmann::json& doc) {
  std::set<Route> out;
  const std::string base = doc.value("basePath", "");
  const nlohmann::json paths = doc.value("paths", nlohmann::json::object());
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, op] : item.items()) {
      std::string m = method;
      // The unsigned char cast keeps toupper defined for every byte; "get" becomes "GET".
      std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
      out.emplace(m, RoutePath(base, path));
    }
  }
  return out;
}

std::vector<std::string> PathsOfTag(const nlohmann::json& doc, const std::string& tag) {
  std::vector<std::string> out;
  const nlohmann::json paths = doc.value("paths", nlohmann::json::object());
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, op] : item.items()) {
      // Only an operation whose tags are exactly [tag] counts, and its path is added once per such
      // operation, so one path can appear several times.
      if (op.value("tags", nlohmann::json::array()) == nlohmann::json::array({tag})) out.push_back(path);
    }
  }
  return out;
}

}  // namespace drvsvc::router::testing

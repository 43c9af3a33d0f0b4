// What the API document tests share: the document parsed, its operations as (method, full path)
// pairs in the route table's spelling, and the operations of one tag.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace drvsvc::router::testing {

// The embedded document, parsed; a test failure when it is not JSON.
const nlohmann::json& Doc();

// "GET", "/driver/driverInstance/:id": the document's operations, base path prefixed and
// "{id}" written ":id".
using Route = std::pair<std::string, std::string>;
std::set<Route> DocumentRoutes(const nlohmann::json& doc);

// The document paths (relative to the base path) of the operations that carry the tag.
std::vector<std::string> PathsOfTag(const nlohmann::json& doc, const std::string& tag);

}  // namespace drvsvc::router::testing

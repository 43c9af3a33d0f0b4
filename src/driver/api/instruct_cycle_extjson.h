// The query of the archived-record list, written as MongoDB Extended JSON in its relaxed form:
// ordinary JSON in which the typed wrappers stand for the values they hold.
//
//   gormdb::QueryOption q = api::ReadExtendedQuery(R"({"filter":{"id":{"$oid":"65a..."}}})");
//
// Wrappers read: {"$oid": hex} and {"$symbol": s} as the text; {"$numberInt"|"$numberLong": "n"}
// as the integer; {"$numberDouble"|"$numberDecimal": "x"} as the number; {"$date": ...} (an RFC
// 3339 text, {"$numberLong": "ms"} or milliseconds) as the local time "2006-01-02 15:04:05" with
// any fraction, the form the list's "time" operators take; {"$regularExpression": {"pattern":
// p, ...}} as p; {"$undefined": true} as null. Any other object passes unchanged.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "store/gormdb/query/query.h"

namespace drvsvc::api {

// Replaces every wrapper in v by its value. Throws std::invalid_argument for a wrapper whose
// content is not of its form.
void ReadExtendedValues(nlohmann::json& v);

// The whole text read into a query (empty text: the empty query). Throws std::invalid_argument
// for a text that is not JSON, nests deeper than 1000 levels or holds a malformed wrapper, and the decoder's error for a member of
// the wrong type.
gormdb::QueryOption ReadExtendedQuery(std::string_view text);

}  // namespace drvsvc::api

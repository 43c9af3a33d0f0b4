// The JSON writer for untyped values, in Go's encoding/json form: compact, object keys in byte
// order, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written as \ufffd, numbers in
// their shortest round-trip form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/json/errors.h"
#include "kit/json/number.h"

namespace kit::json {

// Throws EncodeError for NaN, infinities and binary values.
std::string Marshal(const nlohmann::json& v);
void AppendValue(std::string& out, const nlohmann::json& v);

// Marshal followed by Indent, as Go's MarshalIndent with an empty prefix.
std::string MarshalIndent(const nlohmann::json& v, std::string_view indent = "  ");

// Re-indents compact JSON text (as written by Marshal): one member or element a line, ": "
// between key and value, empty objects and lists kept as {} and [].
std::string Indent(std::string_view compact, std::string_view indent = "  ");

// Appends s as a JSON string literal (with the quotes).
void AppendString(std::string& out, std::string_view s);

}  // namespace kit::json

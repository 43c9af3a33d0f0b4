// Decryption of the merged settings map before it is decoded.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kit::config {

// Replaces, at every depth (maps and lists), every text value
//   "ENC(" base64 ")"  by the Base64-decoded bytes, and
//   "AES(" base64 ")"  by its decryption with key (aaes::Decrypt).
// The prefixes match with their exact letter case, on the whole value only; other values stay.
// A malformed "ENC(" value, an "AES(" value that does not decrypt, or an "AES(" value without a
// key fails with Error "解析密码错误,<cause>", whose Cause() is the underlying failure (for bad
// padding the ResponseError with code 100050041). The key path is named, the value never.
void DecryptConfig(nlohmann::json& map, const std::optional<std::string>& key);

}  // namespace kit::config

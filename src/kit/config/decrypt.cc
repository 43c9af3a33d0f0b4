/*
 * Walks the merged map depth-first and rewrites, in place, each text value wrapped as ENC(...) or
 * AES(...) into its decoded or decrypted bytes, carrying a dotted key path for errors; Fail builds
 * the one Error form that names that path.
 */
#include "kit/config/decrypt.h"

#include "kit/config/aaes.h"
#include "kit/config/key.h"
#include "kit/config/source.h"
#include "kit/util/ids/encoding.h"

#include <stdexcept>

namespace kit::config {

namespace {

using nlohmann::json;

// Rethrows cause only to read its text; a non-standard exception gives "unknown failure". The
// thrown Error keeps cause as its Cause().
[[noreturn]] void Fail(const std::string& path, const std::exception_ptr& cause) {
  std::string text;
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown failure";
  }
  throw Error("解析密码错误," + text + " (key " + path + ")", cause);
}

std::string Unwrap(const std::string& s, std::string_view prefix) {
  // Callers have already checked the final ')'; e.g. "ENC(QQ==)" (9 chars) gives substr(4, 4) =
  // "QQ==".
  return s.substr(prefix.size(), s.size() - prefix.size() - 1);
}

void Walk(json& v, const std::optional<std::string>& key, const std::string& path) {
  if (v.is_object()) {
    for (auto& [k, item] : v.items()) Walk(item, key, path.empty() ? k : path + "." + k);
    return;
  }
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) Walk(v[i], key, path + "[" + std::to_string(i) + "]");
    return;
  }
  if (!v.is_string()) return;
  const auto& s = v.get_ref<const std::string&>();
  if (!s.ends_with(')')) return;
  if (s.starts_with("ENC(") && s.size() >= 5) {
    try {
      v = kit::ids::Base64StdDecode(Unwrap(s, "ENC("));
    } catch (const std::invalid_argument&) {
      Fail(path, std::make_exception_ptr(std::invalid_argument("malformed Base64 in ENC( value")));
    }
  } else if (s.starts_with("AES(") && s.size() >= 5) {
    // The key is demanded only when an AES( value is met, so a map without one loads without a
    // key.
    if (!key) {
      Fail(path, std::make_exception_ptr(std::invalid_argument(
                     "no decryption key: set " + std::string(kKeyVariable) + " or " +
                     std::string(kKeyFileVariable))));
    }
    try {
      v = aaes::Decrypt(Unwrap(s, "AES("), *key);
    } catch (...) {
      Fail(path, std::current_exception());
    }
  }
}

}  // namespace

void DecryptConfig(json& map, const std::optional<std::string>& key) { Walk(map, key, ""); }

}  // namespace kit::config

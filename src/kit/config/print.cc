/*
 * Masks secret values in a settings tree: MaskSecrets walks objects and arrays and tests each
 * object key with IsSecretKey.
 */
#include "kit/config/print.h"

#include <algorithm>
#include <cctype>

namespace kit::config {

bool IsSecretKey(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // ak and sk match only as whole keys; the words match anywhere, so "AccessKey" lowercases to
  // "accesskey" and matches.
  if (k == "ak" || k == "sk") return true;
  for (std::string_view word : {"password", "secret", "token", "key"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

void MaskSecrets(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto& [k, item] : v.items()) {
      bool empty = item.is_null() || (item.is_string() && item.get_ref<const std::string&>().empty()) ||
                   ((item.is_object() || item.is_array()) && item.empty());
      // A secret's whole value is replaced, even an object, so its inside is not visited.
      if (IsSecretKey(k) && !empty) {
        item = std::string(kMask);
      } else {
        MaskSecrets(item);
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) MaskSecrets(item);
  }
}

}  // namespace kit::config

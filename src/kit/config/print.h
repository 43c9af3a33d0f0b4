// The printed configuration: the record as indented JSON with every secret masked.
#pragma once

#include "kit/json/codec.h"
#include "kit/json/writer.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kit::config {

inline constexpr std::string_view kMask = "******";

// True for a key that names a secret: it holds "password", "secret", "token" or "key" (private
// keys, signing keys, access keys), or is "ak" or "sk"; letter case is ignored.
bool IsSecretKey(std::string_view key);

// Replaces, at every depth, the value of every secret key (IsSecretKey) by kMask. Empty and
// absent values stay as they are, so the printout still tells a secret that is set from one
// that is not.
void MaskSecrets(nlohmann::json& v);

// Any described record (the kit's Config or a service's record holding it) as indented JSON
// with its secrets masked.
template <class T>
std::string PrintConfig(const T& record) {
  nlohmann::json v = kit::json::ToValue(record);
  MaskSecrets(v);
  return kit::json::MarshalIndent(v);
}

}  // namespace kit::config

// What the flow sources share to read a trigger's message.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kit/errors/errors.h"

namespace flowx {

// Refuses the message: a plain error whose text is the whole message.
[[noreturn]] inline void Refuse(const std::string& text) { throw kit::errors::PlainError(text); }

// The text under key of obj, or false.
inline bool TextAt(const nlohmann::json& obj, const char* key, std::string& out) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace flowx

// Copy helpers over the JSON codec.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/json/codec.h"

namespace kit::json {

// A failed CopyByJson: "dst cannot be nil", "src cannot be nil",
// "unable to marshal src: ...", "unable to unmarshal into dst: ...".
class CopyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deep copy through JSON text: src is written with Marshal and read back into *dst, so fields
// travel by their JSON keys (exact, then without regard to case), unknown keys are dropped and
// numbers landing in untyped values become doubles. A null pointer is the "absent" argument.
template <Encodable D, Encodable S>
void CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) throw CopyError("dst cannot be nil");
  if (src == nullptr) throw CopyError("src cannot be nil");
  std::string text;
  try {
    text = Marshal(*src);
  } catch (const std::exception& e) {
    throw CopyError(std::string("unable to marshal src: ") + e.what());
  }
  try {
    Unmarshal(text, *dst);
  } catch (const std::exception& e) {
    throw CopyError(std::string("unable to unmarshal into dst: ") + e.what());
  }
}

// Decodes the map src into the record dst: each key goes to the field whose map key (else its
// name) matches without regard to case; unknown keys are dropped. Numbers convert between kinds
// (a double into an integer field is truncated). Throws DecodeError.
template <Record T>
void MapToStruct(T* dst, const nlohmann::json& src) {
  if (dst == nullptr) throw DecodeError("dst cannot be nil");
  DecodeOptions o;
  o.match = KeyMatch::kMapKey;
  FromValue(src, *dst, o);
}

// A new map with every entry of src (values are copied: C++ values share nothing).
std::map<std::string, nlohmann::json> MapCopy(const std::map<std::string, nlohmann::json>& src);
// The same for an untyped object; any other value is returned as an empty object.
nlohmann::json MapCopy(const nlohmann::json& src);

}  // namespace kit::json

#pragma once
// Names and lookup tables of the schemas' enumerations.
//
// The generated `_Name` functions give an empty text for a number the enumeration does not
// declare; peers may send such numbers (proto3 enumerations are open), and logs and JSON forms
// want them as their decimal digits instead.

#include <cstdint>
#include <map>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

namespace kit::protox {

// The declared name of `number` in `type`, else its decimal digits ("9", "-1").
std::string EnumValueName(const google::protobuf::EnumDescriptor& type, int number);

// Name to number of every declared value.
std::map<std::string, int32_t> EnumValueTable(const google::protobuf::EnumDescriptor& type);

// Number to name of every declared value.
std::map<int32_t, std::string> EnumNameTable(const google::protobuf::EnumDescriptor& type);

// The same for a generated enumeration type, e.g. EnumName(driver::Error_ErrorCode_Health).
template <class E>
std::string EnumName(E value) {
  return EnumValueName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Built once per enumeration type; read-only afterwards.
template <class E>
const std::map<std::string, int32_t>& EnumValues() {
  static const auto table = EnumValueTable(*google::protobuf::GetEnumDescriptor<E>());
  return table;
}

template <class E>
const std::map<int32_t, std::string>& EnumNames() {
  static const auto table = EnumNameTable(*google::protobuf::GetEnumDescriptor<E>());
  return table;
}

}  // namespace kit::protox

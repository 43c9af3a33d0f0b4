/*
 * Builds names and lookup tables for enumerations from their protobuf descriptors.
 */
#include "kit/protox/enums.h"

namespace kit::protox {

std::string EnumValueName(const google::protobuf::EnumDescriptor& type, int number) {
  if (const auto* value = type.FindValueByNumber(number)) {
    return value->name();
  }
  // FindValueByNumber gives null for an undeclared number, e.g. 9, which then comes back as "9".
  return std::to_string(number);
}

std::map<std::string, int32_t> EnumValueTable(const google::protobuf::EnumDescriptor& type) {
  std::map<std::string, int32_t> table;
  for (int i = 0; i < type.value_count(); ++i) {
    // Value names are unique within an enumeration, so each declared value gets its own entry.
    table.emplace(type.value(i)->name(), type.value(i)->number());
  }
  return table;
}

std::map<int32_t, std::string> EnumNameTable(const google::protobuf::EnumDescriptor& type) {
  std::map<int32_t, std::string> table;
  for (int i = 0; i < type.value_count(); ++i) {
    // With aliases the first declared name of a number wins.
    table.emplace(type.value(i)->number(), type.value(i)->name());
  }
  return table;
}

}  // namespace kit::protox

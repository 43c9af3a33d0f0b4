/*
 * Implements the shared conversion helpers: rethrowing the failure in flight as a field-named 400
 * response, and reading and writing form times through the kit's entity time functions.
 */
#include "driver/entity/driver_record.h"

#include <nlohmann/json.hpp>

namespace drvsvc::entity {

void ThrowFieldCause(std::int64_t code, std::string_view field) {
  throw kit::errors::WrapResponseWithField(std::current_exception(), 400, std::string(field), code,
                                           nlohmann::json::object(), "");
}

kit::timex::Time ReadFormTime(std::string_view text) { return kit::entitys::ParseTimeText(text); }

std::string WriteFormTime(const kit::timex::Time& t) {
  if (t.IsZero()) return {};
  return kit::entitys::FormatTime(t);
}

}  // namespace drvsvc::entity

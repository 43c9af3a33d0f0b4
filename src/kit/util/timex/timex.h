// Time values, layouts and calendar functions, with Time's JSON form (Go's: RFC 3339 with the
// fraction of the second when there is one) and its %v text (Go's Time.String()).
#pragma once

#include "kit/gofmt/gofmt.h"
#include "kit/json/codec.h"
#include "kit/util/timex/calendar.h"
#include "kit/util/timex/layout.h"
#include "kit/util/timex/time.h"

template <>
struct kit::json::Codec<kit::timex::Time> {
  static void Write(std::string& out, const kit::timex::Time& v) { AppendString(out, v.FormatRFC3339Nano()); }
  static nlohmann::json ToValue(const kit::timex::Time& v) { return v.FormatRFC3339Nano(); }
  static void FromValue(const nlohmann::json& j, kit::timex::Time& v, const DecodeOptions&) {
    if (j.is_null()) return;
    if (!j.is_string()) detail::ThrowMismatch(j, "time");
    try {
      v = kit::timex::ParseRFC3339(j.get_ref<const std::string&>());
    } catch (const kit::timex::ParseError& e) {
      throw DecodeError(e.what());
    }
  }
  static bool IsEmpty(const kit::timex::Time&) { return false; }  // a struct in Go: never empty
};

template <>
struct kit::gofmt::ValueFormatter<kit::timex::Time> {
  static std::string_view TypeName() { return "time.Time"; }
  static void FormatSpec(std::string& out, const kit::timex::Time& v, const Spec& s) {
    detail::FormatString(out, v.String(), s.verb == 'v' || s.verb == 's' ? s : Spec{'v'});
  }
};

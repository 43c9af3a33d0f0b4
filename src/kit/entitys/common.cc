/*
 * Holds the shared machinery behind every record's ToEntity and FromEntity: error texts built from
 * the failure in flight, untyped JSON decoding with a shape check, time formatting and parsing,
 * the text of a scalar, and lookups in a column table. Step and StepEach wrap each field's work so
 * that any thrown cause becomes an EntityError naming the form and field, with the cause kept
 * inside it. The JSON-column readers and writers combine these helpers.
 */
#include "kit/entitys/common.h"
#include "kit/json/codec.h"
#include "kit/entitys/catalogue.h"
#include "kit/entitys/event.h"
#include "kit/entitys/flow.h"
#include "kit/entitys/oplog.h"
#include "kit/entitys/project.h"
#include "kit/entitys/report.h"
#include "kit/entitys/role.h"
#include "kit/entitys/sysvar.h"
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"

namespace kit::entitys {

// An empty pointer gives an empty text. Rethrowing is the only way to reach the stored exception,
// and a thrown value that is not a std::exception gives "unknown error".
std::string ErrorText(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

void ThrowNil(std::string_view record) { throw EntityError(std::string(record) + " is nil"); }

// Must run inside a catch block, because current_exception supplies the cause. Outside one the
// cause is empty and the text ends in "err, " with nothing after it.
void ThrowField(std::string_view form, std::string_view field) {
  auto cause = std::current_exception();
  throw EntityError(std::string(form) + " field " + std::string(field) + " err, " + ErrorText(cause),
                    cause);
}

// For example, form "site", field "routes" and index 2 give "site field routes index [2] err,
// <cause>".
void ThrowFieldIndex(std::string_view form, std::string_view field, size_t index) {
  auto cause = std::current_exception();
  throw EntityError(std::string(form) + " field " + std::string(field) + " index [" +
                        std::to_string(index) + "] err, " + ErrorText(cause),
                    cause);
}

// Parse runs first, so a syntax error comes from Parse and not from the shape check. A null passes
// every shape, so the text "null" in an object column yields null. For kListOfObjects, [{}, null]
// passes while [1] is refused with the element's kind.
nlohmann::json DecodeUntyped(std::string_view text, Shape shape) {
  nlohmann::json v = kit::json::Parse(text);
  auto refuse = [&](std::string_view into) {
    throw kit::json::DecodeError("cannot unmarshal " + std::string(kit::json::detail::KindName(v)) +
                                 " into " + std::string(into));
  };
  switch (shape) {
    case Shape::kAny: break;
    case Shape::kObject:
      if (!v.is_null() && !v.is_object()) refuse("an object");
      break;
    case Shape::kList:
      if (!v.is_null() && !v.is_array()) refuse("a list");
      break;
    case Shape::kListOfObjects:
      if (!v.is_null() && !v.is_array()) refuse("a list of objects");
      if (v.is_array())
        for (const auto& e : v)
          if (!e.is_null() && !e.is_object()) refuse("a list of objects");
      break;
  }
  return v;
}

std::string FormatTime(const kit::timex::Time& t) { return t.FormatRFC3339(); }

std::string FormatTime(const std::optional<kit::timex::Time>& t) {
  return t ? t->FormatRFC3339() : std::string();
}

kit::timex::Time ParseTimeText(std::string_view text, const kit::timex::Location& loc) {
  return kit::timex::ConvertStringToTime(kit::timex::FormatTimeFormat(text), text, loc);
}

// Only scalars produce text. Null, arrays and objects fall to the empty default, so a record id
// taken from them stays empty. Strings come back without quotes.
std::string toString(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return kit::json::FormatFloat(value.get<double>(), 'f', -1, 64);
    case nlohmann::json::value_t::string: return value.get<std::string>();
    default: return {};
  }
}

const Column* TableDef::FindField(std::string_view field) const {
  for (const Column& c : columns)
    if (c.field == field) return &c;
  return nullptr;
}

// Unlike FindField, this matches stored columns only, so an unstored slot's empty name never
// matches an empty query.
const Column* TableDef::FindColumn(std::string_view column) const {
  for (const Column& c : columns)
    if (c.stored() && c.name == column) return &c;
  return nullptr;
}

std::vector<std::string_view> TableDef::ColumnNames() const {
  std::vector<std::string_view> names;
  for (const Column& c : columns)
    if (c.stored()) names.push_back(c.name);
  return names;
}

// The limit itself is still read as seconds. 1700000000 is read as seconds, while 1700000000000 is
// above 10^12 and is read as milliseconds.
kit::timex::Time DriverEvent::EventTime() const {
  constexpr int64_t kSecondsLimit = 1000000000000;  // 10^12: larger values count milliseconds
  if (!UnixTime) return kit::timex::Time::Now();
  if (*UnixTime <= kSecondsLimit) return kit::timex::Time::Unix(*UnixTime);
  return kit::timex::Time::UnixMilli(*UnixTime);
}

void ReadTime(std::string_view form, std::string_view field, const std::string& text,
              std::optional<kit::timex::Time>& out, const kit::timex::Location& loc) {
  // An empty text leaves out untouched, so an absent time stays as it was instead of failing to
  // parse.
  if (text.empty()) return;
  Step(form, field, [&] { out = ParseTimeText(text, loc); });
}

void ReadTime(std::string_view form, std::string_view field, const std::string& text,
              kit::timex::Time& out, const kit::timex::Location& loc) {
  if (text.empty()) return;
  Step(form, field, [&] { out = ParseTimeText(text, loc); });
}

void EncodeColumn(std::string_view form, std::string_view field, const nlohmann::json& v,
                  std::optional<std::string>& col) {
  // An untyped null leaves the column as it was, while empty objects and lists are still encoded.
  if (v.is_null()) return;
  Step(form, field, [&] { col = EncodeJSON(v); });
}

void DecodeColumn(std::string_view record, std::string_view field,
                  const std::optional<std::string>& col, nlohmann::json& out, Shape shape) {
  // An absent column leaves out unchanged. A present but empty text still reaches Parse and fails
  // under the field's name.
  if (!col) return;
  Step(record, field, [&] { out = DecodeUntyped(*col, shape); });
}

void DecodeColumn(std::string_view record, std::string_view field,
                  const std::optional<std::string>& col, OptList<nlohmann::json>& out) {
  if (!col) return;
  Step(record, field, [&] {
    nlohmann::json v = DecodeUntyped(*col, Shape::kListOfObjects);
    // A column holding "null" makes the list absent, which differs from the empty list that "[]"
    // produces.
    if (v.is_null()) {
      out.reset();
      return;
    }
    out = std::vector<nlohmann::json>(v.begin(), v.end());
  });
}

KIT_JSON_CODEC_DEFINE(GeneralTable)
KIT_JSON_CODEC_DEFINE(GeneralIDNameInterface)
KIT_JSON_CODEC_DEFINE(DataSetting)
KIT_JSON_CODEC_DEFINE(DataServiceOp)
KIT_JSON_CODEC_DEFINE(PwdExpireConfig)
KIT_JSON_CODEC_DEFINE(DriverEvent)
KIT_JSON_CODEC_DEFINE(ExcelColNameTypeExt)

}  // namespace kit::entitys

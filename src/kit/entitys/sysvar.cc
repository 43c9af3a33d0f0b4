/*
 * Converts a project's system variable between its table row, which keeps the value as text, and
 * its API form, which carries the value as JSON of the declared type. ToEntity checks the form
 * value against the type and renders it: dates and strings as given, lists and objects as encoded
 * JSON, numbers through NumberText, and booleans as "true" or "false". FromEntity reads the text
 * back by the row's type through DecodeUntyped, ReadNumber or ReadBool, and drops any text that
 * does not read. Columns describes the stored layout.
 */
#include "kit/entitys/sysvar.h"
#include "kit/json/codec.h"
#include "kit/entitys/catalogue.h"
#include "kit/entitys/common.h"
#include "kit/entitys/event.h"
#include "kit/entitys/flow.h"
#include "kit/entitys/oplog.h"
#include "kit/entitys/project.h"
#include "kit/entitys/report.h"
#include "kit/entitys/role.h"
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"

#include <charconv>
#include <cmath>

#include "kit/util/numberx/numberx.h"

namespace kit::entitys {

namespace {

using CT = ColumnType;

// Catalog is listed but unstored, so only CatalogID, a 24-wide indexed text, holds the catalogue
// link; Uid is the only column with a unique index.
constexpr Column kSystemVariableColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "系统变量唯一标识"},
    {"Name", "name", CT::kText, 0, kNotNull, "系统变量名称"},
    {"Type", "type", CT::kText, 0, kNotNull, "系统变量类型"},
    {"Uid", "uid", CT::kText, 0, kNotNull | kUniqueIndex, "系统变量编号"},
    {"Value", "value", CT::kText, 0, kNotNull, "值"},
    {"CreateTime", "createTime", CT::kTime, 0, kCreateTimeColumn, "创建时间"},
    {"CatalogID", "catalog", CT::kText, 24, kIndex, "目录ID"},
    Unstored("Catalog"),
};

constexpr std::string_view kSysvarForm = "systemVariableSchema";

// Throws the message alone, with no form or field prefix, unlike failures that go through Step.
[[noreturn]] void Refuse(const char* message) { throw EntityError(message); }

// The number's default text: decimal for an integer; for a floating-point number the shortest
// round-trip form, with an exponent when the decimal exponent is below -4 or 6 and above.
// Signed integers and floating point only: texts and unsigned integers are refused.
std::string NumberText(const nlohmann::json& v) {
  double d = 0;
  try {
    // Called for every kind, integers included, so a non-number is refused before any formatting;
    // the double is used only for the floating-point text.
    d = kit::numberx::GetFloatNumber(v);
  } catch (const kit::numberx::NumberError&) {
    Refuse("传入值不是数字");
  }
  if (v.type() == nlohmann::json::value_t::number_integer) return std::to_string(v.get<int64_t>());
  return kit::json::FormatFloat(d, 'g', -1, 64);
}

bool IsInteger(const nlohmann::json& v) {
  return v.type() == nlohmann::json::value_t::number_integer ||
         v.type() == nlohmann::json::value_t::number_unsigned;
}

// Runs the encoder inside Step under the form name and the field "value", which gives the failure
// message the header documents.
std::string EncodeValue(const nlohmann::json& v) {
  std::string text;
  // A value that cannot be encoded is a failure, never an empty value reported as success.
  Step(kSysvarForm, "value", [&] { text = EncodeJSON(v); });
  return text;
}

std::optional<double> ReadNumber(const std::string& s) {
  double d = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // from_chars rejects a leading plus sign, so it is skipped by hand: "+2.5" reads as 2.5, while a
  // lone "+" leaves nothing to parse and fails.
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, d);
  // A partial parse such as "12abc", or an infinite or NaN result, gives no number.
  if (ec != std::errc() || p != end || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<bool> ReadBool(const std::string& s) {
  // Only these spellings are accepted; anything else, such as "yes", gives nothing, and the form's
  // value stays as it was.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

const TableDef& SystemVariable::Columns() {
  static const TableDef def{TableName(), kSystemVariableColumns, {}};
  return def;
}

SystemVariable SystemVariableSchema::ToEntity() {
  SystemVariable r;
  r.ID = id;
  r.Name = name;
  // An empty type, a null value or an unknown type leaves Value empty; Uid and the catalogue are
  // still copied.
  if (!type.empty()) {
    r.Type = type;
    if (!value.is_null()) {
      if (type == "date") {
        if (!value.is_string()) Refuse("传入值不是时间字符串");
        r.Value = value.get<std::string>();
      } else if (type == "array") {
        if (!value.is_array()) Refuse("传入值不是数组");
        r.Value = EncodeValue(value);
      } else if (type == "number") {
        r.Value = NumberText(value);
      } else if (type == "object") {
        if (!value.is_object()) Refuse("传入值不是对象");
        r.Value = EncodeValue(value);
      } else if (type == "string") {
        if (!value.is_string()) Refuse("传入值不是字符串");
        r.Value = value.get<std::string>();
      } else if (type == "boolean") {
        if (value.is_boolean()) {
          r.Value = value.get<bool>() ? "true" : "false";
        } else if (IsInteger(value) && (value == 0 || value == 1)) {
          // Only code builds integers: JSON numbers are floating point and refused.
          value = value == 1;
          // Example: an integer 1 becomes true in the form and "true" in the row, while 2 falls
          // through to the refusal.
          r.Value = value.get<bool>() ? "true" : "false";
        } else {
          Refuse("传入值不是布尔类型");
        }
      }
    }
  }
  r.Uid = uid;
  RefID(catalog, r.CatalogID);
  return r;
}

SystemVariableSchema& SystemVariableSchema::FromEntity(const SystemVariable* row) {
  constexpr std::string_view kRecord = "systemVariable";
  if (row == nullptr) ThrowNil(kRecord);
  const SystemVariable& r = *row;
  id = r.ID;
  name = r.Name;
  type = r.Type;
  // An empty text leaves value as it was rather than resetting it.
  if (!r.Value.empty()) {
    const std::string& s = r.Value;
    // Texts that do not read as the type leave the value out.
    auto decoded = [&](Shape shape) -> nlohmann::json {
      try {
        return DecodeUntyped(s, shape);
      } catch (const std::exception&) {
        // Any decode failure becomes JSON null, so a broken stored list or object is left out
        // instead of failing the read.
        return nullptr;
      }
    };
    if (r.Type == "date" || r.Type == "string") {
      value = s;
    } else if (r.Type == "array") {
      value = decoded(Shape::kList);
    } else if (r.Type == "object") {
      value = decoded(Shape::kObject);
    } else if (r.Type == "number") {
      if (auto d = ReadNumber(s)) value = *d;
    } else if (r.Type == "boolean") {
      if (auto b = ReadBool(s)) value = *b;
    }
  }
  uid = r.Uid;
  WriteTime(createTime, r.CreateTime);
  FormFromSlot(kRecord, "catalog", r.Catalog, catalog);
  return *this;
}

KIT_JSON_CODEC_DEFINE(SystemVariable)
KIT_JSON_CODEC_DEFINE(SystemVariableSchema)

}  // namespace kit::entitys

/*
 * Converts driver events between their stored row and their API form, and declares the row's
 * columns. ToEntity flattens the form: tableData keeps only its id, and data becomes text plus a
 * type name chosen by DataText. FromEntity reverses this. It rebuilds table and tableData as
 * id-only objects and reads the text back through ReadData, which picks the strict integer, flag
 * or float parser below by the stored type name. Parser failures carry strconv-style messages
 * built by SyntaxError and are raised inside FieldStep together with a failure code and a field
 * name.
 */
#include "driver/entity/driver_event.h"
#include "kit/json/codec.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "driver/entity/driver_record.h"
#include "kit/errors/errors.h"
#include "kit/json/json.h"

namespace drvsvc::entity {

namespace {

using kit::entitys::Column;
using kit::entitys::ColumnType;

// ID is the only key column and is capped at 30 characters. Data and DataType may be null, which
// is how an event without text data is stored.
constexpr Column kDriverEventColumns[] = {
    {"ID", "id", ColumnType::kText, 30, kit::entitys::kKeyColumn, "唯一标识"},
    {"Event", "event", ColumnType::kText, 0, kit::entitys::kNotNull, "事件ID"},
    {"Table", "table", ColumnType::kText, 0, kit::entitys::kNotNull, "表id"},
    {"TableData", "tableData", ColumnType::kText, 0, kit::entitys::kNotNull, "记录ID"},
    {"Data", "data", ColumnType::kText, 0, kit::entitys::kNullable, "事件数据"},
    {"DataType", "dataType", ColumnType::kText, 0, kit::entitys::kNullable, "事件数据类型"},
    {"Time", "time", ColumnType::kTime, 0, kit::entitys::kNotNull, "创建时间"},
};

// The texts of the number and flag parsers that peers written in Go produce, so that an answer
// names a bad stored value the same way whoever reads it.
class SyntaxError : public std::runtime_error {
 public:
  // Builds strconv.<fn>: parsing "<text>": <what>; for example SyntaxError("Atoi", "12a", "invalid
  // syntax") reads strconv.Atoi: parsing "12a": invalid syntax.
  SyntaxError(std::string_view fn, std::string_view text, std::string_view what)
      : std::runtime_error("strconv." + std::string(fn) + ": parsing " + Quote(text) + ": " +
                           std::string(what)) {}

 private:
  // Escapes only double quotes and backslashes; every other byte, control characters included, is
  // copied unchanged between the quotes.
  static std::string Quote(std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
};

// Accepts one optional sign followed by at least one ASCII digit; spaces, a second sign or any
// other character is invalid syntax. Example: "-9223372036854775808" returns the smallest int64,
// while "9223372036854775808" reports value out of range.
int64_t ParseIntText(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign such as "+" leaves no digits and fails here, before from_chars is reached.
  if (digits.empty()) throw SyntaxError("Atoi", s, "invalid syntax");
  for (char c : digits)
    if (c < '0' || c > '9') throw SyntaxError("Atoi", s, "invalid syntax");
  // Read with the sign so that the most negative value fits.
  std::string text = (neg ? "-" : "") + std::string(digits);
  int64_t v = 0;
  // from_chars does not accept a leading '+', which is why the sign was stripped above and only
  // '-' is put back.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) throw SyntaxError("Atoi", s, "value out of range");
  if (ec != std::errc() || p != text.data() + text.size()) throw SyntaxError("Atoi", s, "invalid syntax");
  return v;
}

// Exactly these twelve spellings are accepted, and the case must match one of them: "True" passes,
// but "tRUE" or " true" is invalid syntax.
bool ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  throw SyntaxError("ParseBool", s, "invalid syntax");
}

// A decimal or hexadecimal floating-point text, "inf" and "nan" included, rounded once to the
// precision of bits (32 or 64).
double ParseFloatText(std::string_view s, int bits) {
  std::string_view body = s;
  bool neg = false;
  // The sign is taken off here and applied again at the end, because from_chars does not take a
  // '+' and must see the bare body.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto fmt = std::chars_format::general;
  // A 0x or 0X prefix switches to hex format and is dropped, since from_chars in hex format
  // expects digits only. "0x" alone has size 2, is read in general format, stops after the "0" and
  // fails the leftover check.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    fmt = std::chars_format::hex;
    body.remove_prefix(2);
  }
  // Refuses an empty body and a second sign after the first or after the prefix, such as "--1" or
  // "0x-1".
  if (body.empty() || body[0] == '+' || body[0] == '-') throw SyntaxError("ParseFloat", s, "invalid syntax");
  double v = 0;
  std::errc ec;
  const char* end = body.data() + body.size();
  const char* p;
  // For 32 bits the text is parsed as float, so it is rounded once to single precision and then
  // widened to double without further change.
  if (bits == 32) {
    float f = 0;
    auto r = std::from_chars(body.data(), end, f, fmt);
    p = r.ptr;
    ec = r.ec;
    v = f;
  } else {
    auto r = std::from_chars(body.data(), end, v, fmt);
    p = r.ptr;
    ec = r.ec;
  }
  // Leftover characters such as "1.5x" are invalid syntax, and this is checked before the range
  // case.
  if (ec == std::errc::invalid_argument || p != end) throw SyntaxError("ParseFloat", s, "invalid syntax");
  if (ec == std::errc::result_out_of_range) {
    // Out of range is an overflow; a value too small to hold reads as zero, as Go's parser
    // reads it.
    std::string text(s);
    // strtod or strtof is run again on the whole text, sign and prefix included, to tell the
    // direction: overflow gives an infinity and underflow gives a tiny or zero value.
    errno = 0;
    double big = bits == 32 ? static_cast<double>(std::strtof(text.c_str(), nullptr))
                            : std::strtod(text.c_str(), nullptr);
    // Only overflow fails. The underflow result already carries its sign, so it is returned as it
    // stands and not negated again.
    if (std::isinf(big)) throw SyntaxError("ParseFloat", s, "value out of range");
    return big;
  }
  // The body was parsed without its sign, so '-' is applied here; for example "-0x1p-2" yields
  // -0.25.
  return neg ? -v : v;
}

// The stored text and type name of event data; nothing for data that has no text.
bool DataText(const nlohmann::json& v, std::string& text, std::string& type) {
  // Only strings, arrays, objects, numbers and booleans produce text. Null and every other kind
  // return false, so the row gets neither Data nor DataType. Both integer kinds are typed "int",
  // and every float is typed "float64".
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      text = v.get_ref<const std::string&>();
      type = "string";
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      try {
        text = kit::json::Marshal(v);
      } catch (...) {
        return false;  // a value that cannot be written keeps no data
      }
      type = v.is_array() ? "array" : "object";
      break;
    case nlohmann::json::value_t::number_float:
      text = kit::json::FormatFloat(v.get<double>(), 'f', 6);
      type = "float64";
      break;
    case nlohmann::json::value_t::number_integer:
      text = std::to_string(v.get<int64_t>());
      type = "int";
      break;
    case nlohmann::json::value_t::number_unsigned:
      text = std::to_string(v.get<uint64_t>());
      type = "int";
      break;
    case nlohmann::json::value_t::boolean:
      text = v.get<bool>() ? "true" : "false";
      type = "bool";
      break;
    default:
      return false;
  }
  // An empty string counts as no data, so "" is never stored and later reads back as absent.
  return !text.empty();
}

// Inverts DataText by type name. int and bool go through the strict parsers, so an int stored as
// "1e3" fails. array and object are decoded with the expected shape, and string is returned as it
// is. Failures propagate to the FieldStep in FromEntity.
nlohmann::json ReadData(const std::string& type, const std::string& text) {
  if (type == "int") return ParseIntText(text);
  if (type == "bool") return ParseBoolText(text);
  if (type == "array") return kit::entitys::DecodeUntyped(text, kit::entitys::Shape::kList);
  if (type == "object") return kit::entitys::DecodeUntyped(text, kit::entitys::Shape::kObject);
  if (type == "string") return text;
  if (type == "float32") return ParseFloatText(text, 32);
  return ParseFloatText(text, 64);  // "float64"; the caller has checked the name
}

// Must list the same seven names as the branches of ReadData, since any name passed there without
// its own branch is parsed as float64.
bool KnownDataType(const std::string& type) {
  return type == "int" || type == "bool" || type == "array" || type == "object" || type == "string" ||
         type == "float32" || type == "float64";
}

}  // namespace

// The definition is built once on the first call and shared by reference; the empty braces give
// this table no indexes.
const kit::entitys::TableDef& DriverEvent::Columns() {
  static const kit::entitys::TableDef def{DriverEventTable, kDriverEventColumns, {}};
  return def;
}

// An empty id or time leaves the row's default in place, while event is copied even when empty.
DriverEvent DriverEventSchema::ToEntity() const {
  DriverEvent r;
  if (!id.empty()) r.ID = id;
  r.Event = event;
  if (!time.empty()) FieldStep(130020010, "time", [&] { r.Time = ReadFormTime(time); });
  // A null tableData is skipped. Any other value must be an object whose id is a string, so [] or
  // {"id": 5} fails with 130020011.
  if (!tableData.is_null()) {
    auto it = tableData.is_object() ? tableData.find("id") : tableData.end();
    if (it == tableData.end() || !it->is_string())
      throw kit::errors::NewResponseWithField(400, "tableData", 130020011, nlohmann::json::object(),
                                              "参数中id不存在或非字符串格式");
    r.TableData = it->get<std::string>();
  }
  // A null table or one with an empty id leaves Table empty.
  if (table && !table->id.empty()) r.Table = table->id;
  std::string text, type;
  // Data and DataType are set together or not at all, so this path never writes one without the
  // other.
  if (data && DataText(*data, text, type)) {
    r.Data = std::move(text);
    r.DataType = std::move(type);
  }
  return r;
}

// id, event and time are overwritten from the row even when they are empty; the other members
// change only when the row has a value for them.
DriverEventSchema& DriverEventSchema::FromEntity(const DriverEvent* row) {
  if (row == nullptr) throw kit::errors::New400Response(130020008, "数据为空");
  const DriverEvent& r = *row;
  id = r.ID;
  event = r.Event;
  time = WriteFormTime(r.Time);
  // table and tableData are replaced only for non-empty ids; otherwise they keep what the form
  // held before.
  if (!r.Table.empty()) {
    table = std::make_shared<kit::entitys::TableSchema>();
    table->id = r.Table;
  }
  if (!r.TableData.empty()) tableData = nlohmann::json{{"id", r.TableData}};
  // data is read only when both columns are present. The type name is checked first, so an unknown
  // name gets 130020012 instead of falling into the float64 branch of ReadData.
  if (r.DataType && r.Data) {
    if (!KnownDataType(*r.DataType))
      throw kit::errors::NewResponseWithField(400, "tableData", 130020012, nlohmann::json::object(), "");
    FieldStep(130020010, "tableData", [&] { data = ReadData(*r.DataType, *r.Data); });
  }
  return *this;
}

KIT_JSON_CODEC_DEFINE(DriverEvent)
KIT_JSON_CODEC_DEFINE(DriverEventSchema)

}  // namespace drvsvc::entity

// Host values in, plain values and text forms out.

#include <cmath>
#include <cstdint>
#include <limits>

#include "flow/jsengine/sm.h"
#include "kit/util/timex/time.h"

namespace jsengine::detail {
namespace {

// Deeper nesting than this is refused instead of exhausting the native stack.
constexpr std::size_t kMaxDepth = 1000;

// What a result costs against its budget, about as the host values take memory: every value,
// and every map member besides its value and its key's text.
constexpr std::size_t kValueBytes = sizeof(nlohmann::json);
constexpr std::size_t kMemberBytes = 64;
// The run's end is read this often (in values): a long result with no script code left to
// interrupt still stops soon after its Context ends.
constexpr std::size_t kTicksPerCheck = 4096;

// The UTF-8 text of str; with a budget, its length is counted there before the text is made.
bool Utf8Of(JSContext* cx, JSString* str, std::string& out, ResultBudget* budget) {
  JS::RootedString s(cx, str);
  // Every code unit takes a byte of UTF-8 at least: a text too long for the budget fails before
  // it is flattened, which allocates its whole length at once (a rope of a gigabyte costs a
  // script a few steps).
  const std::size_t units = JS_GetStringLength(s);
  if (budget && !budget->Take(cx, units)) return false;
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (!linear) return false;
  std::size_t size = JS::GetDeflatedUTF8StringLength(linear);
  if (budget && !budget->Take(cx, size - units)) return false;
  out.resize(size);
  std::size_t n = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(n);
  return true;
}

bool ImportAt(JSContext* cx, const nlohmann::json& v, JS::MutableHandleValue out, std::size_t depth) {
  if (depth > kMaxDepth) {
    JS_ReportErrorASCII(cx, "argument nested too deeply");
    return false;
  }
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      out.setNull();
      return true;
    case T::discarded:
      out.setUndefined();
      return true;
    case T::boolean:
      out.setBoolean(v.get<bool>());
      return true;
    case T::number_integer:
      out.setDouble(static_cast<double>(v.get<std::int64_t>()));
      return true;
    case T::number_unsigned:
      out.setDouble(static_cast<double>(v.get<std::uint64_t>()));
      return true;
    case T::number_float:
      out.setDouble(v.get<double>());
      return true;
    case T::string:
      return FromUtf8(cx, v.get_ref<const std::string&>(), out);
    case T::binary: {
      const auto& bytes = v.get_binary();
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, bytes.size()));
      if (!arr) return false;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!JS_DefineElement(cx, arr, static_cast<uint32_t>(i), static_cast<int32_t>(bytes[i]),
                              JSPROP_ENUMERATE))
          return false;
      }
      out.setObject(*arr);
      return true;
    }
    case T::array: {
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, v.size()));
      if (!arr) return false;
      JS::RootedValue item(cx);
      uint32_t i = 0;
      for (const auto& e : v) {
        if (!ImportAt(cx, e, &item, depth + 1)) return false;
        if (!JS_DefineElement(cx, arr, i++, item, JSPROP_ENUMERATE)) return false;
      }
      out.setObject(*arr);
      return true;
    }
    case T::object: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue key(cx), item(cx);
      JS::RootedId id(cx);
      for (const auto& [k, e] : v.items()) {
        if (!FromUtf8(cx, k, &key)) return false;
        JS::RootedString ks(cx, key.toString());
        if (!JS_StringToId(cx, ks, &id)) return false;
        if (!ImportAt(cx, e, &item, depth + 1)) return false;
        // Defining (not assigning) keeps a key such as "__proto__" an own data property.
        if (!JS_DefinePropertyById(cx, obj, id, item, JSPROP_ENUMERATE)) return false;
      }
      out.setObject(*obj);
      return true;
    }
  }
  out.setUndefined();
  return true;
}

class Exporter {
 public:
  Exporter(JSContext* cx, ResultBudget& budget) : cx_(cx), budget_(budget), stack_(cx) {}

  // The value's own cost was counted by whoever holds it.
  bool Export(JS::HandleValue v, nlohmann::json& out) {
    if (!budget_.Tick()) return false;
    if (v.isUndefined() || v.isNull() || v.isSymbol()) {
      out = nullptr;
      return true;
    }
    if (v.isBoolean()) {
      out = v.toBoolean();
      return true;
    }
    if (v.isNumber()) {
      out = v.toNumber();
      return true;
    }
    if (v.isString()) {
      std::string s;
      if (!Utf8Of(cx_, v.toString(), s, &budget_)) return false;
      out = std::move(s);
      return true;
    }
    if (v.isBigInt()) {
      out = JS::BigIntToNumber(v.toBigInt());
      return true;
    }
    if (!v.isObject()) {
      out = nullptr;
      return true;
    }
    JS::RootedObject obj(cx_, &v.toObject());
    if (JS::IsCallable(obj)) {
      out = nullptr;
      return true;
    }
    if (stack_.length() >= kMaxDepth) {
      JS_ReportErrorASCII(cx_, "result nested too deeply");
      return false;
    }
    for (const JS::Value& seen : stack_) {
      if (&seen.toObject() == obj) {
        JS_ReportErrorASCII(cx_, "result is a cyclic structure");
        return false;
      }
    }
    if (!stack_.append(v)) return false;
    bool ok = ExportObject(obj, out);
    stack_.popBack();
    return ok;
  }

 private:
  bool ExportObject(JS::HandleObject obj, nlohmann::json& out) {
    js::ESClass cls;
    if (!JS::GetBuiltinClass(cx_, obj, &cls)) return false;
    switch (cls) {
      case js::ESClass::Date: {
        double ms = 0;
        if (!js::DateGetMsecSinceEpoch(cx_, obj, &ms)) return false;
        out = std::isnan(ms) ? nlohmann::json(nullptr) : nlohmann::json(GoTimeText(ms));
        return true;
      }
      case js::ESClass::Number:
      case js::ESClass::Boolean:
      case js::ESClass::String:
      case js::ESClass::BigInt: {
        JS::RootedValue prim(cx_);
        if (!JS::ToPrimitive(cx_, obj, cls == js::ESClass::String ? JSTYPE_STRING : JSTYPE_NUMBER, &prim))
          return false;
        return Export(prim, out);
      }
      case js::ESClass::Array:
        return ExportList(obj, out);
      default:
        break;
    }
    if (JS_IsTypedArrayObject(obj)) return ExportList(obj, out);
    return ExportMap(obj, out);
  }

  bool ExportList(JS::HandleObject obj, nlohmann::json& out) {
    uint64_t length = 0;
    if (JS_IsTypedArrayObject(obj)) {
      length = JS_GetTypedArrayLength(obj);
    } else {
      uint32_t n = 0;
      if (!JS::GetArrayLength(cx_, obj, &n)) return false;
      length = n;
    }
    // Every element becomes a value, a hole too: a list too long for the budget fails before
    // any element is read.
    if (!budget_.TakeList(cx_, length)) return false;
    out = nlohmann::json::array();
    JS::RootedValue item(cx_);
    for (uint64_t i = 0; i < length; ++i) {
      if (!JS_GetElement(cx_, obj, static_cast<uint32_t>(i), &item)) return false;
      nlohmann::json e;
      if (!Export(item, e)) return false;
      out.push_back(std::move(e));
    }
    return true;
  }

  bool ExportMap(JS::HandleObject obj, nlohmann::json& out) {
    JS::Rooted<JS::IdVector> ids(cx_, JS::IdVector(cx_));
    if (!JS_Enumerate(cx_, obj, &ids)) return false;
    out = nlohmann::json::object();
    JS::RootedValue idv(cx_), item(cx_);
    JS::RootedId id(cx_);
    for (std::size_t i = 0; i < ids.length(); ++i) {
      id = ids[i];
      if (id.isSymbol()) continue;
      if (!JS_IdToValue(cx_, id, &idv)) return false;
      JS::RootedString ks(cx_, JS::ToString(cx_, idv));
      if (!ks) return false;
      std::string key;
      if (!budget_.Take(cx_, kMemberBytes + kValueBytes) || !Utf8Of(cx_, ks, key, &budget_)) return false;
      if (!JS_GetPropertyById(cx_, obj, id, &item)) return false;
      nlohmann::json e;
      if (!Export(item, e)) return false;
      out[key] = std::move(e);
    }
    return true;
  }

  JSContext* cx_;
  ResultBudget& budget_;
  JS::RootedValueVector stack_;  // the objects being exported, outermost first
};

}  // namespace

bool ToUtf8(JSContext* cx, JSString* str, std::string& out) { return Utf8Of(cx, str, out, nullptr); }

bool FromUtf8(JSContext* cx, std::string_view text, JS::MutableHandleValue out) {
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (!s) return false;
  out.setString(s);
  return true;
}

bool ImportJson(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out) {
  return ImportAt(cx, value, out, 0);
}

bool ResultBudget::Take(JSContext* cx, std::size_t bytes) {
  if (bytes > left_) {
    exceeded_ = true;
    JS_ReportErrorASCII(cx, "result larger than %zu bytes", max_);
    return false;
  }
  left_ -= bytes;
  return true;
}

bool ResultBudget::TakeList(JSContext* cx, std::uint64_t length) {
  // (Typed arrays longer than element indexes reach never fit.)
  bool indexable = length <= std::numeric_limits<uint32_t>::max();
  return Take(cx, indexable ? length * kValueBytes : std::numeric_limits<std::size_t>::max());
}

bool ResultBudget::Tick() { return ++ticks_ % kTicksPerCheck != 0 || !ended_ || !ended_(); }

bool ExportValue(JSContext* cx, JS::HandleValue value, nlohmann::json& out, ResultBudget& budget) {
  if (!budget.Take(cx, kValueBytes)) return false;
  Exporter e(cx, budget);
  return e.Export(value, out);
}

bool TextOf(JSContext* cx, JS::HandleValue value, std::string& out, ResultBudget& budget) {
  if (value.isSymbol()) {
    // String(symbol) is "Symbol(description)"; ToString would throw.
    JS::RootedSymbol sym(cx, value.toSymbol());
    JSString* desc = JS::GetSymbolDescription(sym);
    std::string d;
    if (desc && !Utf8Of(cx, desc, d, &budget)) return false;
    out = "Symbol(" + d + ")";
    return true;
  }
  JSString* s = JS::ToString(cx, value);
  if (!s) return false;
  return Utf8Of(cx, s, out, &budget);
}

std::string GoTimeText(double ms) {
  return kit::timex::Time::UnixMilli(static_cast<std::int64_t>(std::floor(ms))).FormatRFC3339Nano();
}

}  // namespace jsengine::detail

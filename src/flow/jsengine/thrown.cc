// The text of a thrown value: its known length measured first, then the text made within the
// result bound.

#include "flow/jsengine/thrown.h"

#include <cstdint>
#include <limits>
#include <string>

namespace jsengine::detail {
namespace {

// Deeper nesting than this is not looked into when a thrown value is measured.
constexpr std::size_t kMaxMeasuredDepth = 1000;

// A length that the text of a thrown value has at least, found without running script code: a
// string's length, an error's own message, and in arrays however nested their strings, errors
// and separators (what joining them makes of the rest is not known before it is made). Counting
// ends once it passes the limit, when the lists it walks, all of them together, cost more than
// the budget as a result would, or when the run has to stop (read as the budget reads it,
// every so many values wherever they are in the value).
class KnownTextLength {
 public:
  KnownTextLength(JSContext* cx, std::size_t limit, ResultBudget& walk) : cx_(cx), limit_(limit), walk_(walk), path_(cx) {}

  std::size_t Of(JS::HandleValue v) {
    Add(v);
    return total_;
  }
  bool Stopped() const { return stopped_; }
  // The lists cost more than the budget before the length passed the limit.
  bool TooLarge() const { return walk_.Exceeded(); }

 private:
  bool Done() const { return total_ > limit_ || stopped_ || walk_.Exceeded(); }
  void Count(std::size_t n) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    total_ = n > kMax - total_ ? kMax : total_ + n;
  }

  void Add(JS::HandleValue v) {
    if (Done()) return;
    if (!walk_.Tick()) {
      stopped_ = true;
      return;
    }
    if (v.isString()) {
      Count(JS_GetStringLength(v.toString()));
      return;
    }
    if (!v.isObject()) return;
    JS::RootedObject obj(cx_, &v.toObject());
    // A proxy's traps are script code; an array met again on the way joins as "".
    if (js::IsProxy(obj) || path_.length() >= kMaxMeasuredDepth) return;
    for (const JS::Value& seen : path_) {
      if (&seen.toObject() == obj) return;
    }
    js::ESClass cls;
    if (!JS::GetBuiltinClass(cx_, obj, &cls)) {
      JS_ClearPendingException(cx_);
      return;
    }
    JS::RootedValue item(cx_);
    if (cls == js::ESClass::Error) {
      JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx_);
      if (!JS_GetOwnPropertyDescriptor(cx_, obj, "message", &desc)) JS_ClearPendingException(cx_);
      if (DataValue(desc, &item)) Add(item);
      return;
    }
    if (JS_IsTypedArrayObject(obj)) {
      // A digit at least for every element, and the separators.
      if (std::size_t n = JS_GetTypedArrayLength(obj); n > 0) Count(2 * n - 1);
      return;
    }
    if (cls != js::ESClass::Array) return;
    uint32_t n = 0;
    if (!JS::GetArrayLength(cx_, obj, &n)) {
      JS_ClearPendingException(cx_);
      return;
    }
    if (n == 0) return;
    if (!walk_.TakeList(cx_, n)) {
      JS_ClearPendingException(cx_);
      return;
    }
    Count(n - 1);
    if (!path_.append(v)) {
      JS_ClearPendingException(cx_);
      return;
    }
    JS::RootedId id(cx_);
    for (uint32_t i = 0; i < n && !Done(); ++i) {
      if (!JS_IndexToId(cx_, i, &id)) {
        JS_ClearPendingException(cx_);
        break;
      }
      JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx_);
      if (!JS_GetOwnPropertyDescriptorById(cx_, obj, id, &desc)) JS_ClearPendingException(cx_);
      if (DataValue(desc, &item)) Add(item);
    }
    path_.popBack();
  }

  // The value of an own data property; false for an accessor (script code) or none.
  static bool DataValue(JS::Handle<mozilla::Maybe<JS::PropertyDescriptor>> desc, JS::MutableHandleValue out) {
    if (desc.isNothing() || !desc->hasValue()) return false;
    out.set(desc->value());
    return true;
  }

  JSContext* cx_;
  std::size_t limit_;
  ResultBudget& walk_;
  JS::RootedValueVector path_;  // the arrays being measured, outermost first
  std::size_t total_ = 0;
  bool stopped_ = false;
};

}  // namespace

ErrorText TakeErrorText(JSContext* cx, std::size_t max_bytes, const std::function<bool()>& ended) {
  JS::ExceptionStack st(cx);
  if (!JS::StealPendingExceptionStack(cx, &st)) {
    JS_ClearPendingException(cx);
    return {"unknown script error"};
  }
  JS::RootedValue thrown(cx, st.exception());
  const std::string bound = std::to_string(max_bytes);
  {
    ResultBudget walk(max_bytes, ended);
    KnownTextLength known(cx, max_bytes, walk);
    std::size_t length = known.Of(thrown);
    if (known.Stopped()) return {"", true};
    if (known.TooLarge()) return {"a thrown value larger than the bound of " + bound + " bytes"};
    if (length > max_bytes) {
      return {"a thrown text of " + std::to_string(length) + " characters, longer than the bound of " + bound + " bytes"};
    }
  }
  ResultBudget budget(max_bytes, ended);
  std::string text;
  JSErrorReport* report = nullptr;
  js::ESClass cls = js::ESClass::Other;
  JS::RootedObject obj(cx, thrown.isObject() ? &thrown.toObject() : nullptr);
  bool made = !obj || JS::GetBuiltinClass(cx, obj, &cls);
  if (made && cls == js::ESClass::Error) {
    // "name: message", as the interpreter's own report makes it.
    JS::RootedValue name(cx), message(cx);
    std::string n = "Error", m;
    made = JS_GetProperty(cx, obj, "name", &name) && (name.isUndefined() || TextOf(cx, name, n, budget)) &&
           JS_GetProperty(cx, obj, "message", &message) && (message.isUndefined() || TextOf(cx, message, m, budget));
    if (made) {
      text = n + ": " + m;
      report = JS_ErrorFromException(cx, obj);
      JS_ClearPendingException(cx);
    }
  } else if (made) {
    made = TextOf(cx, thrown, text, budget);
  }
  if (!made) {
    bool pending = JS_IsExceptionPending(cx);
    JS_ClearPendingException(cx);
    if (budget.Exceeded()) return {"a thrown value whose text is longer than the bound of " + bound + " bytes"};
    if (!pending) return {"", true};
    text = "unknown (can't convert to string)";
  }
  // Where it was thrown: an error's own position, else the first frame of the thrown stack.
  std::string file;
  uint32_t line = 0, column = 0;
  if (report && report->filename) {
    file = report->filename;
    line = report->lineno;
    column = report->column;
  } else if (st.stack()) {
    JS::RootedObject frame(cx, st.stack());
    JS::RootedString source(cx);
    if (JS::GetSavedFrameSource(cx, nullptr, frame, &source, JS::SavedFrameSelfHosted::Exclude) ==
            JS::SavedFrameResult::Ok &&
        source && ToUtf8(cx, source, file)) {
      JS::GetSavedFrameLine(cx, nullptr, frame, &line, JS::SavedFrameSelfHosted::Exclude);
      JS::GetSavedFrameColumn(cx, nullptr, frame, &column, JS::SavedFrameSelfHosted::Exclude);
    }
    JS_ClearPendingException(cx);
  }
  if (!file.empty()) text += " at " + file + ":" + std::to_string(line) + ":" + std::to_string(column + 1);
  return {std::move(text)};
}

}  // namespace jsengine::detail

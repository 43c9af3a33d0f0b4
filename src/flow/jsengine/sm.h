#pragma once

// Internal: the SpiderMonkey headers, in one place. They must see the same configuration as the
// library was built with: no DEBUG define (it changes the layout of engine classes).

#ifdef DEBUG
#error "the SpiderMonkey headers must not see DEBUG"
#endif

#include <jsapi.h>
#include <jsfriendapi.h>

#include <js/Array.h>
#include <js/BigInt.h>
#include <js/BuildId.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/GCAPI.h>
#include <js/GCVector.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/Transcoding.h>
#include <js/experimental/JSStencil.h>
#include <js/experimental/TypedData.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jsengine::detail {

// The text of a JS string as UTF-8 (lone surrogates become U+FFFD); false with a pending
// exception on failure.
bool ToUtf8(JSContext* cx, JSString* str, std::string& out);

// A string value from UTF-8 text; false with a pending exception on malformed text.
bool FromUtf8(JSContext* cx, std::string_view text, JS::MutableHandleValue out);

// Host value into an engine value (maps objects, lists arrays, numbers numbers ...).
bool ImportJson(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out);

// The bounds of reading one result out of an engine, shared by its plain value and its text
// form: the size the result takes as host values, and the end of the run.
class ResultBudget {
 public:
  // ended: true once the run has to stop (read every so many values).
  ResultBudget(std::size_t max_bytes, std::function<bool()> ended)
      : left_(max_bytes), max_(max_bytes), ended_(std::move(ended)) {}

  // Counts bytes of the result; false with a pending exception past the bound.
  bool Take(JSContext* cx, std::size_t bytes);
  // Counts a list of that many values, each as a value of the result costs; as Take.
  bool TakeList(JSContext* cx, std::uint64_t length);
  // Counts one value; every so many, false without an exception once the run has ended.
  bool Tick();
  // Take has refused bytes past the bound.
  bool Exceeded() const { return exceeded_; }

 private:
  std::size_t left_;
  std::size_t max_;
  std::function<bool()> ended_;
  std::size_t ticks_ = 0;
  bool exceeded_ = false;
};

// An engine value into its plain value (see Result::value); false with a pending exception
// (a throwing getter, a cycle, too deep a nesting, a result past the budget), or without one
// when the run ended meanwhile.
bool ExportValue(JSContext* cx, JS::HandleValue value, nlohmann::json& out, ResultBudget& budget);

// What String(value) gives in a script, its length counted in budget.
bool TextOf(JSContext* cx, JS::HandleValue value, std::string& out, ResultBudget& budget);

// Go's text of a time.Time made from a JavaScript Date (RFC 3339 with fractions, local zone).
std::string GoTimeText(double ms_since_epoch);

}  // namespace jsengine::detail

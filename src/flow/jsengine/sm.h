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
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/Transcoding.h>
#include <js/experimental/JSStencil.h>
#include <js/experimental/TypedData.h>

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

// An engine value into its plain value (see Result::value); false with a pending exception
// (a throwing getter, a cycle, too deep a nesting).
bool ExportValue(JSContext* cx, JS::HandleValue value, nlohmann::json& out);

// What String(value) gives in a script.
bool TextOf(JSContext* cx, JS::HandleValue value, std::string& out);

// Go's text of a time.Time made from a JavaScript Date (RFC 3339 with fractions, local zone).
std::string GoTimeText(double ms_since_epoch);

}  // namespace jsengine::detail

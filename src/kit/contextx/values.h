#pragma once

// The request-scoped values a Context carries, each with a setter that derives a child context
// and a getter that returns the nearest value (empty when absent).

#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "kit/contextx/context.h"

namespace kit::contextx {

// gRPC metadata and extra HTTP headers: name -> value.
using Metadata = std::map<std::string, std::string>;

Context WithProject(const Context& parent, std::string project);
std::string Project(const Context& ctx);

Context WithUserID(const Context& parent, std::string user_id);
std::string UserID(const Context& ctx);

// The caller's bearer token. It is never written to a log.
Context WithToken(const Context& parent, std::string token);
std::string Token(const Context& ctx);

Context WithTraceID(const Context& parent, std::string trace_id);
std::string TraceID(const Context& ctx);

// The log tag of entries made for this context ("__main__" for the process's own context).
Context WithTag(const Context& parent, std::string tag);
std::string Tag(const Context& ctx);

// The request's language tag ("zh", "en", ...), chosen by the localisation middleware.
Context WithLanguage(const Context& parent, std::string lang);
std::string Language(const Context& ctx);

// Metadata of an incoming gRPC call, as received.
Context WithIncomingMetadata(const Context& parent, Metadata md);
Metadata IncomingMetadata(const Context& ctx);

// Metadata to send with outgoing gRPC calls made under this context.
Context WithOutgoingMetadata(const Context& parent, Metadata md);
Metadata OutgoingMetadata(const Context& ctx);
// A child whose outgoing metadata is the parent's with key set to value.
Context AppendOutgoingMetadata(const Context& parent, const std::string& key, std::string value);

// Extra headers for outgoing HTTP requests made under this context.
Context WithExtraHeaders(const Context& parent, Metadata headers);
Metadata ExtraHeaders(const Context& ctx);

// An error that carries its call stack, printed as the "stack" field of log entries.
Context WithErrorStack(const Context& parent, std::exception_ptr err);
std::exception_ptr ErrorStack(const Context& ctx);

// Typed look-up of a raw value (see Context::Value): null when absent or of another type.
template <class T>
const T* ValueAs(const Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  return v ? std::any_cast<T>(v) : nullptr;
}

}  // namespace kit::contextx

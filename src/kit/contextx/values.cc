/*
 * Request-scoped values are kept on a Context under private key objects, which only their
 * addresses tell apart, with one setter and one getter per value. Each setter adds a child node
 * through WithValue. Each getter looks the key up through Value, which starts at the context and
 * moves toward its ancestors, so the setting nearest the context hides older ones. A value that is
 * absent reads as an empty text, an empty Metadata or a null exception_ptr.
 */
#include "kit/contextx/values.h"

namespace kit::contextx {
namespace {

// Key objects: only their addresses matter.
constexpr char kProjectKey = 0, kUserIDKey = 0, kTokenKey = 0, kTraceIDKey = 0, kTagKey = 0,
               kLanguageKey = 0, kIncomingKey = 0, kOutgoingKey = 0, kHeadersKey = 0,
               kStackKey = 0;

// Returns a copy of the text, or an empty one when the look-up yields null, so a missing value and
// an empty one read the same.
std::string Text(const Context& ctx, const void* key) {
  const auto* s = ValueAs<std::string>(ctx, key);
  return s ? *s : std::string();
}

Metadata Map(const Context& ctx, const void* key) {
  const auto* m = ValueAs<Metadata>(ctx, key);
  return m ? *m : Metadata();
}

}  // namespace

Context WithProject(const Context& p, std::string v) { return WithValue(p, &kProjectKey, std::move(v)); }
std::string Project(const Context& ctx) { return Text(ctx, &kProjectKey); }

Context WithUserID(const Context& p, std::string v) { return WithValue(p, &kUserIDKey, std::move(v)); }
std::string UserID(const Context& ctx) { return Text(ctx, &kUserIDKey); }

Context WithToken(const Context& p, std::string v) { return WithValue(p, &kTokenKey, std::move(v)); }
std::string Token(const Context& ctx) { return Text(ctx, &kTokenKey); }

Context WithTraceID(const Context& p, std::string v) { return WithValue(p, &kTraceIDKey, std::move(v)); }
std::string TraceID(const Context& ctx) { return Text(ctx, &kTraceIDKey); }

Context WithTag(const Context& p, std::string v) { return WithValue(p, &kTagKey, std::move(v)); }
std::string Tag(const Context& ctx) { return Text(ctx, &kTagKey); }

Context WithLanguage(const Context& p, std::string v) { return WithValue(p, &kLanguageKey, std::move(v)); }
std::string Language(const Context& ctx) { return Text(ctx, &kLanguageKey); }

Context WithIncomingMetadata(const Context& p, Metadata md) {
  return WithValue(p, &kIncomingKey, std::move(md));
}
Metadata IncomingMetadata(const Context& ctx) { return Map(ctx, &kIncomingKey); }

Context WithOutgoingMetadata(const Context& p, Metadata md) {
  return WithValue(p, &kOutgoingKey, std::move(md));
}
Metadata OutgoingMetadata(const Context& ctx) { return Map(ctx, &kOutgoingKey); }

Context AppendOutgoingMetadata(const Context& p, const std::string& key, std::string value) {
  // Copies the outgoing map that p sees, sets key in the copy (replacing any value already there)
  // and stores the copy in a new child. p and its other children keep the old map: if p holds {a:
  // 1}, appending b = 2 gives a child that holds {a: 1, b: 2}, while p still holds {a: 1}.
  Metadata md = OutgoingMetadata(p);
  md[key] = std::move(value);
  return WithOutgoingMetadata(p, std::move(md));
}

Context WithExtraHeaders(const Context& p, Metadata headers) {
  return WithValue(p, &kHeadersKey, std::move(headers));
}
Metadata ExtraHeaders(const Context& ctx) { return Map(ctx, &kHeadersKey); }

Context WithErrorStack(const Context& p, std::exception_ptr err) {
  return WithValue(p, &kStackKey, std::move(err));
}
// Null when no stack was set on this context or on any of its ancestors.
std::exception_ptr ErrorStack(const Context& ctx) {
  const auto* e = ValueAs<std::exception_ptr>(ctx, &kStackKey);
  return e ? *e : nullptr;
}

}  // namespace kit::contextx

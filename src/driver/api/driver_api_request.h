// What the HTTP handlers of the driver service read from a request besides its body, and the one
// way they answer a failure.
//
//   api::Serve(c, [&] { ginx::ResSuccess(c, records.Get(c.Ctx(), ginx::GetProjectID(c), c.Param("id"))); });
#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/auth/auth.h"
#include "kit/ginx/ginx.h"
#include "kit/httpserver/context.h"
#include "kit/httpserver/panic.h"

namespace drvsvc::api {

using kit::httpserver::Context;

// The header that names who caused a command, and its value when the header is absent or empty.
inline constexpr const char* kRequestTypeHeader = "Request-Type";
inline constexpr const char* kUserTriggerType = "user";

// Runs a handler's body; an error it throws is answered through ResError with the error's own
// status, so the handler stops at its first failure. Crashes (see kit::httpserver::IsPanic) go
// on to the recovery middleware.
template <class F>
void Serve(Context& c, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    if (kit::httpserver::IsPanic(err)) throw;
    kit::ginx::ResError(c, err);
  }
}

// The user id of the request's token; the project the token names is not used. Throws the token
// service's error (401) for a missing, invalid or revoked token.
std::string TokenUserID(const Context& c, kit::auth::Auther& auth);

// Whether a route can carry text back as one path segment: valid UTF-8 without "/" or control
// characters, and not "." or "..". The empty text passes (the store makes an id for it).
bool Addressable(std::string_view text);
// Throws a 400 ResponseError on field when value is not Addressable: a record stored under it
// could be neither read nor deleted.
void CheckAddressable(std::string_view field, const std::string& value);

// The "Request-Type" header, "user" when absent or empty.
std::string TriggerType(const Context& c);

// The host part of the connection's peer address, without the port (and without the brackets of
// an IPv6 address); "" when the address cannot be split. Forwarding headers are not consulted.
std::string ClientIP(const Context& c);

// A header name as Go writes it: the first letter and each letter after a hyphen upper case, the
// others lower case ("x-request-id" -> "X-Request-Id").
std::string CanonicalHeaderKey(std::string name);

// The request's headers for a relay to a driver: by Go's canonical name, the values in the order
// received. Credentials ("Authorization", which carries the platform's tokens, and "Cookie"), the
// hop-by-hop headers (those of RFC 7230 and any that "Connection" names) and "Host" stay behind:
// a driver is not entitled to the caller's credentials.
std::map<std::string, std::vector<std::string>> RelayHeaders(const Context& c);

}  // namespace drvsvc::api

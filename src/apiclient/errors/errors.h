// Errors the platform API client builds on its own, and the decoding of the error bodies that the
// platform's HTTP services answer with.
//
//   throw apiclient::errors::NewMsg("grpc.Dial error: %s", err);     // message only
//   throw apiclient::errors::NewErrorMsg(std::current_exception(), "解析失败");
//   throw apiclient::errors::ParseBody(404, body);                     // always a ResponseError
#pragma once

#include <exception>
#include <string_view>

#include "kit/errors/errors.h"

namespace apiclient::errors {

// A ResponseError whose Message is the formatted text; no code, no status, no cause.
template <class... A>
kit::errors::ResponseError NewMsg(std::string_view format, const A&... args) {
  kit::errors::ResponseFields f;
  f.Message = kit::errors::detail::Format(format, args...);
  return kit::errors::ResponseError(std::move(f));
}

// As NewMsg, with the cause kept (its text is then the error's text, as for every ResponseError).
template <class... A>
kit::errors::ResponseError NewErrorMsg(std::exception_ptr cause, std::string_view format, const A&... args) {
  kit::errors::ResponseFields f;
  f.Message = kit::errors::detail::Format(format, args...);
  f.ERR = std::move(cause);
  return kit::errors::ResponseError(std::move(f));
}

// The error for a failed HTTP answer: the body decoded as the kit's JSON error body (keys matched
// without regard to case: code, message, statusCode, field, data; err only as null), or, when it
// is not valid JSON or a value has the wrong type, the whole body as Message. StatusCode is always
// the HTTP status.
kit::errors::ResponseError ParseBody(int status, std::string_view body);

}  // namespace apiclient::errors

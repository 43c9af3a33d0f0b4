// The kit's HTTP middlewares, in the order InitHttpServer installs them: trace ids, panic
// recovery, message localisation, CORS, the token check, compression; and the no-route answer.
//
// Each factory returns a handler built once at start-up; a factory whose settings are unusable
// throws (std::invalid_argument or std::runtime_error), which fails start-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/auth/auth.h"
#include "kit/config/config.h"
#include "kit/errors/errors.h"
#include "kit/httpserver/context.h"

namespace kit::middleware {

using httpserver::Context;
using httpserver::HandlerFunc;

// A predicate on a request: true skips the middleware for it.
using SkipperFunc = std::function<bool(const Context&)>;
// True when any skipper says skip.
bool SkipHandler(const Context& c, const std::vector<SkipperFunc>& skippers);
// Skips requests whose path begins with one of the prefixes.
SkipperFunc AllowPathPrefixSkipper(std::vector<std::string> prefixes);
// Skips requests whose path begins with none of the prefixes (plain text comparison).
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);

// 429, 100030004, "请求过于频繁"; not errors::ErrTooManyRequests (429, 429). No middleware of
// the kit raises it.
const errors::ResponseError& ErrTooManyRequests();

// The answer for a request that matches no route: 404, 100030003, "未找到请求路由".
HandlerFunc NoRouteHandler();

// Trace ids: "X-Request-Id" when set, else a new id; kept in the request's context for the log
// entries and echoed in "X-Trace-Id".
inline constexpr std::string_view kRequestIDHeader = "X-Request-Id";
inline constexpr std::string_view kTraceIDHeader = "X-Trace-Id";
HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers = {});

// Runs the rest of the chain; a panic there (see httpserver::IsPanic) is logged at error level
// with its call stack as "stack" and answered with ErrInternalServer.
HandlerFunc RecoveryMiddleware();

// Message localisation over the catalogues of a locale directory (loaded now; throws
// std::runtime_error naming the cause). The request's language: the "lang" query value, else
// the "x-request-locale" header, else the best match of "Accept-Language", else Chinese.
HandlerFunc GinI18nLocalize(const std::string& locale_dir);

// CORS from the settings. Throws std::invalid_argument for an empty origin list or an origin
// that is neither "*" nor an http or https URL.
HandlerFunc CORSMiddleware(const config::CORS& settings);

// The token check. No token: the documentation page (a Public route) passes, any other request
// is answered 401 "未找到令牌". A token that does not parse, has expired or is revoked is
// answered with the token service's error. A platform ("spm") token is exchanged for a "project"
// token of the request's project issued for user_id, which the handlers then find in
// "Authorization"; a "project" token passes only for its own project (else errors::ErrNoPerm,
// 401). The request's context then holds the token, the project and the user id. Tokens are
// never logged.
HandlerFunc TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string user_id,
                            std::vector<SkipperFunc> skippers = {});

// Gzip compression at level 9 of replies whose request accepts it (see the settings).
HandlerFunc GzipMiddleware(const config::GZIP& settings);

}  // namespace kit::middleware

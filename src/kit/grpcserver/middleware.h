// The wrappers a service puts around its unary gRPC operations, and the types they share.
//
// A handler takes the call's Context and the request and returns the reply, or throws. A
// middleware turns the next handler into a handler. The server applies its list to every unary
// call, the first entry outermost (see server.h); streams pass none of them.
//
//   server options: {TokenMiddleware(auther, root_user, {AllowOperationSkipper({...})})}
//   then the server's own recovery, then UnaryError(locale_dir) when the directory exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "kit/auth/auth.h"
#include "kit/contextx/context.h"
#include "kit/contextx/values.h"

namespace kit::grpcserver {

using contextx::Context;
using Message = google::protobuf::Message;
// Shared so that a handler may hand out a reply it keeps (and std::function stays copyable).
using Reply = std::shared_ptr<Message>;

using UnaryHandler = std::function<Reply(const Context& ctx, const Message& request)>;
using Middleware = std::function<UnaryHandler(UnaryHandler next)>;

// The middlewares wrapped around handler, the first outermost.
UnaryHandler Chain(const std::vector<Middleware>& middlewares, UnaryHandler handler);

// What the server knows of a call, put into the call's Context before any middleware runs.
struct Transport {
  // The full method name: "/driver.DriverService/HealthCheck".
  std::string Operation;
  // The call's incoming metadata as received (keys lower case, first values), before any
  // middleware replaced it.
  contextx::Metadata RequestHeader;
};

Context NewServerContext(const Context& ctx, Transport transport);
// The call's transport information; null when the context was not made by the gRPC server.
const Transport* FromServerContext(const Context& ctx);

// True means the middleware is not applied to this call.
using SkipperFunc = std::function<bool(const Context& ctx)>;

// Skips calls whose operation begins with one of the prefixes (byte comparison); calls without
// transport information and empty lists are never skipped.
SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes);

// True when one of the skippers answers true (asked in order, the first true ends it).
bool SkipHandler(const Context& ctx, const std::vector<SkipperFunc>& skippers);

// The refusals of the token check: plain errors (errors::PlainError) with exactly these texts.
inline constexpr std::string_view kErrNoToken = "元数据中无Token认证信息";
inline constexpr std::string_view kErrNoProject = "元数据中无项目id信息";
inline constexpr std::string_view kErrProjectMismatch = "元数据中项目id与认证中项目id不一致";
inline constexpr std::string_view kErrUnknownTokenType = "未知token类型";

// The token check of unary calls, unless a skipper skips the call:
// - the caller's project and token come from the incoming metadata (GetMetaData); no token is
//   refused;
// - the token is parsed by the token service (its 401 errors pass through);
// - a platform ("spm") token is exchanged for a "project" token of the caller's project issued
//   for user_id; the handlers then see exactly {"x-request-project": project, "authorization":
//   the new token} as incoming metadata;
// - a "project" token passes only with a project in the metadata that is the token's own;
// - any other token type is refused.
// The token is never written to a log.
Middleware TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string user_id,
                           std::vector<SkipperFunc> skippers = {});

// The panic recovery of unary calls: a crash-type failure of the handler (see
// httpserver::IsPanic) is logged at error level with its stack and leaves the call as status 13
// (internal) with the message "unknown request error" and the reason "UNKNOWN". Other errors
// pass through unchanged.
Middleware Recovery();

// Translation of handler errors into a normal api.Response with status false and a localised
// message, over the catalogues of locale_dir (loaded now; throws std::runtime_error naming the
// cause when the directory cannot be listed, a file name is no language tag or a catalogue
// cannot be loaded). Successful api.Response replies get every "u+0027" in result replaced by
// "'". Crash-type failures are not translated: they go on to the recovery.
Middleware UnaryError(const std::string& locale_dir);

}  // namespace kit::grpcserver

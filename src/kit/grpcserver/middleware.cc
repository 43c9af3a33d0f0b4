/*
 * Builds unary gRPC middleware: chaining, keeping call transport data in the Context, prefix-based
 * skipping, the token check and panic recovery. NewServerContext stores a Transport under a
 * private key that FromServerContext reads back. AllowOperationSkipper and Recovery both depend on
 * that lookup, so they only see an operation when the server set the context up first.
 * TokenMiddleware asks its skippers before anything else, then either forwards the call or throws
 * a plain error.
 */
#include "kit/grpcserver/middleware.h"

#include <exception>

#include "apiclient/apicontext/apicontext.h"
#include "apiclient/metadata/metadata.h"
#include "kit/grpcserver/status.h"
#include "kit/httpserver/panic.h"
#include "kit/logger/logger.h"

namespace kit::grpcserver {
namespace {

// Only its address matters.
constexpr char kTransportKey = 0;

}  // namespace

UnaryHandler Chain(const std::vector<Middleware>& middlewares, UnaryHandler handler) {
  // Wrapping from the back makes the first entry outermost; for [A, B] the result is
  // A(B(handler)), so A runs first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

Context NewServerContext(const Context& ctx, Transport transport) {
  return contextx::WithValue(ctx, &kTransportKey, std::move(transport));
}

const Transport* FromServerContext(const Context& ctx) {
  return contextx::ValueAs<Transport>(ctx, &kTransportKey);
}

SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Context& ctx) {
    const Transport* tr = FromServerContext(ctx);
    if (tr == nullptr) return false;
    for (const auto& p : prefixes) {
      // A prefix test: "/driver." matches "/driver.DriverService/HealthCheck". An empty prefix
      // matches every operation.
      if (tr->Operation.compare(0, p.size(), p) == 0) return true;
    }
    return false;
  };
}

bool SkipHandler(const Context& ctx, const std::vector<SkipperFunc>& skippers) {
  for (const auto& s : skippers) {
    // Empty std::function entries are passed over instead of being called.
    if (s && s(ctx)) return true;
  }
  return false;
}

Middleware TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string user_id,
                           std::vector<SkipperFunc> skippers) {
  return [auther = std::move(auther), user_id = std::move(user_id),
          skippers = std::move(skippers)](UnaryHandler next) -> UnaryHandler {
    return [auther, user_id, skippers, next = std::move(next)](const Context& ctx,
                                                               const Message& req) -> Reply {
      // Skipping comes before the metadata is read, so skipped operations need no token at all.
      if (SkipHandler(ctx, skippers)) return next(ctx, req);

      const apiclient::metadata::MetaData md = apiclient::metadata::GetMetaData(ctx);
      if (md.Token.empty()) throw errors::PlainError(std::string(kErrNoToken));
      logger::WithContext(ctx).Debugf("gRPC调用, 项目id: %s", md.ProjectId);

      const auth::TokenUser user = auther->ParseUserID(ctx, md.Token);
      // An spm token gets no project comparison. A project token is issued for user_id, and next
      // sees a new incoming context holding just the project key and the new Authorization value.
      if (user.custom.TokenType == auth::TokenTypeSpm) {
        auto token = auther->GenerateToken(ctx, auth::Custom{std::string(auth::TokenTypeProject)},
                                           md.ProjectId, user_id);
        Context exchanged = apiclient::apicontext::GetGrpcInContext(
            ctx, {{std::string(apiclient::metadata::kProjectKey), md.ProjectId},
                  {"Authorization", token->GetAccessToken()}});
        return next(exchanged, req);
      }
      if (user.custom.TokenType == auth::TokenTypeProject) {
        if (md.ProjectId.empty()) throw errors::PlainError(std::string(kErrNoProject));
        // A project token must carry the same project as the caller's metadata.
        if (md.ProjectId != user.projectID) {
          throw errors::PlainError(std::string(kErrProjectMismatch));
        }
        return next(ctx, req);
      }
      throw errors::PlainError(std::string(kErrUnknownTokenType));
    };
  };
}

Middleware Recovery() {
  return [](UnaryHandler next) -> UnaryHandler {
    return [next = std::move(next)](const Context& ctx, const Message& req) -> Reply {
      try {
        return next(ctx, req);
      } catch (...) {
        std::exception_ptr err = std::current_exception();
        // Rethrowing keeps every non-panic error unchanged for the outer layers.
        if (!httpserver::IsPanic(err)) throw;
        const Transport* tr = FromServerContext(ctx);
        logger::WithContext(ctx)
            .WithField("stack", httpserver::PanicStack(err))
            .Errorf("[panic]: %v, operation: %s", errors::Text(err), tr ? tr->Operation : "");
        throw StatusError(StatusWithReason(grpc::StatusCode::INTERNAL, "unknown request error", "UNKNOWN"));
      }
    };
  };
}

}  // namespace kit::grpcserver

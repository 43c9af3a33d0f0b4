// The token check with the exchange of platform tokens.
#include "kit/contextx/values.h"
#include "kit/errors/format.h"
#include "kit/ginx/ginx.h"
#include "kit/middleware/middleware.h"

namespace kit::middleware {

HandlerFunc TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string user_id,
                            std::vector<SkipperFunc> skippers) {
  // A missing service fails at build time instead of on every request.
  if (!auther) throw std::invalid_argument("TokenMiddleware: no token service");
  return [auther = std::move(auther), user_id = std::move(user_id),
          skippers = std::move(skippers)](Context& c) {
    // A skipped request gets no token check and no token, project or user in its context.
    if (SkipHandler(c, skippers)) return c.Next();
    std::string project = ginx::GetProjectID(c);
    std::string token = ginx::GetToken(c);
    if (token.empty()) {
      // Only the documentation page is served without a token.
      if (c.Route().Public) return c.Next();
      return ginx::ResError(c, errors::ErrNotToken);
    }
    auth::TokenUser user;
    try {
      // Any exception while parsing is turned into the error answer, and the chain stops there
      // without Next.
      user = auther->ParseUserID(c.Ctx(), token);
    } catch (...) {
      return ginx::ResError(c, std::current_exception());
    }
    // A platform token is exchanged for a project token of this request's project and the
    // configured user; the Authorization header is rewritten as "<type> <token>" so later handlers
    // read the new token, not the original.
    if (user.custom.TokenType == auth::TokenTypeSpm) {
      std::shared_ptr<auth::TokenInfo> info;
      try {
        info = auther->GenerateToken(c.Ctx(), auth::Custom{std::string(auth::TokenTypeProject)},
                                     project, user_id);
      } catch (...) {
        return ginx::ResError(c, std::current_exception());
      }
      c.SetRequestHeader(ginx::kAuthorizationHeader,
                         errors::detail::Format("%s %s", info->GetTokenType(), info->GetAccessToken()));
      token = info->GetAccessToken();
      user.projectID = project;
      user.userID = user_id;
    } else if (user.custom.TokenType == auth::TokenTypeProject && user.projectID != project) {
      // A project token opens its own project only.
      return ginx::ResError(c, errors::ErrNoPerm);
    }
    contextx::Context ctx = contextx::WithToken(c.Ctx(), std::move(token));
    ctx = contextx::WithProject(ctx, project);
    // The token and project are always stored; the user id only when non-empty.
    if (!user.userID.empty()) ctx = contextx::WithUserID(ctx, user.userID);
    c.SetCtx(std::move(ctx));
    c.Next();
  };
}

}  // namespace kit::middleware

// The token service as the rest of the system sees it: `Auther` issues, checks and revokes
// access tokens. The implementation is jwtauth::JWTAuth, built by auther::NewAuth.
//
// Every failure is thrown as an errors::ResponseError (status 401, codes 100010001..100010004);
// see jwtauth.h. No token text and no key is ever written to a log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/contextx/context.h"
#include "kit/errors/errors.h"

namespace kit::auth {

using TokenType = std::string;

// The token types in use: an "spm" (platform) token is exchanged by the middlewares for a
// "project" token, which is bound to the project of its claims.
inline constexpr std::string_view TokenTypeSpm = "spm";
inline constexpr std::string_view TokenTypeProject = "project";

// The custom claim of every token (JSON {"tokenType": ...}).
struct Custom {
  ::kit::auth::TokenType TokenType;
  bool operator==(const Custom&) const = default;
};

// The shared error of the token checks: 401, 100010002, "无效令牌或者签名方法". Distinct from
// errors::ErrInvalidToken (401, 401). Compare with errors::Is().
const errors::ResponseError& ErrInvalidToken();

// An issued token.
class TokenInfo {
 public:
  virtual ~TokenInfo() = default;
  // {"access_token":..,"token_type":..,"expires_at":..}
  virtual std::string EncodeToJSON() const = 0;
  virtual const std::string& GetAccessToken() const = 0;
  virtual int64_t GetExpiresAt() const = 0;  // Unix seconds
  virtual const std::string& GetTokenType() const = 0;  // "Bearer"
};

// What a valid token says.
struct TokenUser {
  Custom custom;
  std::string projectID;
  std::string userID;
};

class Auther {
 public:
  virtual ~Auther() = default;
  // Revokes the token until it expires. An invalid or expired token cannot be revoked.
  virtual void DestroyToken(const contextx::Context& ctx, const std::string& token) = 0;
  virtual std::shared_ptr<TokenInfo> GenerateToken(const contextx::Context& ctx, const Custom& custom,
                                                   const std::string& projectID,
                                                   const std::string& userID) = 0;
  // The custom claim, project id and user id of a valid, unrevoked token.
  virtual TokenUser ParseUserID(const contextx::Context& ctx, const std::string& token) = 0;
};

}  // namespace kit::auth

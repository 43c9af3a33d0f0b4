// JWTAuth: the token service over HMAC-signed JSON Web Tokens, with an optional store of revoked
// tokens.
//
// Errors (all errors::ResponseError, status 401):
//   100010001  a token that fails to parse or verify; the message is the token library's text,
//              e.g. "token contains an invalid number of segments", "signature is invalid",
//              "token is expired by 1m5s", or "无效令牌或者签名方法" for a non-HMAC method
//   100010002  an empty or revoked token (auth::ErrInvalidToken())
//   100010003  the store failed while checking: "store错误,<store error>"
//   100010004  signing failed: the failure's text
// DestroyToken passes a store failure on unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/auth/auth.h"
#include "kit/auth/fifo_map.h"
#include "kit/auth/jws.h"

namespace kit::auth::jwtauth {

using SigningMethod = jws::Alg;

// The registered claims (empty or 0 ones are left out of the JSON), then projectId and custom.
struct CustomClaims {
  std::string Audience;   // "aud"
  int64_t ExpiresAt = 0;  // "exp", Unix seconds
  std::string Id;         // "jti"
  int64_t IssuedAt = 0;   // "iat"
  std::string Issuer;     // "iss"
  int64_t NotBefore = 0;  // "nbf"
  std::string Subject;    // "sub": the user id
  std::string ProjectID;  // "projectId", always written
  ::kit::auth::Custom Custom;  // "custom", always written

  // Go's encoding of the record: {"exp":..,"iat":..,"nbf":..,"sub":..,"projectId":..,"custom":{..}}
  std::string ToJSON() const;
};

// A token as the key function sees it: its header's method name.
struct Token {
  std::string alg;
  const CustomClaims* claims = nullptr;
};

// Gives the key for a token, or throws to refuse it (the exception's text becomes the message).
using Keyfunc = std::function<std::string(const Token&)>;

struct options {
  SigningMethod signingMethod = SigningMethod::HS512;
  std::string signingKey;  // no built-in value: a deployment setting
  Keyfunc keyfunc;         // none: HMAC methods get signingKey, others are refused
  int64_t expired = 7200;  // seconds
  std::string tokenType = "Bearer";
};

using Option = std::function<void(options&)>;
Option SetSigningMethod(SigningMethod method);
Option SetSigningKey(std::string key);
Option SetKeyfunc(Keyfunc keyfunc);
Option SetExpired(int64_t seconds);

// The key function NewAuth uses: the key for any HMAC method, auth::ErrInvalidToken() otherwise.
Keyfunc HmacKeyfunc(std::string key);

// The store of revoked tokens.
class Storer {
 public:
  virtual ~Storer() = default;
  // True when the token is revoked. Throws the store's error.
  virtual bool Check(const contextx::Context& ctx, const std::string& token) = 0;
  // Records the token as revoked for lifetime (0: for good). Throws the store's error.
  virtual void Set(const contextx::Context& ctx, const std::string& token,
                   std::chrono::seconds lifetime) = 0;
};

// The issued token record.
class tokenInfo final : public TokenInfo {
 public:
  tokenInfo(std::string accessToken, std::string tokenType, int64_t expiresAt)
      : AccessToken(std::move(accessToken)), TokenType(std::move(tokenType)), ExpiresAt(expiresAt) {}
  std::string EncodeToJSON() const override;
  const std::string& GetAccessToken() const override { return AccessToken; }
  int64_t GetExpiresAt() const override { return ExpiresAt; }
  const std::string& GetTokenType() const override { return TokenType; }

  std::string AccessToken;  // "access_token"
  std::string TokenType;    // "token_type"
  int64_t ExpiresAt;        // "expires_at"
};

class JWTAuth final : public Auther {
 public:
  // Throws std::invalid_argument for an empty signing key.
  JWTAuth(std::shared_ptr<Storer> store, options opts);

  void DestroyToken(const contextx::Context& ctx, const std::string& token) override;
  std::shared_ptr<TokenInfo> GenerateToken(const contextx::Context& ctx, const Custom& custom,
                                           const std::string& projectID, const std::string& userID) override;
  TokenUser ParseUserID(const contextx::Context& ctx, const std::string& token) override;

  // Parses and verifies a token (no store look-up). Each part must be the canonical unpadded
  // base64url of what it decodes to, so a valid token has one text. Throws the 100010001 error.
  CustomClaims Parse(const std::string& token) const;

  const options& Options() const { return opts_; }

  // How many tokens with a verified signature are remembered with their claims, so that a token
  // seen before skips the decoding and the HMAC (its time claims are checked on every call).
  static constexpr size_t kVerifiedCapacity = 10000;

 private:
  struct Verified {
    std::string alg;
    CustomClaims claims;
    std::shared_ptr<const std::string> key;  // the key the signature was verified with
  };
  // The failure of the time claims now, "" when they hold.
  static std::string TimeFailure(const CustomClaims& claims);
  std::optional<CustomClaims> ParseVerified(const std::string& token) const;

  options opts_;
  std::shared_ptr<Storer> store_;

  mutable detail::ShardedFifoMap<Verified> verified_{kVerifiedCapacity};
  mutable std::mutex key_mu_;
  mutable std::shared_ptr<const std::string> last_key_;  // shared by the entries verified with it
};

// The default options with each option applied in order. Throws std::invalid_argument when no
// signing key results.
std::shared_ptr<JWTAuth> New(std::shared_ptr<Storer> store, const std::vector<Option>& opts = {});

}  // namespace kit::auth::jwtauth

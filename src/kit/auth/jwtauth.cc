#include "kit/auth/jwtauth.h"

#include <chrono>
#include <limits>
#include <stdexcept>

#include "kit/json/reader.h"
#include "kit/json/writer.h"

namespace kit::auth {

const errors::ResponseError& ErrInvalidToken() {
  static const errors::ResponseError err = errors::NewResponse(401, 100010002, std::nullopt, "无效令牌或者签名方法");
  return err;
}

}  // namespace kit::auth

namespace kit::auth::jwtauth {

namespace {

constexpr int64_t kCodeParse = 100010001;
constexpr int64_t kCodeStore = 100010003;
constexpr int64_t kCodeSign = 100010004;

[[noreturn]] void Invalid(const std::string& text) {
  throw errors::NewResponse(401, kCodeParse, std::nullopt, "%s", text);
}

// The precise real-time clock: std::time reads a coarse clock that may still show the previous
// second, so a token minted elsewhere with nbf = now would be refused for a moment.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// a - b and a + b, held at the ends of int64 instead of overflowing (claims come from outside).
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Go's text of a whole-second duration: 5s, 1m5s, 1h2m3s.
// A duration beyond Go's range is shown as Go's longest one.
std::string GoDuration(int64_t s) {
  constexpr int64_t kMaxGoSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (s > kMaxGoSeconds) return "2562047h47m16.854775807s";
  const int64_t h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

const char* GoKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

std::string TypeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  std::string kind = GoKind(v);
  if (v.is_number()) kind += " " + json::Marshal(v);
  return "json: cannot unmarshal " + kind + " into Go struct field CustomClaims." + std::string(field) +
         " of type " + std::string(type);
}

// Decodes the claims as the token library does (keys matched without regard to case, null
// leaves the zero value, unknown keys dropped); the first type error is reported.
CustomClaims DecodeClaims(const nlohmann::json& v) {
  CustomClaims c;
  if (v.is_null()) return c;
  if (!v.is_object()) {
    throw std::runtime_error(std::string("json: cannot unmarshal ") + GoKind(v) +
                             " into Go value of type jwtauth.CustomClaims");
  }
  std::string first;
  auto note = [&](std::string e) {
    if (first.empty()) first = std::move(e);
  };
  auto int_field = [&](const nlohmann::json& x, std::string_view name, int64_t& dst) {
    if (x.is_number_integer() && !(x.is_number_unsigned() && x.get<uint64_t>() > INT64_MAX)) {
      dst = x.get<int64_t>();
    } else {
      note(TypeError(x, name, "int64"));
    }
  };
  auto str_field = [&](const nlohmann::json& x, std::string_view name, std::string& dst) {
    if (x.is_string()) {
      dst = x.get<std::string>();
    } else {
      note(TypeError(x, name, "string"));
    }
  };
  for (const auto& [key, x] : v.items()) {
    if (x.is_null()) continue;
    if (EqualFold(key, "aud")) {
      str_field(x, "aud", c.Audience);
    } else if (EqualFold(key, "exp")) {
      int_field(x, "exp", c.ExpiresAt);
    } else if (EqualFold(key, "jti")) {
      str_field(x, "jti", c.Id);
    } else if (EqualFold(key, "iat")) {
      int_field(x, "iat", c.IssuedAt);
    } else if (EqualFold(key, "iss")) {
      str_field(x, "iss", c.Issuer);
    } else if (EqualFold(key, "nbf")) {
      int_field(x, "nbf", c.NotBefore);
    } else if (EqualFold(key, "sub")) {
      str_field(x, "sub", c.Subject);
    } else if (EqualFold(key, "projectId")) {
      str_field(x, "projectId", c.ProjectID);
    } else if (EqualFold(key, "custom")) {
      if (!x.is_object()) {
        note(TypeError(x, "custom", "auth.Custom"));
        continue;
      }
      for (const auto& [k2, y] : x.items()) {
        if (y.is_null() || !EqualFold(k2, "tokenType")) continue;
        if (y.is_string()) {
          c.Custom.TokenType = y.get<std::string>();
        } else {
          note(TypeError(y, "custom.tokenType", "auth.TokenType"));
        }
      }
    }
  }
  if (!first.empty()) throw std::runtime_error(first);
  return c;
}

// A token's header and claims nest two levels; anything much deeper is refused before it can
// cost stack, since they are read before the signature is checked.
constexpr int kMaxTokenDepth = 32;

nlohmann::json ParseJSON(const std::string& text) {
  json::ParseOptions o;
  o.keep_integers = true;
  o.max_depth = kMaxTokenDepth;
  return json::Parse(text, o);
}

}  // namespace

std::string CustomClaims::ToJSON() const {
  std::string out = "{";
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
  };
  if (!Audience.empty()) key("aud"), json::AppendString(out, Audience);
  if (ExpiresAt != 0) key("exp"), out += std::to_string(ExpiresAt);
  if (!Id.empty()) key("jti"), json::AppendString(out, Id);
  if (IssuedAt != 0) key("iat"), out += std::to_string(IssuedAt);
  if (!Issuer.empty()) key("iss"), json::AppendString(out, Issuer);
  if (NotBefore != 0) key("nbf"), out += std::to_string(NotBefore);
  if (!Subject.empty()) key("sub"), json::AppendString(out, Subject);
  key("projectId");
  json::AppendString(out, ProjectID);
  key("custom");
  out += "{\"tokenType\":";
  json::AppendString(out, Custom.TokenType);
  out += "}}";
  return out;
}

std::string tokenInfo::EncodeToJSON() const {
  std::string out = "{\"access_token\":";
  json::AppendString(out, AccessToken);
  out += ",\"token_type\":";
  json::AppendString(out, TokenType);
  out += ",\"expires_at\":" + std::to_string(ExpiresAt) + "}";
  return out;
}

Option SetSigningMethod(SigningMethod method) {
  return [method](options& o) { o.signingMethod = method; };
}
Option SetSigningKey(std::string key) {
  return [key = std::move(key)](options& o) { o.signingKey = key; };
}
Option SetKeyfunc(Keyfunc keyfunc) {
  return [keyfunc = std::move(keyfunc)](options& o) { o.keyfunc = keyfunc; };
}
Option SetExpired(int64_t seconds) {
  return [seconds](options& o) { o.expired = seconds; };
}

Keyfunc HmacKeyfunc(std::string key) {
  return [key = std::move(key)](const Token& t) -> std::string {
    if (!jws::HmacAlg(t.alg)) throw ErrInvalidToken();
    return key;
  };
}

JWTAuth::JWTAuth(std::shared_ptr<Storer> store, options opts) : opts_(std::move(opts)), store_(std::move(store)) {
  if (opts_.signingKey.empty()) {
    throw std::invalid_argument("jwtauth: the token signing key is empty (set JWTAuth.SigningKey)");
  }
  if (!opts_.keyfunc) opts_.keyfunc = HmacKeyfunc(opts_.signingKey);
}

std::shared_ptr<JWTAuth> New(std::shared_ptr<Storer> store, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);
  return std::make_shared<JWTAuth>(std::move(store), std::move(o));
}

CustomClaims JWTAuth::Parse(const std::string& token) const {
  // Only the canonical text can be valid (the full check below refuses every other spelling), so
  // only it is looked up: a respelling can neither match an entry nor churn the cache.
  if (jws::Canonical(token)) {
    if (auto claims = ParseVerified(token)) return std::move(*claims);
  }
  const auto parts = jws::Split(token);
  if (parts.size() != 3) Invalid("token contains an invalid number of segments");

  nlohmann::json header;
  try {
    header = ParseJSON(jws::DecodeSegment(parts[0]));
  } catch (const jws::SegmentError& e) {
    std::string lower = token.substr(0, 7);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "bearer ") Invalid("tokenstring should not contain 'bearer '");
    Invalid(e.what());
  } catch (const std::exception& e) {
    Invalid(e.what());
  }
  if (!header.is_null() && !header.is_object()) {
    Invalid(std::string("json: cannot unmarshal ") + GoKind(header) + " into Go value of type map[string]interface {}");
  }

  CustomClaims claims;
  try {
    claims = DecodeClaims(ParseJSON(jws::DecodeSegment(parts[1])));
  } catch (const std::exception& e) {
    Invalid(e.what());
  }

  const auto alg_it = header.is_object() ? header.find("alg") : header.end();
  if (!header.is_object() || alg_it == header.end() || !alg_it->is_string()) {
    Invalid("signing method (alg) is unspecified.");
  }
  Token t{alg_it->get<std::string>(), &claims};
  if (!jws::KnownAlg(t.alg)) Invalid("signing method (alg) is unavailable.");

  std::string key;
  try {
    key = opts_.keyfunc(t);
  } catch (const errors::ResponseError& e) {
    Invalid(e.Error());
  } catch (const std::exception& e) {
    Invalid(e.what());
  }

  // Claims first, then the signature, whose failure wins.
  std::string failure = TimeFailure(claims);

  const auto alg = jws::HmacAlg(t.alg);
  const std::string_view signing_input(token.data(), parts[0].size() + 1 + parts[1].size());
  if (!alg) {
    // A key function that lets another method through: an HMAC key fits none of them.
    failure = t.alg == "none" ? "'none' signature type is not allowed" : "key is of invalid type";
  } else {
    try {
      if (!jws::Verify(*alg, key, signing_input, parts[2])) failure = "signature is invalid";
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) Invalid(failure);
  std::shared_ptr<const std::string> verified_with;
  {
    std::lock_guard lock(key_mu_);
    if (!last_key_ || *last_key_ != key) last_key_ = std::make_shared<const std::string>(key);
    verified_with = last_key_;
  }
  verified_.With(token, [&](auto& m) { m.Put(token) = Verified{t.alg, claims, std::move(verified_with)}; });
  return claims;
}

std::string JWTAuth::TimeFailure(const CustomClaims& claims) {
  // Not-yet-valid wins over issued-in-the-future, which wins over expired. The exp second itself
  // counts as expired: a revocation kept exp - now seconds then outlives the token's acceptance.
  const int64_t now = NowUnix();
  if (claims.NotBefore != 0 && now < claims.NotBefore) return "token is not valid yet";
  if (claims.IssuedAt != 0 && now < claims.IssuedAt) return "Token used before issued";
  if (claims.ExpiresAt != 0 && now >= claims.ExpiresAt) return "token is expired by " + GoDuration(SaturatingSub(now, claims.ExpiresAt));
  return {};
}

std::optional<CustomClaims> JWTAuth::ParseVerified(const std::string& token) const {
  auto v = verified_.With(token, [&](auto& m) -> std::optional<Verified> {
    if (const auto* found = m.Find(token)) return *found;
    return std::nullopt;
  });
  if (!v) return std::nullopt;
  // The key function still decides, and a key other than the one the signature was verified
  // with sends the token through the whole check again.
  std::string key;
  try {
    key = opts_.keyfunc(Token{v->alg, &v->claims});
  } catch (const errors::ResponseError& e) {
    Invalid(e.Error());
  } catch (const std::exception& e) {
    Invalid(e.what());
  }
  if (!v->key || key != *v->key) return std::nullopt;
  if (auto failure = TimeFailure(v->claims); !failure.empty()) Invalid(failure);
  return std::move(v->claims);
}

std::shared_ptr<TokenInfo> JWTAuth::GenerateToken(const contextx::Context&, const Custom& custom,
                                                  const std::string& projectID, const std::string& userID) {
  const int64_t now = NowUnix();
  CustomClaims claims;
  claims.ExpiresAt = SaturatingAdd(now, opts_.expired);
  claims.IssuedAt = now;
  claims.NotBefore = now;
  claims.Subject = userID;
  claims.ProjectID = projectID;
  claims.Custom = custom;
  std::string token;
  try {
    token = jws::Sign(opts_.signingMethod, opts_.signingKey, claims.ToJSON());
  } catch (const std::exception& e) {
    throw errors::NewResponse(401, kCodeSign, std::nullopt, "%s", std::string(e.what()));
  }
  return std::make_shared<tokenInfo>(std::move(token), opts_.tokenType, claims.ExpiresAt);
}

TokenUser JWTAuth::ParseUserID(const contextx::Context& ctx, const std::string& token) {
  if (token.empty()) throw ErrInvalidToken();
  CustomClaims claims = Parse(token);
  if (store_) {
    bool revoked = false;
    try {
      revoked = store_->Check(ctx, token);
    } catch (const std::exception& e) {
      throw errors::NewResponse(401, kCodeStore, std::nullopt, "store错误,%s", std::string(e.what()));
    }
    if (revoked) throw ErrInvalidToken();
  }
  return TokenUser{std::move(claims.Custom), std::move(claims.ProjectID), std::move(claims.Subject)};
}

void JWTAuth::DestroyToken(const contextx::Context& ctx, const std::string& token) {
  const CustomClaims claims = Parse(token);
  if (!store_) return;
  // The entry lives one second past exp - now, a margin over the token's last accepted second; a
  // token without exp never expires and is revoked for good (lifetime 0).
  std::chrono::seconds lifetime{0};
  if (claims.ExpiresAt != 0) lifetime = std::chrono::seconds(SaturatingAdd(SaturatingSub(claims.ExpiresAt, NowUnix()), 1));
  if (lifetime < std::chrono::seconds(1) && claims.ExpiresAt != 0) lifetime = std::chrono::seconds(1);
  store_->Set(ctx, token, lifetime);
}

}  // namespace kit::auth::jwtauth

/*
 * Implements compact JWS tokens with HMAC signatures, using the ids helpers for base64url. Sign
 * encodes the header and claims and MACs their dotted text; Verify recomputes that MAC over the
 * signing input and compares the encoded texts in constant time. Canonical screens a whole token's
 * spelling without decoding it, and Split cuts a token at every dot.
 */
#include "kit/auth/jws.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "kit/json/writer.h"
#include "kit/util/ids/encoding.h"

namespace kit::auth::jws {

namespace {

// Maps each method to its OpenSSL digest; the return after the switch only serves a value outside
// the three enumerators.
const EVP_MD* Md(Alg alg) {
  switch (alg) {
    case Alg::HS256:
      return EVP_sha256();
    case Alg::HS384:
      return EVP_sha384();
    case Alg::HS512:
      return EVP_sha512();
  }
  return EVP_sha512();
}

}  // namespace

std::string_view AlgName(Alg alg) {
  switch (alg) {
    case Alg::HS256:
      return "HS256";
    case Alg::HS384:
      return "HS384";
    case Alg::HS512:
      return "HS512";
  }
  return "HS512";
}

std::optional<Alg> HmacAlg(std::string_view name) {
  if (name == "HS256") return Alg::HS256;
  if (name == "HS384") return Alg::HS384;
  if (name == "HS512") return Alg::HS512;
  return std::nullopt;
}

// Wider than HmacAlg, so a caller can tell a name the token format knows but this code cannot
// verify from an unknown one.
bool KnownAlg(std::string_view name) {
  static constexpr std::string_view kKnown[] = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                "RS512", "PS256", "PS384", "PS512", "ES256",
                                                "ES384", "ES512", "none"};
  for (auto k : kKnown) {
    if (k == name) return true;
  }
  return false;
}

std::string EncodeSegment(std::string_view data) { return ids::Base64RawURLEncode(data); }

// Only std::invalid_argument from the decoder becomes SegmentError, keeping its text; other
// exceptions pass through unchanged.
std::string DecodeSegment(std::string_view seg) {
  try {
    return ids::Base64RawURLDecodeCanonical(seg);
  } catch (const std::invalid_argument& e) {
    throw SegmentError(e.what());
  }
}

std::string Hmac(Alg alg, std::string_view key, std::string_view data) {
  static const unsigned char kEmpty = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may carry a null pointer, so the address of a static byte is passed instead,
  // while the passed length stays 0.
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* d = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  if (HMAC(Md(alg), k, static_cast<int>(key.size()), d, data.size(), md, &len) == nullptr) {
    throw std::runtime_error("HMAC of the token failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sign(Alg alg, std::string_view key, std::string_view claims_json) {
  std::string header = "{\"alg\":";
  json::AppendString(header, AlgName(alg));
  header += ",\"typ\":\"JWT\"}";
  std::string token = EncodeSegment(header);
  token += '.';
  token += EncodeSegment(claims_json);
  // The MAC covers the encoded text "header.claims", which is exactly what Verify is later given
  // as signing_input.
  const std::string mac = Hmac(alg, key, token);
  token += '.';
  token += EncodeSegment(mac);
  return token;
}

bool Verify(Alg alg, std::string_view key, std::string_view signing_input, std::string_view signature) {
  (void)DecodeSegment(signature);  // another spelling is malformed, not merely wrong
  // The text itself is compared, so no other spelling of the same bytes can pass.
  const std::string want = EncodeSegment(Hmac(alg, key, signing_input));
  // The size test comes first because CRYPTO_memcmp reads want.size() bytes from both, and its
  // running time does not depend on where they differ.
  return signature.size() == want.size() && CRYPTO_memcmp(signature.data(), want.data(), want.size()) == 0;
}

// Gives one part per dot plus one: "a.b.c" gives three parts, "" gives one empty part and "a..b"
// an empty middle one; the views point into token.
std::vector<std::string_view> Split(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      return parts;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
}

// Parts 0 and 1 must end at a dot and part 2 must not: "a.b" fails on part 1 and "a.b.c.d" fails
// on part 2.
bool Canonical(std::string_view token) {
  size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const auto dot = token.find('.', start);
    if ((dot == std::string_view::npos) != (part == 2)) return false;
    const auto seg = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ids::Base64RawURLNonCanonicalAt(seg)) return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace kit::auth::jws

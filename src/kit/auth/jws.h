// The compact JSON Web Signature form of our tokens, HMAC only: base64url segments, signing and
// a constant-time signature check. Error texts follow the token library our peers use, since
// they reach clients as messages.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kit::auth::jws {

enum class Alg { HS256, HS384, HS512 };

std::string_view AlgName(Alg alg);
// The HMAC method of that name ("HS256", "HS384", "HS512"), none for any other.
std::optional<Alg> HmacAlg(std::string_view name);
// Whether the name is a signing method the token format knows (HMAC, RSA, RSA-PSS, ECDSA, none).
bool KnownAlg(std::string_view name);

// base64url without padding.
std::string EncodeSegment(std::string_view data);

// A segment that is not valid base64url ("illegal base64 data at input byte N").
class SegmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Canonical unpadded base64url only: a segment has the one spelling EncodeSegment gives what it
// decodes to (no line breaks, padding or stray bits), so that a token's text names one token.
std::string DecodeSegment(std::string_view seg);

// HMAC of data with key. Throws std::runtime_error when the digest fails.
std::string Hmac(Alg alg, std::string_view key, std::string_view data);

// header.claims.signature with the header {"alg":..,"typ":"JWT"}; claims is the claims JSON.
std::string Sign(Alg alg, std::string_view key, std::string_view claims_json);

// Constant-time check of a signature segment against the encoded HMAC over signing_input.
// Throws SegmentError for a segment that is not canonical base64url; false for a wrong one.
bool Verify(Alg alg, std::string_view key, std::string_view signing_input, std::string_view signature);

std::vector<std::string_view> Split(std::string_view token);

// Three segments, each canonical unpadded base64url: the only texts that can be a valid token.
// Cheap (no decoding), for refusing other spellings before any look-up.
bool Canonical(std::string_view token);

}  // namespace kit::auth::jws

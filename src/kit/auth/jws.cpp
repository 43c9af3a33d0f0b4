/*
 * Implements the jws interface with its own unpadded base64url codec, built on a 64-letter
 * alphabet and a reverse table made at compile time. Sign encodes the header and claims, MACs
 * their dotted text and appends the encoded MAC. Verify decodes the given signature and compares
 * raw bytes against a fresh HMAC in constant time. A decoding error is a SegmentError that names
 * the offending byte's index.
 */
#include "kit/auth/jws.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "kit/json/writer.h"

namespace kit::auth::jws {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte outside the alphabet maps to -1, which DecodeSegment treats as illegal; each letter
// maps to its index, 0 to 63.
constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  r.fill(-1);
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kReverse = MakeReverse();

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

[[noreturn]] void Illegal(size_t at) {
  // The index counts positions in the segment, skipped line breaks included.
  throw SegmentError("illegal base64 data at input byte " + std::to_string(at));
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

bool KnownAlg(std::string_view name) {
  static constexpr std::string_view kKnown[] = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                "RS512", "PS256", "PS384", "PS512", "ES256",
                                                "ES384", "ES512", "none"};
  for (auto k : kKnown) {
    if (k == name) return true;
  }
  return false;
}

std::string EncodeSegment(std::string_view data) {
  std::string out;
  // Reserves the padded length as an upper bound: 4 bytes reserve 8 characters, though only 6 are
  // written.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of 3 bytes forms a 24-bit value that is cut into four 6-bit alphabet indexes,
  // high bits first.
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A remainder of 1 byte gives 2 letters and a remainder of 2 bytes gives 3 letters, with no "="
  // appended.
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string DecodeSegment(std::string_view seg) {
  // Unpadded base64url, as the token library reads it: "=" is not part of the alphabet; line
  // breaks are skipped as the standard decoder does.
  std::string out;
  out.reserve(seg.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int have = 0;  // sextets in the current quantum
  // Index of the last alphabet character, which is reported when a single sextet is left over.
  size_t last = 0;
  for (size_t i = 0; i < seg.size(); ++i) {
    const char c = seg[i];
    if (c == '\r' || c == '\n') continue;
    const int8_t v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) Illegal(i);
    last = i;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // Four sextets make 24 bits, which are emitted as three bytes before the accumulator restarts.
    if (++have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xff));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      have = 0;
    }
  }
  // One sextet holds only 6 bits, too few for a byte: "AAAAB" fails at index 4.
  if (have == 1) Illegal(last);
  // Two sextets hold 12 bits, so the top 8 form one byte and the low 4 are dropped; three sextets
  // hold 18 bits, giving two bytes with the low 2 dropped.
  if (have == 2) out.push_back(static_cast<char>((acc >> 4) & 0xff));
  if (have == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xff));
    out.push_back(static_cast<char>((acc >> 2) & 0xff));
  }
  return out;
}

std::string Hmac(Alg alg, std::string_view key, std::string_view data) {
  static const unsigned char kEmpty = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* d = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  // The key length is passed as an int, as this HMAC call takes it.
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
  // The MAC covers the encoded "header.claims" text, which Verify is later given as signing_input.
  const std::string mac = Hmac(alg, key, token);
  token += '.';
  token += EncodeSegment(mac);
  return token;
}

bool Verify(Alg alg, std::string_view key, std::string_view signing_input, std::string_view signature) {
  // A malformed segment throws SegmentError here; a well-formed but wrong one reaches the
  // comparison and yields false.
  const std::string given = DecodeSegment(signature);
  const std::string want = Hmac(alg, key, signing_input);
  // The size test guards CRYPTO_memcmp, which reads want.size() bytes from both buffers.
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

// Gives one part per dot plus one, so "a.b.c" gives three and "" gives one empty part; the views
// point into token.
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

}  // namespace kit::auth::jws

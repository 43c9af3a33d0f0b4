/*
 * Converts bytes to and from Base64 (standard or URL-safe alphabet, padded or raw) and lowercase
 * hex. Encode packs each three input bytes into a 24-bit value and emits four 6-bit alphabet
 * indices. Decode maps each character through a 256-entry table built once per alphabet, collects
 * four 6-bit values per quantum and flushes them as bytes. Decoding skips CR and LF and throws
 * std::invalid_argument naming the offending input byte. Canonical raw-URL decoding also rejects
 * unused trailing bits that are not zero.
 */
#include "kit/util/ids/encoding.h"

#include <array>
#include <stdexcept>

namespace kit::ids {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Padded size, e.g. 5 bytes gives (5+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0, n = data.size();
  for (; i + 3 <= n; i += 3) {
    // Bytes 0x01 0x02 0x03 give v = 0x010203, split into indices 0, 16, 8, 3.
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = n - i;
  if (rest > 0) {
    // Missing tail bytes count as zero. One byte needs two characters (12 bits for 8) and two
    // bytes need three.
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::array<int8_t, 256> Table(const char* alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  // Characters outside the alphabet keep -1, which Decode treats as illegal.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

[[noreturn]] void Illegal(size_t at) {
  throw std::invalid_argument("illegal base64 data at input byte " + std::to_string(at));
}

std::string Decode(std::string_view text, const std::array<int8_t, 256>& table, bool pad) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t quantum[4];
  int j = 0;
  size_t i = 0;
  size_t quantum_start = 0;  // where an incomplete quantum began (Go reports that byte)
  auto flush = [&](int count) {
    // A count of 2, 3 or 4 yields 1, 2 or 3 bytes. Unfilled slots are read as zero, and leftover
    // low bits are dropped without a check.
    uint32_t v = (quantum[0] << 18) | (quantum[1] << 12) | ((count > 2 ? quantum[2] : 0) << 6) |
                 (count > 3 ? quantum[3] : 0);
    out += static_cast<char>(v >> 16);
    if (count > 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (count > 3) out += static_cast<char>(v & 0xFF);
  };
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') continue;
    if (c == '=' && pad) {
      // A '=' is legal only after at least two characters of a quantum. With two, a second '='
      // must follow, possibly after line breaks; with three, one is enough. Only CR or LF may come
      // after the padding.
      if (j < 2) Illegal(i);
      size_t k = i + 1;
      if (j == 2) {
        while (k < text.size() && (text[k] == '\n' || text[k] == '\r')) ++k;
        if (k >= text.size() || text[k] != '=') Illegal(k >= text.size() ? text.size() : k);
        ++k;
      }
      while (k < text.size() && (text[k] == '\n' || text[k] == '\r')) ++k;
      if (k < text.size()) Illegal(k);
      flush(j);
      return out;
    }
    int8_t v = table[c];
    if (v < 0) Illegal(i);
    if (j == 0) quantum_start = i;
    quantum[j++] = static_cast<uint32_t>(v);
    if (j == 4) {
      flush(4);
      j = 0;
    }
  }
  if (j == 0) return out;
  // Padded input must end on a full quantum. In raw input a lone final character carries only 6
  // bits, which is less than a byte.
  if (pad || j == 1) Illegal(quantum_start);
  flush(j);
  return out;
}

const std::array<int8_t, 256> kStdTable = Table(kStd);
const std::array<int8_t, 256> kURLTable = Table(kURL);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, true); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }
std::string Base64StdDecode(std::string_view text) { return Decode(text, kStdTable, true); }
std::string Base64URLDecode(std::string_view text) { return Decode(text, kURLTable, true); }
std::string Base64RawURLDecode(std::string_view text) { return Decode(text, kURLTable, false); }

// Returns the first position that makes the text non-canonical: a character outside the URL
// alphabet, or the last character when the length leaves no whole byte or that character's unused
// bits are set. For example, length 6 (6 % 4 == 2) carries 12 bits, of which 8 form a byte, so the
// last character's low 4 bits must be zero.
std::optional<size_t> Base64RawURLNonCanonicalAt(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (kURLTable[static_cast<unsigned char>(text[i])] < 0) return i;
  }
  const size_t n = text.size();
  if (n == 0) return std::nullopt;
  const int last = kURLTable[static_cast<unsigned char>(text[n - 1])];
  switch (n % 4) {
    case 1:
      return n - 1;  // six bits: not even one byte
    case 2:
      if ((last & 0x0F) != 0) return n - 1;  // one byte: four bits left over
      break;
    case 3:
      if ((last & 0x03) != 0) return n - 1;  // two bytes: two bits left over
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string Base64RawURLDecodeCanonical(std::string_view text) {
  if (const auto at = Base64RawURLNonCanonicalAt(text)) Illegal(*at);
  return Decode(text, kURLTable, false);
}

std::string HexEncode(std::string_view data) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

std::string HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Only full pairs are decoded here. An odd trailing character is checked afterwards, so a bad
  // final digit is reported before the odd-length error.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      throw std::invalid_argument("invalid hex digit at input byte " + std::to_string(hi < 0 ? i : i + 1));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (text.size() % 2 != 0) {
    if (HexValue(text.back()) < 0)
      throw std::invalid_argument("invalid hex digit at input byte " + std::to_string(text.size() - 1));
    throw std::invalid_argument("odd length hex string");
  }
  return out;
}

}  // namespace kit::ids

// UTF-8 decoding with Go's rules (utf8.DecodeRune): an invalid or truncated sequence yields
// U+FFFD and consumes one byte, so each bad byte is replaced on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kit::json::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[0..n), n >= 1; size gets the bytes consumed.
inline char32_t DecodeRune(const unsigned char* s, size_t n, size_t& size) {
  unsigned char c = s[0];
  if (c < 0x80) {
    size = 1;
    return c;
  }
  size = 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  if (n < static_cast<size_t>(need) + 1) return kRuneError;
  if (s[1] < lo || s[1] > hi) return kRuneError;
  r = (r << 6) | (s[1] & 0x3F);
  for (int i = 2; i <= need; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return kRuneError;
    r = (r << 6) | (s[i] & 0x3F);
  }
  size = static_cast<size_t>(need) + 1;
  return r;
}

inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Whether s is valid UTF-8 throughout.
inline bool Valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t size;
    if (DecodeRune(p + i, s.size() - i, size) == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

// s with each invalid byte replaced by U+FFFD, as Go's strings.ToValidUTF8 does per byte.
inline std::string ToValid(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t size;
    char32_t r = DecodeRune(p + i, s.size() - i, size);
    if (r == kRuneError && size == 1)
      AppendRune(out, kRuneError);
    else
      out.append(s.substr(i, size));
    i += size;
  }
  return out;
}

}  // namespace kit::json::utf8

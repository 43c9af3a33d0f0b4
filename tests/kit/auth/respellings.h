// Other spellings of a token's text: each part with the other values of its last character's
// unused bits, line breaks, blanks, padding and characters outside the base64url alphabet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/auth/jws.h"

namespace kit::auth::testing {

struct Respelling {
  std::string token;
  std::string what;
  bool same_bytes = false;  // a lenient decoder reads it as the token's own bytes
  bool printable = true;    // no line break: can be carried in a header or gRPC metadata
};

inline std::vector<Respelling> Respellings(const std::string& token) {
  static constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<Respelling> out;
  const auto parts = jws::Split(token);
  for (size_t p = 0; p < parts.size(); ++p) {
    const std::string seg(parts[p]);
    auto with = [&](const std::string& other, const std::string& what, bool same_bytes, bool printable) {
      std::string t;
      for (size_t i = 0; i < parts.size(); ++i) t += (i ? "." : "") + (i == p ? other : std::string(parts[i]));
      out.push_back({t, "part " + std::to_string(p) + ": " + what, same_bytes, printable});
    };
    const int spare = seg.size() % 4 == 2 ? 0x0F : seg.size() % 4 == 3 ? 0x03 : 0;
    const int last = static_cast<int>(kURL.find(seg.back()));
    for (int bits = 0; bits <= spare; ++bits) {
      if (bits == (last & spare)) continue;
      with(seg.substr(0, seg.size() - 1) + kURL[(last & ~spare) | bits], "low bits " + std::to_string(bits), true, true);
    }
    const std::string head = seg.substr(0, 5), tail = seg.substr(5);
    with(seg + "\n", "LF after", true, false);
    with(seg + "\r\n", "CR LF after", true, false);
    with(head + "\r" + tail, "CR inside", true, false);
    with("\n" + seg, "LF before", true, false);
    with(seg + " ", "blank after", false, true);
    with(head + " " + tail, "blank inside", false, true);
    with(seg + (seg.size() % 4 == 2 ? "==" : "="), "padding", false, true);
    with(head + "+" + tail.substr(1), "'+' inside", false, true);
    with(seg + "/", "'/' after", false, true);
  }
  return out;
}

}  // namespace kit::auth::testing

// Base64 and hex texts, in the forms of Go's encoding/base64 and encoding/hex.
#pragma once

#include <string>
#include <string_view>

namespace kit::ids {

// Standard alphabet with '=' padding (Go's StdEncoding).
std::string Base64StdEncode(std::string_view data);
// URL alphabet ('-', '_') with '=' padding (Go's URLEncoding).
std::string Base64URLEncode(std::string_view data);
// URL alphabet without padding (Go's RawURLEncoding).
std::string Base64RawURLEncode(std::string_view data);

// Strict decoders: the padding must be right and every other byte must be of the alphabet
// (line feeds and carriage returns are skipped, as Go does). Throw std::invalid_argument
// "illegal base64 data at input byte N".
std::string Base64StdDecode(std::string_view text);
std::string Base64URLDecode(std::string_view text);
std::string Base64RawURLDecode(std::string_view text);

// Lower-case hex digits.
std::string HexEncode(std::string_view data);
// Upper- and lower-case digits; throws std::invalid_argument on an odd length or a bad digit.
std::string HexDecode(std::string_view text);

}  // namespace kit::ids

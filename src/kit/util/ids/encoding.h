// Base64 and hex texts, in the forms of Go's encoding/base64 and encoding/hex.
#pragma once

#include <cstddef>
#include <optional>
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
// (line feeds and carriage returns are skipped and the unused low bits of the
// last character ignored, as Go does). Throw std::invalid_argument
// "illegal base64 data at input byte N".
std::string Base64StdDecode(std::string_view text);
std::string Base64URLDecode(std::string_view text);
std::string Base64RawURLDecode(std::string_view text);

// The one spelling of unpadded base64url that encodes what it decodes to: only bytes of the
// alphabet (no line breaks, no padding), no dangling character, the unused low bits of the last
// character zero. Base64RawURLNonCanonicalAt gives the first byte that breaks it (the byte Go's
// decoder would report for a dangling character), none for a canonical text.
std::optional<size_t> Base64RawURLNonCanonicalAt(std::string_view text);
// Decodes only that spelling; throws std::invalid_argument "illegal base64 data at input byte N".
std::string Base64RawURLDecodeCanonical(std::string_view text);

// Lower-case hex digits.
std::string HexEncode(std::string_view data);
// Upper- and lower-case digits; throws std::invalid_argument on an odd length or a bad digit.
std::string HexDecode(std::string_view text);

}  // namespace kit::ids

// The key that decrypts "AES(" configuration values.
//
// It is a deployment setting read before the configuration, from outside the record:
//   DRIVER_CONFIG_KEY       the key itself
//   DRIVER_CONFIG_KEY_FILE  the path of a file holding it (one trailing line break is ignored)
// Setting both is an error. The key is 32 bytes (AES-256), written as the 32 bytes themselves,
// as "hex:" followed by 64 hexadecimal digits, or as "base64:" followed by its standard Base64
// text. It is never logged, printed or put into an error text, and no key is built in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kit::config {

inline constexpr std::string_view kKeyVariable = "DRIVER_CONFIG_KEY";
inline constexpr std::string_view kKeyFileVariable = "DRIVER_CONFIG_KEY_FILE";
inline constexpr size_t kKeySize = 32;

// True for the names of the two variables above (they take no part in the environment layer).
bool IsKeyVariable(std::string_view name);

// Turns a written key (see above) into its 32 bytes; throws Error on any other form, without
// quoting it.
std::string ParseKeyText(std::string_view text);

// Reads the key from the process environment: nullopt when neither variable is set; throws Error
// when both are set, the file cannot be read or the key is malformed.
std::optional<std::string> ReadDecryptionKey();

}  // namespace kit::config

/*
 * Turns the key text from DRIVER_CONFIG_KEY, or from the file DRIVER_CONFIG_KEY_FILE names, into
 * the 32 key bytes: ReadDecryptionKey picks the source and strips one line break from a file, and
 * ParseKeyText decodes the hex: or base64: form, or takes the text as raw bytes, then checks the
 * length.
 */
#include "kit/config/key.h"

#include "kit/config/source.h"
#include "kit/util/ids/encoding.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kit::config {

namespace {

const std::string kKeyForms =
    "the decryption key must be 32 bytes, \"hex:\" and 64 hexadecimal digits, or \"base64:\" and "
    "the Base64 text of 32 bytes";

}  // namespace

bool IsKeyVariable(std::string_view name) { return name == kKeyVariable || name == kKeyFileVariable; }

std::string ParseKeyText(std::string_view text) {
  std::string key;
  if (text.starts_with("hex:")) {
    text.remove_prefix(4);
    try {
      key = kit::ids::HexDecode(text);
    } catch (const std::exception&) {
      throw Error(kKeyForms);
    }
  } else if (text.starts_with("base64:")) {
    text.remove_prefix(7);
    try {
      key = kit::ids::Base64StdDecode(text);
    } catch (const std::exception&) {
      throw Error(kKeyForms);
    }
  } else {
    key = std::string(text);
  }
  // The length is checked after decoding for all three forms: 64 hex digits give 32 bytes, while
  // 62 give 31 and fail.
  if (key.size() != kKeySize) throw Error(kKeyForms);
  return key;
}

std::optional<std::string> ReadDecryptionKey() {
  const char* direct = std::getenv(std::string(kKeyVariable).c_str());
  const char* file = std::getenv(std::string(kKeyFileVariable).c_str());
  // A variable set to the empty text still counts as set, and an empty key then fails the length
  // check.
  if (direct != nullptr && file != nullptr) {
    throw Error(std::string(kKeyVariable) + " and " + std::string(kKeyFileVariable) +
                " are both set; set one");
  }
  if (direct != nullptr) return ParseKeyText(direct);
  if (file == nullptr) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error(std::string(kKeyFileVariable) + " names a file that cannot be read");
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // The file is read in binary mode, so "\r\n" is tested before "\n"; only one trailing break
  // goes.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  return ParseKeyText(text);
}

}  // namespace kit::config

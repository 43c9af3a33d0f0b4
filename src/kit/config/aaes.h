// Decryption of "AES(" configuration values: Base64 text of AES-CBC ciphertext whose
// initialisation vector is the key's first 16 bytes, with PKCS#7 padding.
#pragma once

#include <string>
#include <string_view>

namespace kit::config::aaes {

// Decodes data as Base64, decrypts it with key (16, 24 or 32 bytes: AES-128, -192 or -256) in CBC
// mode with the key's first 16 bytes as the IV, and removes the padding.
// Throws std::invalid_argument for malformed Base64 or a key of another length, and the padding
// error of Pkcs7Unpadding for ciphertext that is empty, not a multiple of 16 bytes, or whose
// padding does not check out (which is what a wrong key gives).
std::string Decrypt(std::string_view data, std::string_view key);

// Removes PKCS#7 padding of a 16-byte block cipher, checking all of it: the last byte n must be
// 1..16, no larger than the text, and the last n bytes must all be n. Otherwise throws the
// ResponseError of status 400, code 100050041, "加密字符串错误！".
std::string Pkcs7Unpadding(std::string plain);

}  // namespace kit::config::aaes

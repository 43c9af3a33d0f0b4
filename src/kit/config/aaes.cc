/*
 * Decrypts Base64 AES-CBC configuration values with OpenSSL, using the key as cipher key and its
 * first 16 bytes as IV. Decrypt checks the key length and the ciphertext shape and decrypts with
 * OpenSSL's padding off. It leaves padding removal to Pkcs7Unpadding, so every malformed padding
 * raises the same 400 error.
 */
#include "kit/config/aaes.h"

#include "kit/errors/errors.h"
#include "kit/util/ids/encoding.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace kit::config::aaes {

namespace {

constexpr size_t kBlock = 16;
constexpr int kPaddingCode = 100050041;

[[noreturn]] void ThrowPaddingError() {
  throw kit::errors::New400Response(kPaddingCode, "加密字符串错误！");
}

const EVP_CIPHER* CipherFor(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

}  // namespace

std::string Pkcs7Unpadding(std::string plain) {
  if (plain.empty()) ThrowPaddingError();
  auto n = static_cast<unsigned char>(plain.back());
  // For example, 32 bytes ending in 0x04 require the last four bytes all to be 0x04 and leave 28.
  if (n == 0 || n > kBlock || n > plain.size()) ThrowPaddingError();
  for (size_t i = plain.size() - n; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != n) ThrowPaddingError();
  }
  plain.resize(plain.size() - n);
  return plain;
}

std::string Decrypt(std::string_view data, std::string_view key) {
  std::string cipher = kit::ids::Base64StdDecode(data);
  const EVP_CIPHER* algorithm = CipherFor(key.size());
  if (algorithm == nullptr) {
    throw std::invalid_argument("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  if (cipher.empty() || cipher.size() % kBlock != 0) ThrowPaddingError();

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("aes: cannot allocate a cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // Passing k as IV makes OpenSSL read the key's first 16 bytes, which every accepted key size
  // has. Padding is switched off so a bad padding reaches Pkcs7Unpadding instead of failing inside
  // OpenSSL.
  if (EVP_DecryptInit_ex(ctx.get(), algorithm, nullptr, k, k) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw std::runtime_error("aes: cannot set up the cipher");
  }
  // With padding off, output never exceeds input, so a buffer of the ciphertext size suffices.
  std::string plain(cipher.size(), '\0');
  int len = 0, tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                          &tail) != 1) {
    throw std::runtime_error("aes: decryption failed");
  }
  plain.resize(static_cast<size_t>(len + tail));
  return Pkcs7Unpadding(std::move(plain));
}

}  // namespace kit::config::aaes

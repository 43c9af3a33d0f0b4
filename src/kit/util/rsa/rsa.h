// The RSA signature of calls to the platform's operation service.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kit::rsa {

class RsaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// RSASSA-PKCS1-v1_5 over the SHA-512 digest of plain_text with the key of the first PEM block of
// private_key_pem (its block type is ignored; the contents must be a PKCS#1 RSA private key).
// Returns the raw signature bytes, as many as the modulus (128 for a 1024-bit key); the same
// text and key always give the same bytes. Throws RsaError when there is no PEM block, the key
// does not parse or signing fails (with OpenSSL's reason).
std::string SignatureRSA(std::string_view plain_text, std::string_view private_key_pem);

}  // namespace kit::rsa

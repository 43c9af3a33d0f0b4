/*
 * Signs text with RSA PKCS#1 v1.5 over SHA-512. SignatureRSA passes the PEM through FirstPemBlock,
 * which yields DER bytes by strict Base64, then through ParsePkcs1, which checks the DER shape
 * with LooksLikePkcs1 before OpenSSL's decoder runs. The signature comes from two EVP_DigestSign
 * calls, one for the size and one for the bytes. OpenSSL objects are held in unique_ptrs with the
 * deleters below, so they are freed on every exit. Each failure is thrown as RsaError, and OpenSSL
 * failures take their reason from OpensslReason.
 */
#include "kit/util/rsa/rsa.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "kit/util/ids/encoding.h"

namespace kit::rsa {
namespace {

// Deleters that let unique_ptr free OpenSSL objects on returns and throws alike.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};

// OpenSSL's reason for the last failure, with the queue cleared.
std::string OpensslReason(const char* what) {
  // ERR_get_error gives the earliest queued code, and clearing the rest keeps stale entries out of
  // the next failure's message.
  unsigned long code = ERR_get_error();
  std::string msg = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

// The bytes of the first PEM block: the Base64 body between its BEGIN and END lines, headers
// ("Name: value" lines up to a blank line) skipped.
std::string FirstPemBlock(std::string_view pem) {
  // The first BEGIN line is taken whatever its block type.
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) throw RsaError("rsa: no PEM block in private key");
  size_t line_end = pem.find('\n', begin);
  // Searched from offset 11, just past "-----BEGIN ", so the BEGIN line itself must close with
  // "-----".
  if (line_end == std::string_view::npos || pem.substr(begin, line_end - begin).find("-----", 11) == std::string_view::npos)
    throw RsaError("rsa: no PEM block in private key");
  // Searched only after the BEGIN line, so the END line must follow it.
  size_t end = pem.find("-----END ", line_end);
  if (end == std::string_view::npos) throw RsaError("rsa: no PEM block in private key");
  std::string_view body = pem.substr(line_end + 1, end - line_end - 1);
  // Headers are assumed only when the body has a ':', and the body then restarts at the first byte
  // after the blank line that is not CR or LF.
  if (body.find(':') != std::string_view::npos) {
    size_t blank = body.find("\n\n");
    if (blank == std::string_view::npos) blank = body.find("\r\n\r\n");
    if (blank != std::string_view::npos) body = body.substr(body.find_first_not_of("\r\n", blank));
  }
  std::string b64;
  // Spaces and tabs are removed too, because the decoder skips only CR and LF.
  for (char c : body)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  try {
    return kit::ids::Base64StdDecode(b64);
  } catch (const std::exception&) {
    throw RsaError("rsa: no PEM block in private key");
  }
}

// RSAPrivateKey (PKCS#1) is SEQUENCE { INTEGER version, INTEGER modulus, ... }; PKCS#8 has an
// AlgorithmIdentifier SEQUENCE after the version. OpenSSL's decoders accept both, Go's PKCS#1
// reader only the first, so the shape is checked here.
bool LooksLikePkcs1(const std::string& der) {
  // Walks the DER: the outer SEQUENCE header, then the version INTEGER, then the next tag must be
  // INTEGER. For 30 82 04 A4 02 01 00 02 ... this is true, and for PKCS#8's 30 82 ... 02 01 00 30
  // 0D ... it is false.
  size_t p = 0;
  auto skip_header = [&](unsigned char tag, size_t& content_len) {
    if (p + 2 > der.size() || static_cast<unsigned char>(der[p]) != tag) return false;
    unsigned char l = static_cast<unsigned char>(der[p + 1]);
    p += 2;
    // Short form below 0x80. The long form 0x81 to 0x84 gives 1 to 4 length bytes, so 82 04 A4
    // means 0x04A4 = 1188, and 0x80 is refused.
    if (l < 0x80) {
      content_len = l;
    } else {
      size_t n = l & 0x7F;
      if (n == 0 || n > 4 || p + n > der.size()) return false;
      content_len = 0;
      for (size_t k = 0; k < n; ++k) content_len = (content_len << 8) | static_cast<unsigned char>(der[p + k]);
      p += n;
    }
    return true;
  };
  size_t len = 0;
  if (!skip_header(0x30, len)) return false;
  // The version's content must lie inside the buffer before it is stepped over.
  if (!skip_header(0x02, len) || p + len > der.size()) return false;
  p += len;
  return p < der.size() && static_cast<unsigned char>(der[p]) == 0x02;
}

std::unique_ptr<EVP_PKEY, PkeyFree> ParsePkcs1(const std::string& der) {
  if (!LooksLikePkcs1(der)) throw RsaError("rsa: failed to parse PKCS#1 private key: not an RSAPrivateKey structure");
  EVP_PKEY* raw = nullptr;
  // "type-specific" is the PKCS#1 RSAPrivateKey structure; PKCS#8 and others do not match.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
  if (!dctx) throw RsaError(OpensslReason("rsa: cannot set up the key decoder"));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // OSSL_DECODER_from_data moves data and len forward, and raw is set only when a key was decoded.
  if (OSSL_DECODER_from_data(dctx.get(), &data, &len) != 1 || raw == nullptr)
    throw RsaError(OpensslReason("rsa: failed to parse PKCS#1 private key"));
  return std::unique_ptr<EVP_PKEY, PkeyFree>(raw);
}

}  // namespace

std::string SignatureRSA(std::string_view plain_text, std::string_view private_key_pem) {
  auto key = ParsePkcs1(FirstPemBlock(private_key_pem));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw RsaError(OpensslReason("rsa: out of memory"));
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is owned by ctx and freed with it, so it gets no deleter of its own.
  if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha512(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    throw RsaError(OpensslReason("rsa: cannot start signing"));
  size_t len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(plain_text.data());
  // With a null buffer, the first call only reports the largest signature size, and the second
  // call writes the bytes and sets the real length.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, msg, plain_text.size()) != 1)
    throw RsaError(OpensslReason("rsa: signing failed"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg, plain_text.size()) != 1)
    throw RsaError(OpensslReason("rsa: signing failed"));
  sig.resize(len);
  return sig;
}

}  // namespace kit::rsa

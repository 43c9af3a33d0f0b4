#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kit/util/ids/encoding.h"
#include "kit/util/rsa/rsa.h"

namespace {

using kit::rsa::RsaError;
using kit::rsa::SignatureRSA;

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(RSA_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kPlain = "driver-operation-plain-text";
// Made once with: openssl dgst -sha512 -sign key_pkcs1.pem (the text above, no line feed).
constexpr const char* kExpectedHex =
    "94309e2ac117214c6c57b892d8f4911f688de7213c422b7a5b59d5b57273d34b50d5cd1c51a551c6c36a6059bff40b0e"
    "fa26f232fdcb6fb230100acd0b2ad9f0f5a8ac70715e3a0622c24123583a7242c15ddec210fa3b849e017852c020cfd4"
    "267919683c43fb3cdd675e6776856eb7ca34a8e99f3a7760106e158ff4bcec4e";

// Verifies with the public key, independently of the signing code.
bool VerifyWithPublicKey(const std::string& text, const std::string& sig) {
  std::string pem = ReadFixture("pub.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

TEST(SignatureRSA, KnownAnswerAndIndependentVerification) {
  std::string key = ReadFixture("key_pkcs1.pem");
  ASSERT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  std::string sig = SignatureRSA(kPlain, key);
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_EQ(kit::ids::HexEncode(sig), kExpectedHex);
  EXPECT_EQ(SignatureRSA(kPlain, key), sig);  // deterministic
  EXPECT_TRUE(VerifyWithPublicKey(kPlain, sig));
  EXPECT_FALSE(VerifyWithPublicKey("another text", sig));

  std::string other = SignatureRSA("", key);
  EXPECT_EQ(other.size(), 128u);
  EXPECT_TRUE(VerifyWithPublicKey("", other));
}

TEST(SignatureRSA, BlockTypeIgnoredAndSurroundingTextAllowed) {
  std::string key = ReadFixture("key_pkcs1.pem");
  std::string renamed = key;
  renamed.replace(renamed.find("RSA PRIVATE KEY"), 15, "SOMETHING");
  renamed.replace(renamed.find("RSA PRIVATE KEY"), 15, "SOMETHING");
  EXPECT_EQ(kit::ids::HexEncode(SignatureRSA(kPlain, "leading text\n" + renamed + "trailing")), kExpectedHex);
  // Only the first block counts.
  EXPECT_EQ(kit::ids::HexEncode(SignatureRSA(kPlain, key + ReadFixture("key_pkcs8.pem"))), kExpectedHex);
}

TEST(SignatureRSA, BadKeysFail) {
  const std::string cases[] = {
      "",
      "not a pem at all",
      "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
      "-----BEGIN RSA PRIVATE KEY-----\n!!!!\n-----END RSA PRIVATE KEY-----\n",
      ReadFixture("key_pkcs8.pem"),  // PKCS#8 is not the PKCS#1 form
      ReadFixture("pub.pem"),
  };
  for (const auto& k : cases) EXPECT_THROW(SignatureRSA(kPlain, k), RsaError) << k.substr(0, 40);
  try {
    SignatureRSA(kPlain, "nothing");
  } catch (const RsaError& e) {
    EXPECT_STREQ(e.what(), "rsa: no PEM block in private key");
  }
}

}  // namespace

// Fixtures of the configuration tests: a service record holding the kit's record under App, a
// temporary folder, AES encryption with a test key, environment variables set for a scope.
#pragma once

#include "kit/config/config.h"
#include "kit/json/fields.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kit::config::testsupport {

inline constexpr std::string_view kTestKey = "0123456789abcdef0123456789ABCDEF";

// The shape of a service's record: the kit's record under App beside sections of its own.
struct Operation {
  std::string Schema;
  std::string Host;
  std::string PrivateKey;
  KIT_FIELDS(Operation, KIT_FIELD(Schema, "Schema"), KIT_FIELD(Host, "Host"),
             KIT_FIELD(PrivateKey, "PrivateKey"))
};

struct ServiceRecord {
  Config App;
  testsupport::Operation Operation;
  KIT_FIELDS(ServiceRecord, KIT_FIELD(App, "App"), KIT_FIELD(Operation, "Operation"))
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "config-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path(const std::string& name) const { return (path_ / name).string(); }

  std::string Write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

inline std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// AES-CBC with the key's first 16 bytes as IV, as Base64 text; with pad, PKCS#7 padding.
inline std::string EncryptWith(std::string_view plain, std::string_view key, bool pad) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  std::string out(plain.size() + 32, '\0');
  int len = 0, tail = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
  out.resize(static_cast<size_t>(len + tail));
  return Base64(out);
}

inline std::string Encrypt(std::string_view plain, std::string_view key) {
  return EncryptWith(plain, key, true);
}
// Whole blocks encrypted as they are, for padding cases.
inline std::string EncryptRaw(std::string_view blocks, std::string_view key) {
  return EncryptWith(blocks, key, false);
}

// Sets (or, with nullptr, removes) a variable and restores it at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kit::config::testsupport

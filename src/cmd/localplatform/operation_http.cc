/*
 * Serves the local operation service over HTTP. Each request must first carry the fixed plain text
 * and a signature over it that verifies with the loaded public key. It is then routed by method
 * and path to one of four things: the catalogue given at construction, install records kept in
 * memory, a fixed empty service list, or removals that are only logged. Installs are a map guarded
 * by mu_: a POST stores the request body under a fresh id, and the install-info GET reads that
 * body back with every stage at 100.
 */
#include "localplatform/operation_http.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "kit/httpserver/context.h"
#include "kit/logger/logger.h"
#include "kit/util/ids/ids.h"

namespace localplatform {
namespace {

// Only this exact text is accepted as plainText, so a valid signature over any other text is still
// refused.
constexpr std::string_view kPlainText = "driver-service";
constexpr std::string_view kInstallInfo = "/api/backend/installInfo/";
constexpr std::string_view kDriver = "/api/backend/driver/";

void Reply(kit::httpserver::Context& c, int status, const Json& body) {
  c.Data(status, "application/json; charset=utf-8", body.dump());
}

void Refuse(kit::httpserver::Context& c, int status, const std::string& message) {
  Reply(c, status, {{"error", {{"code", status}, {"message", message}}}});
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// Keeps the OpenSSL key type out of the header; the deleter frees the key when the OperationHttp
// goes away.
struct OperationHttp::Key {
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey;
};

// A catalogue that is not a JSON array is replaced by an empty array, so the catalogue GET always
// answers with an array.
OperationHttp::OperationHttp(const std::string& publicKeyPem, Json catalogue)
    : key_(std::make_unique<Key>()), catalogue_(catalogue.is_array() ? std::move(catalogue) : Json::array()) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())),
                                                &BIO_free);
  // The BIO reads the PEM bytes in place. A failed BIO allocation and an unparsable block both
  // leave pkey null, and both end in the throw below.
  if (bio) key_->pkey.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key_->pkey) throw std::invalid_argument("the operation key is not a PEM public key");
}

OperationHttp::~OperationHttp() = default;

bool OperationHttp::Verifies(const std::string& plainText, const std::string& signature) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The signature is checked against the SHA-512 digest of plainText. A failed context allocation
  // or init counts as not verifying rather than throwing.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha512(), nullptr, key_->pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(plainText.data()), plainText.size()) == 1;
}

void OperationHttp::Serve(kit::httpserver::Context& c) {
  const std::string plain = c.Query("plainText");
  // The text comparison runs first, so Verifies is only reached for the one accepted text.
  if (plain != kPlainText || !Verifies(plain, c.Query("signature"))) {
    Refuse(c, 401, "the request's signature does not verify");
    return;
  }
  const std::string method(c.Method());
  const std::string& path = c.Path();
  // The catalogue path is matched exactly, with no trailing slash, while install info and removal
  // need the trailing slash and an id after it.
  if (method == "GET" && path == "/api/backend/driver") {
    Reply(c, 200, catalogue_);
  } else if (method == "GET" && StartsWith(path, kInstallInfo)) {
    // The id is the rest of the path: "/api/backend/installInfo/abc" looks up "abc".
    const std::string id = path.substr(kInstallInfo.size());
    std::lock_guard lock(mu_);
    auto it = installs_.find(id);
    if (it == installs_.end()) {
      Refuse(c, 404, "no install " + id);
      return;
    }
    // Installs finish at once: nothing is downloaded or run here.
    const std::string name = it->second.value("id", "");
    Reply(c, 200, {{"id", id},
                   {"download", {{"progress", 100}, {"url", it->second.value("url", "")}}},
                   {"install", {{"progress", 100}, {"name", name}}},
                   {"run", {{"progress", 100}, {"name", name}, {"outInfo", "installed by the local platform"}}}});
  } else if (method == "POST" && path == "/api/backend/driver/install") {
    // Parsing does not throw. Malformed JSON comes back discarded, which is not an object, so it
    // is answered 400 along with arrays and scalars.
    Json param = Json::parse(c.Body(), nullptr, false);
    if (!param.is_object()) {
      Refuse(c, 400, "the install request is not a JSON object");
      return;
    }
    const std::string id = kit::ids::NewObjectID();
    kit::logger::Infof("operation: install %s of project %s for instance %s: %s", param.value("id", ""),
                       param.value("projectId", ""), param.value("instanceId", ""), id);
    // The lock covers only the map write; the log line above runs unlocked.
    std::lock_guard lock(mu_);
    installs_[id] = std::move(param);
    Reply(c, 200, {{"id", id}});
  } else if (method == "GET" && path == "/api/backend/service") {
    // No containers run here; the driver processes are started by hand.
    Reply(c, 200, {{"runEnv", "local"}, {"services", Json::array()}});
  } else if (method == "DELETE" && StartsWith(path, kDriver) && path.size() > kDriver.size()) {
    kit::logger::Infof("operation: remove driver %s", path.substr(kDriver.size()));
    c.Data(204, "application/json", "");
  } else {
    Refuse(c, 404, "no route " + method + " " + path);
  }
}

}  // namespace localplatform

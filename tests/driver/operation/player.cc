/*
 * Stands in for an HTTP peer in tests, listening on 127.0.0.1. Its one handler records each
 * request and replies with the status, content type, body and delay last set by Answer. Answer,
 * Requests and the handler share one mutex, so a test can change the reply or read the record
 * while requests arrive. Settings points a client config at the bound port with the testdata
 * signing key. VerifyWithPublicKey checks a signature against the testdata public key.
 */
#include "driver/operation/player.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <sstream>

#include "kit/contextx/wait.h"
#include "kit/httpserver/context.h"

namespace drvsvc::testsupport {

// The scan follows the query's order, so with a repeated key the first pair wins.
std::string Received::Query(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return "";
}

OperationPlayer::OperationPlayer() {
  kit::httpserver::ServerOptions opts;
  opts.Host = "127.0.0.1";
  opts.ShutdownTimeout = std::chrono::seconds(1);
  opts.Name = "operation-player";
  server_ = std::make_unique<kit::httpserver::Server>(opts, [this](kit::httpserver::Context& c) {
    Received r;
    r.method = std::string(c.Method());
    r.target = std::string(c.Req().target());
    // With no '?', find gives npos and substr keeps the whole target.
    r.path = r.target.substr(0, r.target.find('?'));
    r.query = kit::httpserver::ParseQuery(c.RawQuery());
    r.content_type = c.GetHeader("Content-Type");
    r.body = c.Body();
    int status;
    std::string content_type, body;
    std::chrono::milliseconds delay;
    {
      // The record and the reply are taken together, so a concurrent Answer never mixes two
      // replies. The lock is released before the delay.
      std::lock_guard lock(mu_);
      received_.push_back(std::move(r));
      status = status_;
      content_type = content_type_;
      body = body_;
      delay = delay_;
    }
    // The sleep waits on the request's context, so it can end before the full delay.
    if (delay.count() > 0) kit::contextx::SleepFor(c.Ctx(), delay);
    c.Data(status, content_type, std::move(body));
  });
  server_->Start();
}

OperationPlayer::~OperationPlayer() { server_->Stop(); }

void OperationPlayer::Answer(int status, std::string content_type, std::string body,
                             std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  status_ = status;
  content_type_ = std::move(content_type);
  body_ = std::move(body);
  delay_ = delay;
}

std::vector<Received> OperationPlayer::Requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

config::Operation OperationPlayer::Settings() const {
  config::Operation s;
  s.Schema = "http";
  // The port comes from the started server, which the constructor starts.
  s.Host = "127.0.0.1:" + std::to_string(server_->Port());
  s.PrivateKey = ReadTestdata("key_pkcs1.pem");
  return s;
}

std::string ReadTestdata(const std::string& name) {
  // An unreadable file yields an empty string, not an error.
  std::ifstream in(std::string(OPERATION_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool VerifyWithPublicKey(const std::string& text, const std::string& signature) {
  // The digest first, then a PKCS#1 v1.5 check of the signature over it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // EVP_PKEY_verify checks a signature over a digest, not over the text, so the SHA-512 digest is
  // computed first.
  if (EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha512(), nullptr) != 1)
    return false;
  std::string pem = ReadTestdata("pub.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  // Setting the signature digest tells the verify step which digest type and length to expect.
  if (!pctx || EVP_PKEY_verify_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(pctx.get(), EVP_sha512()) != 1)
    return false;
  return EVP_PKEY_verify(pctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), digest, digest_len) == 1;
}

}  // namespace drvsvc::testsupport

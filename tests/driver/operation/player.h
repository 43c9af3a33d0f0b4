// The platform's operation service played by an HTTP server on 127.0.0.1: it records every
// request and answers with the status, content type and body it is told, optionally after a
// delay (which ends early when the server stops).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/config/config.h"
#include "kit/httpserver/server.h"

namespace drvsvc::testsupport {

struct Received {
  std::string method;
  std::string target;  // path and query as sent, escapes kept
  std::string path;    // the target's path, escapes kept
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string content_type;
  std::string body;

  // The first decoded value of a query key, "" when absent.
  std::string Query(const std::string& key) const;
};

class OperationPlayer {
 public:
  OperationPlayer();
  ~OperationPlayer();

  // The answer to every following request.
  void Answer(int status, std::string content_type, std::string body,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  std::vector<Received> Requests() const;

  // Settings that reach this player, signing with the key of testdata/key_pkcs1.pem.
  config::Operation Settings() const;

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string content_type_ = "application/json";
  std::string body_ = "{}";
  std::chrono::milliseconds delay_{0};
  std::vector<Received> received_;
  std::unique_ptr<kit::httpserver::Server> server_;
};

// A file of testdata.
std::string ReadTestdata(const std::string& name);

// True when signature is the RSA PKCS#1 v1.5 SHA-512 signature of text under testdata/pub.pem.
bool VerifyWithPublicKey(const std::string& text, const std::string& signature);

}  // namespace drvsvc::testsupport

// The platform's operation service as the local platform plays it, over HTTP: the driver
// catalogue, installs (each finished at once), the containers' states and driver removals.
//
// Every request must carry "plainText" (the driver service's fixed text) and "signature" (an
// RSA PKCS#1 v1.5 signature over its SHA-512 digest) that verifies with the configured public
// key; anything else is answered 401 and changes nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "localplatform/records.h"

namespace kit::httpserver {
class Context;
}

namespace localplatform {

class OperationHttp {
 public:
  // publicKeyPem: a "PUBLIC KEY" PEM block. catalogue: the drivers the catalogue lists (the
  // seed's "operation.drivers"). Throws std::invalid_argument for a key that does not load.
  OperationHttp(const std::string& publicKeyPem, Json catalogue);
  ~OperationHttp();
  OperationHttp(const OperationHttp&) = delete;
  OperationHttp& operator=(const OperationHttp&) = delete;

  void Serve(kit::httpserver::Context& c);

  // Whether signature verifies plainText with the key.
  bool Verifies(const std::string& plainText, const std::string& signature) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  Json catalogue_;
  std::mutex mu_;
  std::map<std::string, Json> installs_;  // install id -> its request
};

}  // namespace localplatform

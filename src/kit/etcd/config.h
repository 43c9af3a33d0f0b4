// Connection settings of the etcd client: the fields of the configuration's `Etcd` section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kit::etcd {

struct Config {
  // "host:port" of the etcd members; "http://host:port" is accepted too.
  std::vector<std::string> Endpoints;
  // Seconds the first connection may take; 0: wait until connected (or until the caller's
  // context ends).
  int64_t DialTimeout = 0;
  // With a user name the client authenticates and sends the server's token on every call.
  std::string Username;
  // Secret: never logged and never part of an error text.
  std::string Password;
};

}  // namespace kit::etcd

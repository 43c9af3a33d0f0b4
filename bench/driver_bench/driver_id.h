#pragma once

#include <string>

// The service id of the i-th bench driver; the bench and its driver process must agree on it.
// Built by appending: `"d" + std::to_string(i)` trips a false -Wrestrict of g++ 12 at -O3.
inline std::string DriverId(int i) {
  std::string id = "d";
  id += std::to_string(i);
  return id;
}

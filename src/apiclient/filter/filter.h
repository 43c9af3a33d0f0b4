// Node filters: which registered instances of a platform service may serve a call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kit/contextx/context.h"

namespace apiclient::filter {

// One instance of a service as the client transports see it: the endpoint of their transport.
struct Node {
  std::string Scheme;                          // "grpc" or "http"
  std::string Address;                         // host:port
  std::map<std::string, std::string> Metadata;  // the instance's registry metadata
};

// Applied each time a node is chosen for a call, on the task of that call; it may return the list
// it was given, changed.
using NodeFilter = std::function<std::vector<Node>(const kit::contextx::Context&, std::vector<Node>)>;

// A filter over the map m: with m empty every node stays; otherwise a node stays when it has
// metadata and every one of its entries is in m with the same value (m may hold keys the node
// lacks). Order is kept. Each application logs the call (never its values) and the candidates.
NodeFilter Metadata(std::map<std::string, std::string> m);

// The text form of a call context in log lines: its trace id and deadline, never its values
// (tokens, metadata, headers).
std::string DescribeContext(const kit::contextx::Context& ctx);

}  // namespace apiclient::filter

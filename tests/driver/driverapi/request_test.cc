// What the driver handlers read from a request besides its body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/api/driver_api_request.h"

namespace drvsvc::api {
namespace {

// A POST with HTTP version 11 (1.1 in Beast) to a fixed path; headers are inserted in order, so
// names repeated in another case are all kept, and remote is the peer address.
Context Make(std::vector<std::pair<std::string, std::string>> headers, std::string remote = "") {
  Context::Request req{boost::beast::http::verb::post, "/driver/driver/httpProxy", 11};
  for (const auto& [k, v] : headers) req.insert(k, v);
  return Context(std::move(req), kit::contextx::Context::Background(), std::move(remote));
}

// The X-Forwarded-For header is ignored; the IP comes only from a peer address with a port, an
// IPv6 host losing its brackets but keeping its zone, and anything without a port gives "".
TEST(Request, ClientIPIsTheHostOfThePeer) {
  struct Case {
    std::string remote, ip;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:5555", "127.0.0.1"},
                                         {"[::1]:80", "::1"},
                                         {"[fe80::1%eth0]:80", "fe80::1%eth0"},
                                         {"", ""},
                                         {"10.0.0.1", ""},
                                         {"::1", ""},
                                         {"[::1]", ""}}) {
    EXPECT_EQ(ClientIP(Make({{"X-Forwarded-For", "1.2.3.4"}}, c.remote)), c.ip) << c.remote;
  }
}

// An empty header value still gives "user", and the header name matches in any case.
TEST(Request, TriggerTypeDefaultsToUser) {
  EXPECT_EQ(TriggerType(Make({})), "user");
  EXPECT_EQ(TriggerType(Make({{"Request-Type", ""}})), "user");
  EXPECT_EQ(TriggerType(Make({{"request-type", "service"}})), "service");
}

// Canonical names uppercase each first letter and each letter after a hyphen and lowercase the
// rest; relayed headers drop credentials, cookies, Host, hop-by-hop headers and any header that
// Connection names, while repeated names in different cases merge in order.
TEST(Request, RelayHeadersUnderCanonicalNamesWithoutCredentials) {
  EXPECT_EQ(CanonicalHeaderKey("x-rEQUEST-id"), "X-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  auto got = RelayHeaders(Make({{"content-type", "application/json"},
                                {"X-Multi", "a"},
                                {"x-multi", "b"},
                                {"authorization", "Bearer secret"},
                                {"Cookie", "session=1"},
                                {"Proxy-Authorization", "Basic x"},
                                {"Connection", "keep-alive, X-Hop"},
                                {"x-hop", "1"},
                                {"Keep-Alive", "timeout=5"},
                                {"Upgrade", "h2c"},
                                {"Host", "127.0.0.1"},
                                {"x-request-project", "p1"}}));
  std::map<std::string, std::vector<std::string>> want = {{"Content-Type", {"application/json"}},
                                                          {"X-Multi", {"a", "b"}},
                                                          {"X-Request-Project", {"p1"}}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace drvsvc::api

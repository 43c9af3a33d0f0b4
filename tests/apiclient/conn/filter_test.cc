/*
 * Tests the metadata node filter and the per-service connection settings. Kept builds numbered
 * gRPC nodes from metadata maps, runs them through filter::Metadata and returns the surviving
 * addresses, and the table fixes the matching rule. A second test checks what the filter logs. The
 * ConnOptions tests cover FilterMap's choice between service and default metadata, and the masked
 * printout of the effective config.
 */
#include <gtest/gtest.h>

#include "apiclient/conn/options.h"
#include "apiclient/filter/filter.h"
#include "kit/contextx/values.h"
#include "support.h"

namespace {

using apiclient::filter::Node;
using apitest::StringMap;

std::vector<std::string> Kept(const StringMap& m, const std::vector<StringMap>& nodes) {
  std::vector<Node> in;
  for (size_t i = 0; i < nodes.size(); ++i) in.push_back({"grpc", "10.0.0." + std::to_string(i + 1) + ":9000", nodes[i]});
  std::vector<std::string> out;
  for (const auto& n : apiclient::filter::Metadata(m)(apitest::Bg(), in)) out.push_back(n.Address);
  return out;
}

// With a non-empty map, a node survives only if it has metadata and each of its entries is in the
// map with the same, case-sensitive value. An empty map keeps every node whatever its metadata,
// and survivors keep their input order.
TEST(NodeFilter, KeepsNodesWhoseEveryEntryIsInTheMap) {
  struct Case {
    const char* name;
    StringMap m;
    std::vector<StringMap> nodes;
    std::vector<std::string> kept;
  } cases[] = {
      {"same entry stays", {{"zone", "a"}}, {{{"zone", "a"}}}, {"10.0.0.1:9000"}},
      {"extra key on node dropped", {{"zone", "a"}}, {{{"zone", "a"}, {"env", "x"}}}, {}},
      {"other value dropped", {{"zone", "a"}}, {{{"zone", "b"}}}, {}},
      {"no metadata dropped", {{"zone", "a"}}, {{}}, {}},
      {"map may hold more keys", {{"zone", "a"}, {"env", "x"}}, {{{"zone", "a"}}}, {"10.0.0.1:9000"}},
      {"values compared exactly", {{"zone", "a"}}, {{{"zone", "A"}}}, {}},
      {"empty map keeps all", {}, {{}, {{"zone", "b"}}}, {"10.0.0.1:9000", "10.0.0.2:9000"}},
      {"order kept",
       {{"zone", "a"}},
       {{{"zone", "a"}}, {{"zone", "b"}}, {{"zone", "a"}}},
       {"10.0.0.1:9000", "10.0.0.3:9000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Kept(c.m, c.nodes), c.kept) << c.name;
}

// The filter logs the context, the map and each node as Scheme, Metadata and Address. Values
// stored in the context, here an outgoing authorization entry and a token, must not reach the log.
TEST(NodeFilter, LogLinesNameNodesButNoContextValues) {
  apitest::LogCapture log;
  auto ctx = kit::contextx::WithOutgoingMetadata(apitest::Bg(), {{"authorization", "secret-token-1"}});
  ctx = kit::contextx::WithToken(ctx, "secret-token-2");
  apiclient::filter::Metadata({{"zone", "a"}})(ctx, {{"grpc", "10.0.0.9:1", {{"zone", "a"}}}});
  std::string text = log.Text();
  EXPECT_NE(text.find("client context: "), std::string::npos);
  EXPECT_NE(text.find("metadata map[zone:a]"), std::string::npos);
  EXPECT_NE(text.find("client metadata nodes, Scheme: grpc, Metadata: map[zone:a], Address: 10.0.0.9:1"),
            std::string::npos);
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
}

// FilterMap uses a service's own metadata only when that service entry exists and is non-empty. An
// empty entry, or a service with no entry, falls back to the top-level Metadata.
TEST(ConnOptions, ServiceFilterReplacesDefaultOnlyWhenItHasEntries) {
  kit::config::API cfg;
  cfg.Metadata = {{"zone", "default"}};
  cfg.Services["core"].Metadata = {{"zone", "core"}};
  cfg.Services["spm"];  // present, empty
  EXPECT_EQ(apiclient::conn::FilterMap(cfg, "core"), (StringMap{{"zone", "core"}}));
  EXPECT_EQ(apiclient::conn::FilterMap(cfg, "spm"), (StringMap{{"zone", "default"}}));
  EXPECT_EQ(apiclient::conn::FilterMap(cfg, "live"), (StringMap{{"zone", "default"}}));
}

// Masked prints the config with AK and SK replaced by asterisks. EffectiveConfig turns a zero
// Timeout into 60 and keeps a set one, so 5 prints as Timeout:5 at the end of the text.
TEST(ConnOptions, MaskedSettingsHideBothKeysAndShowTheEffectiveTimeout) {
  kit::config::API cfg;
  cfg.AK = "ak-visible-123";
  cfg.SK = "sk-visible-456";
  cfg.Type = "tenant";
  std::string text = apiclient::conn::Masked(apiclient::conn::EffectiveConfig(cfg));
  EXPECT_EQ(text.find("visible"), std::string::npos) << text;
  EXPECT_NE(text.find("AK:******"), std::string::npos) << text;
  EXPECT_NE(text.find("SK:******"), std::string::npos) << text;
  EXPECT_NE(text.find("Timeout:60"), std::string::npos) << text;
  cfg.Timeout = 5;
  EXPECT_NE(apiclient::conn::Masked(apiclient::conn::EffectiveConfig(cfg)).find("Timeout:5}"), std::string::npos);
}

}  // namespace

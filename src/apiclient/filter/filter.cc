/*
 * Builds a node filter that logs each call and then shrinks the candidate list in place, keeping a
 * node only when every one of its metadata entries appears in the map with an equal value. Also
 * builds the log text for a call context. The filter takes the node vector by value and returns
 * that same vector resized.
 */
#include "apiclient/filter/filter.h"

#include <chrono>

#include "kit/contextx/values.h"
#include "kit/gofmt/gofmt.h"
#include "kit/logger/logger.h"

namespace apiclient::filter {

std::string DescribeContext(const kit::contextx::Context& ctx) {
  std::string out = "{TraceID:" + kit::contextx::TraceID(ctx) + " Deadline:";
  if (auto left = ctx.Remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    out += std::to_string(ms) + "ms";
  } else {
    out += "none";
  }
  return out + "}";
}

NodeFilter Metadata(std::map<std::string, std::string> m) {
  // Every call logs the wanted metadata: its text is made once.
  std::string wanted = kit::gofmt::Sprintf("%+v", m);
  // m and wanted are moved into the closure, so every copy of the returned NodeFilter carries its
  // own map and its own pre-formatted log text.
  return [m = std::move(m), wanted = std::move(wanted)](const kit::contextx::Context& ctx, std::vector<Node> nodes) {
    if (kit::logger::IsLevelEnabled(kit::logger::Level::kInfo))
      kit::logger::Infof("client context: %+v metadata %s", DescribeContext(ctx), wanted);
    for (const auto& n : nodes)
      kit::logger::Infof("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", n.Scheme, n.Metadata, n.Address);
    if (m.empty()) return nodes;
    std::vector<Node>::size_type kept = 0;
    for (auto& n : nodes) {
      // A node with no metadata starts out dropped; otherwise the empty loop below would leave it
      // kept.
      bool stays = !n.Metadata.empty();
      for (const auto& [k, v] : n.Metadata) {
        auto it = m.find(k);
        if (it == m.end() || it->second != v) {
          stays = false;
          break;
        }
      }
      if (stays) {
        // Kept nodes slide down over the dropped ones, and the address check skips moving a node
        // onto itself. For example, with A kept, B dropped, C kept, C moves into index 1 and kept
        // ends at 2.
        if (&nodes[kept] != &n) nodes[kept] = std::move(n);
        ++kept;
      }
    }
    nodes.resize(kept);
    return nodes;
  };
}

}  // namespace apiclient::filter

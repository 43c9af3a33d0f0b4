#include "apiclient/conn/options.h"

#include "kit/config/print.h"
#include "kit/gofmt/gofmt.h"

namespace apiclient::conn {

std::map<std::string, std::string> FilterMap(const Config& cfg, const std::string& serviceName) {
  if (auto it = cfg.Services.find(serviceName); it != cfg.Services.end() && !it->second.Metadata.empty())
    return it->second.Metadata;
  return cfg.Metadata;
}

Config EffectiveConfig(Config cfg) {
  cfg.Timeout = cfg.EffectiveTimeout();
  return cfg;
}

std::string Masked(const Config& cfg) {
  Config c = cfg;
  // An unset secret stays empty, so the line still tells whether it is configured.
  if (!c.AK.empty()) c.AK = std::string(kit::config::kMask);
  if (!c.SK.empty()) c.SK = std::string(kit::config::kMask);
  return kit::gofmt::Sprintf("%+v", c);
}

}  // namespace apiclient::conn

// What both connection factories take from the API settings: the node filter map, the time-out
// and the settings' text form for log lines.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "kit/config/config.h"

namespace apiclient::conn {

using Config = kit::config::API;

// The service's own filter map when it has at least one entry, else the default one.
std::map<std::string, std::string> FilterMap(const Config& cfg, const std::string& serviceName);

// The settings with Timeout 0 replaced by its meaning (60 s).
Config EffectiveConfig(Config cfg);

// The settings as "%+v" writes them, with AK and SK masked.
std::string Masked(const Config& cfg);

}  // namespace apiclient::conn

// The API client's settings: the `API` section of the configuration record.
#pragma once

#include <string_view>

#include "kit/config/config.h"

namespace apiclient::config {

using Config = kit::config::API;
using Service = kit::config::Service;

// Whom the access key pair belongs to; compared exactly.
using KeyType = kit::config::KeyType;
inline constexpr std::string_view kKeyTypeTenant = "tenant";    // tokens from the spm service
inline constexpr std::string_view kKeyTypeProject = "project";  // tokens from the core service

}  // namespace apiclient::config

#include "driver/api/driver_api_request.h"

#include <string_view>

namespace drvsvc::api {

std::string TokenUserID(const Context& c, kit::auth::Auther& auth) {
  return auth.ParseUserID(c.Ctx(), kit::ginx::GetToken(c)).userID;
}

std::string TriggerType(const Context& c) {
  std::string t = c.GetHeader(kRequestTypeHeader);
  return t.empty() ? std::string(kUserTriggerType) : t;
}

std::string ClientIP(const Context& c) {
  std::string_view addr = c.RemoteAddr();
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return {};
    return std::string(addr.substr(1, close - 1));
  }
  std::size_t colon = addr.rfind(':');
  // An address with no port, or an IPv6 address whose colons are not bracketed.
  if (colon == std::string_view::npos || addr.find(':') != colon) return {};
  return std::string(addr.substr(0, colon));
}

}  // namespace drvsvc::api

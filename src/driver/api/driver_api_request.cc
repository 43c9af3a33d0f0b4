/*
 * Reads what the driver handlers need from a request: the token's user, the trigger type, the
 * client address and the headers to relay. It also checks that names used as path segments are
 * addressable. RelayHeaders relies on CanonicalHeaderKey so that the withheld names and the
 * request's names compare in one form.
 */
#include "driver/api/driver_api_request.h"

#include <cctype>
#include <set>
#include <string_view>

#include "kit/errors/errors.h"
#include "kit/json/utf8.h"

namespace drvsvc::api {

std::string TokenUserID(const Context& c, kit::auth::Auther& auth) {
  return auth.ParseUserID(c.Ctx(), kit::ginx::GetToken(c)).userID;
}

bool Addressable(std::string_view text) {
  // Rejects "." and "..", any '/', the control bytes 0x00 to 0x1f and 0x7f, and then invalid
  // UTF-8.
  if (text == "." || text == "..") return false;
  for (unsigned char ch : text)
    if (ch == '/' || ch < 0x20 || ch == 0x7f) return false;
  return kit::json::utf8::Valid(text);
}

void CheckAddressable(std::string_view field, const std::string& value) {
  // A failure is answered as a 400 that names the field.
  if (Addressable(value)) return;
  // The value is not quoted: it may not even be valid text.
  throw kit::errors::NewResponseWithField(400, std::string(field), kit::errors::ErrBadRequest.Code(),
                                          nlohmann::json::object(),
                                          "%s不能含有\"/\"、控制字符或无效的UTF-8，也不能是\".\"或\"..\"",
                                          std::string(field));
}

std::string TriggerType(const Context& c) {
  std::string t = c.GetHeader(kRequestTypeHeader);
  // An empty header counts as absent.
  return t.empty() ? std::string(kUserTriggerType) : t;
}

std::string ClientIP(const Context& c) {
  std::string_view addr = c.RemoteAddr();
  // A bracketed address needs ":port" after ']', so "[::1]:8080" gives "::1" and "[::1]" gives
  // empty.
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

std::string CanonicalHeaderKey(std::string name) {
  bool upper = true;
  for (char& ch : name) {
    auto u = static_cast<unsigned char>(ch);
    // Capitalizes the first letter and each letter after '-', lowering the rest: "content-TYPE"
    // becomes "Content-Type".
    ch = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = ch == '-';
  }
  return name;
}

std::map<std::string, std::vector<std::string>> RelayHeaders(const Context& c) {
  // The names are in canonical form, matching what CanonicalHeaderKey yields for the request's
  // fields.
  std::set<std::string> withheld = {"Authorization", "Cookie", "Host", "Connection", "Proxy-Connection",
                                    "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                    "Trailer", "Transfer-Encoding", "Upgrade"};
  // "Connection: close, X-Hop" makes X-Hop hop-by-hop as well.
  for (const auto& field : c.Req()) {
    // Every Connection field is read, since the header may repeat.
    if (CanonicalHeaderKey(std::string(field.name_string())) != "Connection") continue;
    std::string_view list(field.value().data(), field.value().size());
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      // Items are trimmed of spaces and tabs, and blank items between commas are skipped.
      std::size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
      if (b != std::string_view::npos) withheld.insert(CanonicalHeaderKey(std::string(item.substr(b, e - b + 1))));
    }
  }
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& field : c.Req()) {
    std::string name = CanonicalHeaderKey(std::string(field.name_string()));
    if (withheld.count(name)) continue;
    // Repeated headers are kept, in request order, under one canonical name.
    out[name].emplace_back(field.value().data(), field.value().size());
  }
  return out;
}

}  // namespace drvsvc::api

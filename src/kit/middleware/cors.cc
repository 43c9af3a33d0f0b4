// CORS: allowed origins, methods and headers from the settings; preflight answers cacheable for
// MaxAge seconds; no exposed headers and no wildcard patterns.
#include <algorithm>
#include <stdexcept>

#include "kit/middleware/middleware.h"

namespace kit::middleware {

namespace {

// Joins with bare commas; an empty list gives an empty string, which later leaves the matching
// header out.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ",";
    out += i;
  }
  return out;
}

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

HandlerFunc CORSMiddleware(const config::CORS& settings) {
  // Checked once at build time, so bad settings fail start-up instead of a request.
  if (settings.AllowOrigins.empty()) {
    throw std::invalid_argument("CORS: AllowOrigins 为空，请设置允许的来源或 *");
  }
  bool all = false;
  std::vector<std::string> origins;
  for (const auto& o : settings.AllowOrigins) {
    if (o == "*") {
      all = true;
      continue;
    }
    // rfind(prefix, 0) is a starts-with test; the scheme must be lower case as written.
    if (o.rfind("http://", 0) != 0 && o.rfind("https://", 0) != 0) {
      throw std::invalid_argument("CORS: 来源 " + o + " 无效，只允许 * 或 http://、https:// 开头的地址");
    }
    origins.push_back(o);
  }
  std::vector<std::string> methods;
  for (const auto& m : settings.AllowMethods) {
    std::string u = m;
    // Methods are upper-cased and headers lower-cased for the preflight answer; origins are kept
    // and compared exactly as configured.
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    methods.push_back(u);
  }
  std::vector<std::string> headers;
  for (const auto& h : settings.AllowHeaders) headers.push_back(Lower(h));

  struct Rules {
    bool all;
    std::vector<std::string> origins;
    std::string methods, headers, max_age;
    bool credentials;
  };
  auto rules = std::make_shared<const Rules>(Rules{
      all, std::move(origins), Join(methods), Join(headers),
      settings.MaxAge > 0 ? std::to_string(settings.MaxAge) : std::string(),
      settings.AllowCredentials});

  return [rules](Context& c) {
    std::string origin = c.GetHeader("Origin");
    if (origin.empty()) return c.Next();  // not a cross-origin request
    std::string host = c.GetHeader("Host");
    if (origin == "http://" + host || origin == "https://" + host) return c.Next();  // same origin
    bool allowed = rules->all || std::find(rules->origins.begin(), rules->origins.end(), origin) !=
                                     rules->origins.end();
    if (!allowed) {
      // A disallowed origin ends the chain with 403 and no CORS headers.
      c.AbortWithStatus(403);
      return;
    }
    if (rules->all) {
      c.Header("Access-Control-Allow-Origin", "*");
    } else {
      // An echoed origin varies per request, so Vary: Origin keeps caches from serving one
      // origin's answer to another.
      c.Header("Access-Control-Allow-Origin", origin);
      c.Header("Vary", "Origin");
    }
    if (rules->credentials) c.Header("Access-Control-Allow-Credentials", "true");
    // Any OPTIONS request from an allowed origin is treated as a preflight and answered 204
    // without reaching the handlers.
    if (c.Method() == "OPTIONS") {
      if (!rules->methods.empty()) c.Header("Access-Control-Allow-Methods", rules->methods);
      if (!rules->headers.empty()) c.Header("Access-Control-Allow-Headers", rules->headers);
      if (!rules->max_age.empty()) c.Header("Access-Control-Max-Age", rules->max_age);
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

}  // namespace kit::middleware

/*
 * Implements the per-request object of the HTTP kit. The constructor splits the request target
 * into a decoded path and a raw query; the query is parsed only on its first lookup and then
 * cached. The Engine must call Reset to attach the handler chain and route before Next runs the
 * chain. Next advances a shared index, so nested Next calls and Abort all steer the same walk, and
 * the reply is built in res_ and only marked written.
 */
#include "kit/httpserver/context.h"

#include <stdexcept>

#include <boost/beast/http/field.hpp>

#include "kit/httpserver/panic.h"
#include "kit/httpserver/router.h"

namespace kit::httpserver {

namespace http = boost::beast::http;

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Escapes become raw bytes: "a%2Fb" gives "a/b", so a decoded path may hold separators that the
// raw path did not.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" at the end, or a "%" followed by fewer than two
      // characters, fails the whole string.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41", hi = 4 and lo = 1, giving 0x41.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // A trailing "&" leaves raw empty and ends the loop; "a&&b" yields an empty part, which is
    // skipped.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // A key without "=" gets an empty value: "a&b=1" gives ("a","") and ("b","1").
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // A pair with a malformed escape is dropped, as URL query parsers do.
    auto dk = PercentDecode(k, true);
    auto dv = PercentDecode(v, true);
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

Context::Context(Request req, contextx::Context ctx, std::string remote_addr)
    : req_(std::move(req)), ctx_(std::move(ctx)), remote_addr_(std::move(remote_addr)) {
  method_ = std::string(req_.method_string());
  std::string_view target(req_.target().data(), req_.target().size());
  std::size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
  // An absolute-form target ("http://host/path") carries its path after the authority.
  if (auto scheme = raw_path.find("://"); scheme != std::string_view::npos && raw_path[0] != '/') {
    auto slash = raw_path.find('/', scheme + 3);
    raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
  }
  // With plus_is_space false, "+" stays literal in paths, unlike in queries.
  auto decoded = PercentDecode(raw_path, false);
  // An undecodable path, or one not starting with "/", marks the Context invalid with path "/" and
  // an empty raw path.
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') {
    valid_ = false;
    path_ = "/";
  } else {
    path_ = std::move(*decoded);
    raw_path_ = std::string(raw_path);
  }
  // The reply takes the request's HTTP version and starts as 200 without marking itself written.
  res_.version(req_.version());
  res_.result(http::status::ok);
}

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  // The query is parsed once per Context; duplicate keys keep their order, so the first value
  // wins.
  if (!query_cache_) query_cache_ = ParseQuery(raw_query_);
  for (const auto& [k, v] : *query_cache_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Context::Query(std::string_view key) const { return GetQuery(key).value_or(""); }

std::string Context::GetHeader(std::string_view name) const {
  auto it = req_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req_.end()) return {};
  return std::string(it->value());
}

void Context::SetRequestHeader(std::string_view name, std::string_view value) {
  req_.set(boost::beast::string_view(name.data(), name.size()),
           boost::beast::string_view(value.data(), value.size()));
}

std::string Context::Param(std::string_view key) const {
  for (const auto& p : params_) {
    if (p.Key == key) return p.Value;
  }
  return {};
}

// A linear scan replaces an existing key in place, so each key appears once and keeps its first
// position.
void Context::Set(std::string key, std::any value) {
  for (auto& kv : keys_) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  keys_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& kv : keys_) {
    if (kv.first == key) return &kv.second;
  }
  return nullptr;
}

void Context::Reset(const Engine* engine, const HandlersChain* chain, RouteInfo route,
                    std::vector<RouteParam> params) {
  engine_ = engine;
  chain_ = chain;
  // Resetting the index makes the next Next start at the first handler, even after an earlier
  // abort.
  index_ = 0;
  route_ = std::move(route);
  params_ = std::move(params);
}

void Context::Next() {
  if (chain_ == nullptr) return;
  // index_ advances before each call, so a handler that calls Next runs the rest itself, and this
  // loop then finds the chain done. Abort sets index_ above any chain size, which stops every loop
  // level.
  while (index_ < chain_->size()) {
    std::size_t i = index_++;
    try {
      (*chain_)[i](*this);
    } catch (...) {
      // An error the handler threw is answered where it was thrown, so middlewares that run
      // after their Next() see a finished reply; panics go on up to the recovery middleware.
      std::exception_ptr err = std::current_exception();
      // Without an error handler, or for a panic, the error leaves Next unanswered.
      if (engine_ == nullptr || !engine_->GetErrorHandler() || IsPanic(err)) throw;
      engine_->GetErrorHandler()(*this, err);
      // After the error is answered, the remaining handlers are skipped.
      Abort();
    }
  }
}

void Context::AbortWithStatus(int status) {
  Status(status);
  Abort();
}

void Context::Status(int status) {
  res_.result(static_cast<unsigned>(status));
  written_ = true;
}

void Context::Header(std::string_view name, std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw std::invalid_argument("invalid value of reply header " + std::string(name));
  }
  boost::beast::string_view n(name.data(), name.size());
  if (value.empty()) {
    res_.erase(n);
  } else {
    res_.set(n, boost::beast::string_view(value.data(), value.size()));
  }
}

std::string Context::ResponseHeader(std::string_view name) const {
  auto it = res_.find(boost::beast::string_view(name.data(), name.size()));
  return it == res_.end() ? std::string() : std::string(it->value());
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  Status(status);
  // An empty content type leaves any Content-Type already set.
  if (!content_type.empty()) Header("Content-Type", content_type);
  res_.body() = std::move(body);
}

void Context::Redirect(int status, std::string_view location) {
  Header("Location", location);
  // The empty body replaces any body written earlier, so only the status and Location header carry
  // the redirect.
  Data(status, "text/html; charset=utf-8", {});
  Abort();
}

}  // namespace kit::httpserver

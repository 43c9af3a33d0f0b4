/*
 * Holds the kit's table of business code, HTTP status and message rows as a fixed array, hands it
 * out as a read-only span, and finds a row by scanning that span for a code.
 */
#include "kit/errors/catalogue.h"

#include <algorithm>
#include <array>

namespace kit::errors {
namespace {

constexpr auto kRows = std::to_array<CatalogueEntry>({
    {400, 400, "请求发生错误"},
    {401, 401, "无访问权限"},
    {405, 405, "方法不被允许"},
    {429, 429, "请求过于频繁"},
    {500, 500, "服务器发生错误"},
    {code::kTokenParse, 401, ""},
    {code::kTokenInvalid, 401, msg::kTokenInvalid},
    {code::kTokenStore, 401, msg::kTokenStore},
    {code::kTokenSign, 401, ""},
    {code::kRequestParse, 400, msg::kRequestParse},
    {code::kNotFound, 400, msg::kNotFound},
    {code::kNoRoute, 404, msg::kNoRoute},
    {code::kTooManyRequests, 429, msg::kTooManyRequests},
    {code::kDecrypt, 400, msg::kDecrypt},
});

}  // namespace

std::span<const CatalogueEntry> Catalogue() noexcept { return kRows; }

const CatalogueEntry* LookupCode(std::int64_t c) noexcept {
  auto rows = Catalogue();
  // This is a linear scan where the first row with an equal code wins. With no match the result is
  // null: 404, for example, appears only as a status, so LookupCode(404) gives null.
  auto it = std::find_if(rows.begin(), rows.end(), [c](const auto& r) { return r.code == c; });
  return it == rows.end() ? nullptr : &*it;
}

}  // namespace kit::errors

#pragma once

// The catalogue of business codes. A code has nine digits: four for the service, two for the
// area, three for the case. The decimal text of a code is also the key of its localised message
// in the locale files, so these numbers are a contract with the platform's clients.

#include <cstdint>
#include <span>
#include <string_view>

namespace kit::errors {

namespace code {
// Service prefixes and the kit's areas.
inline constexpr std::int64_t kKitService = 1000;
inline constexpr std::int64_t kDriverService = 1300;
inline constexpr std::int64_t kTokenArea = 100010000;          // 100010xxx tokens
inline constexpr std::int64_t kRequestArea = 100020000;        // 100020xxx request parsing
inline constexpr std::int64_t kStoreArea = 100030000;          // 100030xxx store and routes
inline constexpr std::int64_t kScriptArea = 100040000;         // 100040xxx scripts
inline constexpr std::int64_t kDecryptArea = 100050000;        // 100050xxx decryption
// The driver service's areas.
inline constexpr std::int64_t kOperationArea = 130010000;      // 130010xxx operations
inline constexpr std::int64_t kEventArea = 130020000;          // 130020xxx events
inline constexpr std::int64_t kInstanceArea = 130030000;       // 130030xxx instances
inline constexpr std::int64_t kInstructArea = 130040000;       // 130040xxx instruction records
inline constexpr std::int64_t kStatusReportArea = 130050000;   // 130050xxx status reports

// The kit's own codes.
inline constexpr std::int64_t kTokenParse = 100010001;     // 401, the token library's text
inline constexpr std::int64_t kTokenInvalid = 100010002;   // 401, "无效令牌或者签名方法"
inline constexpr std::int64_t kTokenStore = 100010003;     // 401, "store错误,%s"
inline constexpr std::int64_t kTokenSign = 100010004;      // 401, the signing failure's text
inline constexpr std::int64_t kRequestParse = 100020001;   // 400, the three parse messages
inline constexpr std::int64_t kNotFound = 100030002;       // 400, "资源不存在"
inline constexpr std::int64_t kNoRoute = 100030003;        // 404, "未找到请求路由"
inline constexpr std::int64_t kTooManyRequests = 100030004;  // 429, "请求过于频繁"
inline constexpr std::int64_t kDecrypt = 100050041;        // 400, "加密字符串错误！"
}  // namespace code

namespace msg {
inline constexpr std::string_view kTokenInvalid = "无效令牌或者签名方法";
inline constexpr std::string_view kTokenStore = "store错误,%s";
inline constexpr std::string_view kRequestParse = "解析请求参数发生错误 - %s";
inline constexpr std::string_view kRequestImageProject = "替换图片项目标识时序列化请求参数发生错误 - %s";
inline constexpr std::string_view kRequestQuote = "替换特殊符号时解序列化请求参数发生错误 - %s";
inline constexpr std::string_view kNotFound = "资源不存在";
inline constexpr std::string_view kNoRoute = "未找到请求路由";
inline constexpr std::string_view kTooManyRequests = "请求过于频繁";
inline constexpr std::string_view kDecrypt = "加密字符串错误！";
}  // namespace msg

// One row of the kit's catalogue. message is empty where the text comes from the failure.
struct CatalogueEntry {
  std::int64_t code;
  std::int64_t status;
  std::string_view message;
};

// The kit's codes (above) and the shared values' codes, in code order.
std::span<const CatalogueEntry> Catalogue() noexcept;

// The row of code, or null.
const CatalogueEntry* LookupCode(std::int64_t code) noexcept;

// The area base of a nine-digit code (130010028 -> 130010000); 0 for other codes.
constexpr std::int64_t AreaOf(std::int64_t c) noexcept {
  return (c >= 100000000 && c <= 999999999) ? c / 1000 * 1000 : 0;
}

}  // namespace kit::errors

#include "apiclient/apicontext/apicontext.h"

#include <cctype>

namespace apiclient::apicontext {
namespace {

// Marks a context made for an incoming call; only its address matters.
constexpr char kIncomingPresentKey = 0;

}  // namespace

Metadata LowerKeys(const std::map<std::string, std::string>& md) {
  Metadata out;
  for (const auto& [k, v] : md) {
    std::string key = k;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace(std::move(key), v);
  }
  return out;
}

Context GetGrpcContext(const Context& ctx, const std::map<std::string, std::string>& md) {
  return kit::contextx::WithOutgoingMetadata(ctx, LowerKeys(md));
}

Context GetGrpcInContext(const Context& ctx, const std::map<std::string, std::string>& md) {
  return NewIncomingContext(ctx, LowerKeys(md));
}

Context NewIncomingContext(const Context& ctx, Metadata md) {
  Context marked = kit::contextx::WithValue(ctx, &kIncomingPresentKey, true);
  return kit::contextx::WithIncomingMetadata(marked, std::move(md));
}

std::optional<Metadata> FromIncomingContext(const Context& ctx) {
  Metadata md = kit::contextx::IncomingMetadata(ctx);
  // Metadata set straight through contextx (without the mark) counts as present when it holds
  // something.
  if (md.empty() && kit::contextx::ValueAs<bool>(ctx, &kIncomingPresentKey) == nullptr) {
    return std::nullopt;
  }
  return md;
}

}  // namespace apiclient::apicontext

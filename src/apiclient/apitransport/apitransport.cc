/*
 * Stores a Transport in a context under the address of a file-local key, and reads the nearest one
 * back. When no Transport is present the result is none, not an empty Transport.
 */
#include "apiclient/apitransport/apitransport.h"

#include "kit/contextx/values.h"

namespace apiclient::apitransport {
namespace {
const int kKey = 0;
}

kit::contextx::Context NewClientContext(const kit::contextx::Context& ctx, Transport tr) {
  return kit::contextx::WithValue(ctx, &kKey, std::move(tr));
}

std::optional<Transport> FromClientContext(const kit::contextx::Context& ctx) {
  if (const auto* t = kit::contextx::ValueAs<Transport>(ctx, &kKey)) return *t;
  return std::nullopt;
}

}  // namespace apiclient::apitransport

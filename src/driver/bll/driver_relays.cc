// The relays of Driver: the driver list, and the schema, debug and HTTP-proxy requests that go to
// one connected driver without a command.
#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <string_view>
#include <utility>

#include "driver/bll/driver.h"
#include "driver/bll/driver_instance.h"
#include "kit/errors/errors.h"
#include "kit/json/writer.h"

namespace drvsvc::bll {

using kit::contextx::Context;
namespace errors = kit::errors;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A driver is not entitled to the caller's credentials, and hop-by-hop headers describe the
// caller's own connection, not the request.
bool Relayed(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kDropped = {
      "Authorization", "Proxy-Authorization", "Cookie", "Connection", "Keep-Alive",
      "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};
  return std::none_of(kDropped.begin(), kDropped.end(),
                      [&](std::string_view d) { return EqualFold(d, name); });
}

// The group's first enabled "one" or "cluster" instance, in the store's order.
std::string ChooseInstance(const DriverInstanceBase& instances, const Context& ctx,
                           const std::string& projectId, const std::string& groupId) {
  for (const auto& inst : instances.QueryOneOrClusterInstance(ctx, projectId, groupId))
    if (!inst.disable.value_or(false)) return inst.id;
  throw model::ErrServiceNotFound();
}

}  // namespace

std::vector<entity::Driver> Driver::FindDrivers(const std::string& projectId) const {
  return Service.Drivers(projectId);
}

std::string Driver::Schema(const Context& ctx, const std::string& projectId,
                           const std::string& driverId) {
  try {
    return GrpcSchema(ctx, projectId, driverId);
  } catch (...) {
    throw errors::Wrap400Err(std::current_exception(), 130010013);
  }
}

nlohmann::json Driver::Debug(const Context& ctx, const std::string& projectId,
                             const std::string& groupId, std::string data) {
  const std::string id = ChooseInstance(*DriverInstanceBaseBll, ctx, projectId, groupId);
  try {
    return GrpcDebug(ctx, projectId, id, std::move(data));
  } catch (...) {
    throw errors::Wrap400Err(std::current_exception(), 130010013);
  }
}

nlohmann::json Driver::HttpProxy(const Context& ctx, const std::string& projectId,
                                 const std::string& groupId, const std::string& type,
                                 const std::optional<HttpHeaders>& headers, std::string body) {
  std::string headerJson;
  if (headers) {
    nlohmann::json m = nlohmann::json::object();
    for (const auto& [name, values] : *headers)
      if (Relayed(name)) m[name] = values;
    headerJson = kit::json::Marshal(m);
  }
  const std::string id = ChooseInstance(*DriverInstanceBaseBll, ctx, projectId, groupId);
  return GrpcHttpProxy(ctx, projectId, id, type, std::move(headerJson), std::move(body));
}

}  // namespace drvsvc::bll

/*
 * Reads a driver stream's identity from the incoming gRPC metadata and turns each problem into a
 * gRPC status error. The three required keys are all fetched before any value is decoded, so a
 * missing key is reported ahead of a malformed one. Each value is then hex-decoded in place, the
 * optional name included.
 */
#include "driver/grpc/metadata/metadata.h"

#include <exception>
#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

#include "apiclient/apicontext/apicontext.h"
#include "kit/gofmt/gofmt.h"
#include "kit/grpcserver/status.h"
#include "kit/util/ids/encoding.h"

namespace drvsvc::metadata {
namespace {

[[noreturn]] void Fail(grpc::StatusCode code, std::string message) {
  throw kit::grpcserver::StatusError(grpc::Status(code, std::move(message)));
}

// Metadata keys travel in lower case, so the keys drivers write in camel case are looked up so.
std::optional<std::string> First(const kit::contextx::Metadata& md, std::string_view key) {
  // An exact lookup that does no case folding, so callers pass keys already in lower case.
  auto it = md.find(std::string(key));
  if (it == md.end()) return std::nullopt;
  return it->second;
}

std::string Required(const kit::contextx::Metadata& md, std::string_view key,
                     std::string_view missing) {
  auto v = First(md, key);
  if (!v) Fail(grpc::StatusCode::NOT_FOUND, std::string(missing));
  return std::move(*v);
}

void Decode(std::string& value, std::string_view format) {
  try {
    value = kit::ids::HexDecode(value);
  } catch (const std::exception& e) {
    // The decoder's own message fills the format's %s, so the status reads as the field's label
    // followed by the reason.
    Fail(grpc::StatusCode::UNAVAILABLE, kit::gofmt::Sprintf(format, e.what()));
  }
}

}  // namespace

MetaData GetMetaData(const kit::contextx::Context& ctx) {
  auto md = apiclient::apicontext::FromIncomingContext(ctx);
  if (!md) Fail(grpc::StatusCode::DATA_LOSS, "无法获取元数据");
  MetaData out;
  out.ProjectId = Required(*md, "projectid", "项目id为空");
  out.DriverId = Required(*md, "driverid", "驱动id为空");
  out.ServiceId = Required(*md, "serviceid", "服务id为空");
  out.DriverName = First(*md, "drivername").value_or("");
  // Decoding runs in the order project, service, driver, name; the first value that fails is the
  // one reported, and no identity is returned.
  Decode(out.ProjectId, "项目id,%s");
  Decode(out.ServiceId, "服务id,%s");
  Decode(out.DriverId, "驱动id,%s");
  Decode(out.DriverName, "驱动name,%s");
  return out;
}

}  // namespace drvsvc::metadata

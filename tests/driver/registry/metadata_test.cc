/*
 * These table-driven tests cover GetMetaData. Each case turns a map of hex-encoded values into an
 * incoming gRPC context. It then expects either the decoded MetaData or a StatusError with a given
 * code and message. A missing key gives NOT_FOUND even when another value would not decode. A bad
 * value gives UNAVAILABLE, with the field named ahead of the decoder's reason. A context with no
 * incoming metadata fails with DATA_LOSS.
 */
#include "driver/grpc/metadata/metadata.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "apiclient/apicontext/apicontext.h"
#include "kit/grpcserver/status.h"
#include "kit/util/ids/encoding.h"

namespace {

using drvsvc::metadata::GetMetaData;
using drvsvc::metadata::MetaData;
using kit::contextx::Context;

// Gives cases their inputs as plain strings, encoded to the hex text the driver sends.
std::string Hex(const std::string& s) { return kit::ids::HexEncode(s); }

struct Case {
  const char* name;
  std::map<std::string, std::string> md;  // as the driver writes it
  // When this is empty, the case expects the failure described by code, message and prefix.
  std::optional<MetaData> want;           // else the failure below
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;                    // whole message, or its beginning when prefix
  // Prefix mode is for messages that end with decoder text the test does not fix.
  bool prefix = false;
};

TEST(GetMetaData, IdentityAndFailures) {
  // The name carries non-ASCII characters, so the cases show multi-byte text surviving the hex
  // round trip.
  const std::string p = Hex("proj-1"), d = Hex("modbus"), n = Hex("Modbus 驱动"), s = Hex("svc-1");
  const Case cases[] = {
      {"camel-case keys, upper and lower case digits, bytes kept as sent",
       {{"projectId", "70726F6A2D31"}, {"driverId", d}, {"driverName", Hex(" a\tB ")}, {"serviceId", s}},
       MetaData{"proj-1", "modbus", " a\tB ", "svc-1"}, grpc::StatusCode::OK, "", false},
      {"lower-case keys and a non-ASCII name",
       {{"projectid", p}, {"driverid", d}, {"drivername", n}, {"serviceid", s}},
       MetaData{"proj-1", "modbus", "Modbus 驱动", "svc-1"}, grpc::StatusCode::OK, "", false},
      {"empty texts pass", {{"projectId", ""}, {"driverId", ""}, {"driverName", ""}, {"serviceId", ""}},
       MetaData{"", "", "", ""}, grpc::StatusCode::OK, "", false},
      {"no driver name reads as empty", {{"projectId", p}, {"driverId", d}, {"serviceId", s}},
       MetaData{"proj-1", "modbus", "", "svc-1"}, grpc::StatusCode::OK, "", false},
      {"no project key first", {{"driverName", n}},
       std::nullopt, grpc::StatusCode::NOT_FOUND, "项目id为空", false},
      {"no driver key", {{"projectId", p}, {"serviceId", s}},
       std::nullopt, grpc::StatusCode::NOT_FOUND, "驱动id为空", false},
      {"no service key", {{"projectId", p}, {"driverId", d}, {"driverName", n}},
       std::nullopt, grpc::StatusCode::NOT_FOUND, "服务id为空", false},
      {"a missing key is found before a bad value", {{"projectId", "zz"}, {"driverId", d}},
       std::nullopt, grpc::StatusCode::NOT_FOUND, "服务id为空", false},
      {"odd-length project", {{"projectId", "abc"}, {"driverId", d}, {"serviceId", s}},
       std::nullopt, grpc::StatusCode::UNAVAILABLE, "项目id,odd length hex string", false},
      {"service decoded before driver", {{"projectId", p}, {"driverId", "zz"}, {"serviceId", "0g"}},
       std::nullopt, grpc::StatusCode::UNAVAILABLE, "服务id,", true},
      {"bad driver", {{"projectId", p}, {"driverId", "x1"}, {"driverName", "q"}, {"serviceId", s}},
       std::nullopt, grpc::StatusCode::UNAVAILABLE, "驱动id,", true},
      {"bad name", {{"projectId", p}, {"driverId", d}, {"driverName", "4"}, {"serviceId", s}},
       std::nullopt, grpc::StatusCode::UNAVAILABLE, "驱动name,odd length hex string", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the context as though the map had arrived as incoming gRPC metadata.
    Context ctx = apiclient::apicontext::GetGrpcInContext(Context(), c.md);
    if (c.want) {
      EXPECT_EQ(GetMetaData(ctx), *c.want);
      continue;
    }
    // An exception of any other type escapes the try and fails the test.
    try {
      GetMetaData(ctx);
      // Reached only when GetMetaData returned instead of throwing.
      ADD_FAILURE() << "no failure";
    } catch (const kit::grpcserver::StatusError& e) {
      EXPECT_EQ(e.Status().error_code(), c.code);
      if (c.prefix) {
        // rfind(message, 0) only tries a match starting at position 0, so this is a starts-with
        // test.
        EXPECT_EQ(e.Status().error_message().rfind(c.message, 0), 0u) << e.Status().error_message();
        // The message must be strictly longer, so some reason follows the fixed prefix.
        EXPECT_GT(e.Status().error_message().size(), c.message.size());
      } else {
        EXPECT_EQ(e.Status().error_message(), c.message);
      }
    }
  }
}

TEST(GetMetaData, ContextWithoutIncomingMetadata) {
  try {
    // A default Context carries no incoming metadata at all.
    GetMetaData(Context());
    ADD_FAILURE() << "no failure";
  } catch (const kit::grpcserver::StatusError& e) {
    EXPECT_EQ(e.Status().error_code(), grpc::StatusCode::DATA_LOSS);
    EXPECT_EQ(e.Status().error_message(), "无法获取元数据");
  }
}

}  // namespace

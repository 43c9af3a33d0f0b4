#pragma once
// The schemas' file descriptors as a whole, and the compressed descriptor form that peers of the
// older generated-code generation exchange.

#include <span>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace kit::protox {

// Every schema file of the platform ("api/api.proto", "driver/driver.proto", "core/core.proto",
// "spm/spm.proto", "engine/engine.proto", "dataService/ds.proto", "flow/flow.proto",
// "live/live.proto", "report/report.proto", "warning/warning.proto"), in that order, from the
// generated pool. Calling it links and registers all of them, also those that declare services
// only and would otherwise stay out of a static link.
std::span<const google::protobuf::FileDescriptor* const> SchemaFiles();

struct LegacyDescriptor {
  // gzip of the serialised FileDescriptorProto of the message's file; made on first request and
  // kept for the life of the process.
  std::string_view gzipped_file;
  // Declaration indexes from the file down to the message: {3} for the file's fourth message,
  // {3, 0} for the first message nested in it.
  std::vector<int> path;
};

LegacyDescriptor DescribeLegacy(const google::protobuf::Descriptor& message);

}  // namespace kit::protox

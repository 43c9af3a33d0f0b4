// The messages of every schema against the descriptors: declaration order (which fixes each
// message's index), field names, numbers, types and labels, the enumerations, and the helpers
// beside the generated code.

#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "kit/protox/descriptors.h"
#include "kit/protox/driver_enums.h"
#include "kit/protox/enums.h"

namespace {

using google::protobuf::FieldDescriptor;

// One row per message. The fields are joined with ", " as "name=number type", and a message with
// no fields gives an empty string, as api.EmptyRequest does.
struct MessageRow {
  std::string full_name;
  std::string fields;  // "name=number type, ..." in declaration order

  bool operator==(const MessageRow&) const = default;
};

// Lets googletest print a mismatched row as the message name and its field list.
void PrintTo(const MessageRow& m, std::ostream* os) { *os << m.full_name << " {" << m.fields << "}"; }

// Every message of every schema, files in SchemaFiles order, messages as declared.
const std::vector<MessageRow> kMessages = {
    {"api.TokenRequest", "ak=1 string, sk=2 string"},
    {"api.TokenResponse", "tokenType=1 string, expiresAt=2 int64, accessToken=3 string"},
    {"api.EmptyRequest", ""},
    {"api.QueryRequest", "query=1 bytes"},
    {"api.GetOrDeleteRequest", "id=1 string"},
    {"api.GetRequestName", "name=1 string"},
    {"api.UpdateRequest", "id=1 string, data=2 bytes"},
    {"api.CreateRequest", "data=1 bytes"},
    {"api.Response", "status=1 bool, code=2 int32, info=3 string, detail=4 string, result=5 bytes, count=6 int64"},
    {"driver.UpdateRequest", "id=1 string, data=2 bytes"},
    {"driver.Response", "status=1 bool, code=2 int32, info=3 string, detail=4 string, result=5 bytes"},
    {"driver.HealthCheckRequest", "service=1 string"},
    {"driver.HealthCheckResponse", "status=1 ServingStatus, errors=2 repeated Error"},
    {"driver.Error", "code=1 ErrorCode, message=2 string"},
    {"driver.Request", "project=1 string, data=4 bytes"},
    {"driver.SchemaRequest", "request=1 string"},
    {"driver.SchemaResult", "request=1 string, message=2 bytes"},
    {"driver.StartRequest", "request=1 string, config=2 bytes"},
    {"driver.StartResult", "request=1 string, message=2 bytes"},
    {"driver.RunRequest", "request=1 string, tableId=2 string, id=3 string, serialNo=4 string, command=5 bytes"},
    {"driver.RunResult", "request=1 string, message=2 bytes"},
    {"driver.BatchRunRequest", "request=1 string, tableId=2 string, id=3 repeated string, serialNo=4 string, command=5 bytes"},
    {"driver.BatchRunResult", "request=1 string, message=2 bytes"},
    {"driver.Debug", "request=1 string, data=2 bytes"},
    {"driver.HttpProxyRequest", "request=1 string, type=2 string, headers=3 bytes, data=4 bytes"},
    {"driver.HttpProxyResult", "request=1 string, data=2 bytes"},
    {"driver.ClientHttpProxyRequest", "projectId=1 string, type=2 string, groupId=3 string, headers=4 bytes, data=5 bytes"},
    {"core.GetDeviceRequest", "driver=1 string, group=2 string"},
    {"core.GetRequestName", "name=1 string"},
    {"core.QueryDataRequest", "table=1 string, query=2 bytes"},
    {"core.GetOrDeleteDataRequest", "table=1 string, id=2 string"},
    {"core.UpdateDataRequest", "table=1 string, id=2 string, data=3 bytes"},
    {"core.MultiUpdateDataRequest", "table=1 string, query=2 bytes, data=3 bytes"},
    {"core.CreateDataRequest", "table=1 string, data=2 bytes"},
    {"core.LoginUserRequest", "token=1 string"},
    {"core.UploadFileRequest", "data=1 bytes"},
    {"core.DownloadFileResponse", "data=1 bytes"},
    {"engine.RunRequest", "projectId=1 string, config=2 string, element=3 bytes, variables=4 bytes"},
    {"engine.RunResponse", "job=1 string"},
    {"engine.ResumeRequest", "projectId=1 string, jobId=2 string, elementId=3 string, variables=4 bytes"},
    {"engine.FailRequest", "projectId=1 string, jobId=2 string, elementId=3 string, errorMessage=4 string"},
    {"engine.HealthCheckRequest", "name=1 string"},
    {"engine.HealthCheckResponse", "status=1 ServingStatus, errors=2 repeated Error"},
    {"engine.Error", "code=1 ErrorCode, message=2 string"},
    {"engine.FlowRequest", "projectId=1 string, flowId=2 string, job=3 string, elementId=4 string, elementJob=5 string, config=6 bytes"},
    {"engine.FlowResponse", "elementJob=1 string, status=2 bool, info=3 string, detail=4 string, result=5 bytes"},
    {"dataService.Request", "key=1 string, data=2 bytes"},
    {"dataService.ProxyResponse", "status=1 bool, code=2 int32, info=3 string, detail=4 string, result=5 bytes, count=6 int64, http_code=7 int32, headers=8 bytes"},
    {"warning.QueryWarningRequest", "query=1 bytes, archive=2 string"},
    {"warning.GetOrDeleteWarningRequest", "id=1 string, archive=2 string"},
};

// Enums and messages are shown by short name, for example "ServingStatus" rather than its nested
// full name. Scalars use protobuf's type name, such as "string", "int64" or "bytes". Repeated
// fields get a "repeated " prefix, so HealthCheckResponse.errors becomes "repeated Error".
std::string TypeText(const FieldDescriptor& f) {
  std::string type;
  if (f.type() == FieldDescriptor::TYPE_ENUM) {
    type = f.enum_type()->name();
  } else if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
    type = f.message_type()->name();
  } else {
    type = f.type_name();
  }
  return f.is_repeated() ? "repeated " + type : type;
}

TEST(ProtoSchema, EveryMessageWithItsFieldsInDeclarationOrder) {
  std::vector<MessageRow> actual;
  for (const auto* file : kit::protox::SchemaFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* message = file->message_type(i);
      std::string fields;
      for (int j = 0; j < message->field_count(); ++j) {
        const auto* f = message->field(j);
        // The separator goes only between fields, so a message with no fields yields "".
        if (!fields.empty()) fields += ", ";
        fields += f->name() + "=" + std::to_string(f->number()) + " " + TypeText(*f);
      }
      actual.push_back({message->full_name(), fields});
    }
  }
  // ASSERT keeps the loop within actual. The row index then marks the first message out of place.
  ASSERT_EQ(actual.size(), kMessages.size());
  for (std::size_t i = 0; i < kMessages.size(); ++i) {
    EXPECT_EQ(actual[i], kMessages[i]) << "row " << i;
  }
}

// The expected counts must agree with kMessages: api's 9 messages, driver's 18, core's 10,
// engine's 9, and 2 each for dataService and warning.
TEST(ProtoSchema, FilesPackagesAndImports) {
  struct Row {
    std::string name, package;
    std::vector<std::string> imports;
    int messages, services;
  };
  const std::vector<Row> rows = {
      {"api/api.proto", "api", {}, 9, 0},
      {"driver/driver.proto", "driver", {"api/api.proto"}, 18, 1},
      {"core/core.proto", "core", {"api/api.proto"}, 10, 15},
      {"spm/spm.proto", "spm", {"api/api.proto"}, 0, 3},
      {"engine/engine.proto", "engine", {"google/protobuf/empty.proto"}, 9, 2},
      {"dataService/ds.proto", "dataService", {"api/api.proto"}, 2, 3},
      {"flow/flow.proto", "flow", {"api/api.proto"}, 0, 3},
      {"live/live.proto", "live", {"api/api.proto"}, 0, 1},
      {"report/report.proto", "report", {"api/api.proto"}, 0, 2},
      {"warning/warning.proto", "warning", {"api/api.proto"}, 2, 2},
  };
  const auto files = kit::protox::SchemaFiles();
  ASSERT_EQ(files.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& f = *files[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(f.name(), rows[i].name);
    EXPECT_EQ(f.package(), rows[i].package);
    EXPECT_EQ(f.syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // Imports are compared in declared order. engine imports only the well-known empty.proto,
    // which its Empty replies need.
    for (int d = 0; d < f.dependency_count(); ++d) imports.push_back(f.dependency(d)->name());
    EXPECT_EQ(imports, rows[i].imports);
    EXPECT_EQ(f.message_type_count(), rows[i].messages);
    EXPECT_EQ(f.service_count(), rows[i].services);
    // No file declares top-level enums. Both enums sit inside messages, as NestedEnumerations
    // checks.
    EXPECT_EQ(f.enum_type_count(), 0);
    EXPECT_EQ(f.extension_count(), 0);
  }
}

// The default JSON name is the lowerCamel form of the field name. Fields already written in
// camelCase keep their names, and only http_code, with its underscore, becomes httpCode.
TEST(ProtoSchema, JsonNamesAreTheFieldNamesSaveHttpCode) {
  for (const auto* file : kit::protox::SchemaFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* message = file->message_type(i);
      // nested_type counts only messages, so nested enums do not break this check.
      EXPECT_EQ(message->nested_type_count(), 0) << message->full_name();
      for (int j = 0; j < message->field_count(); ++j) {
        const auto* f = message->field(j);
        const std::string expected = f->name() == "http_code" ? "httpCode" : f->name();
        EXPECT_EQ(f->json_name(), expected) << message->full_name();
        // No field may track presence. This excludes proto3 optional and singular message fields,
        // and every field listed in kMessages is a scalar, an enum or repeated.
        EXPECT_FALSE(f->has_presence()) << message->full_name() << "." << f->name();
      }
    }
  }
}

// Returns (name, number) pairs in declaration order, so both order and numbering are compared.
std::vector<std::pair<std::string, int>> Values(const google::protobuf::EnumDescriptor& e) {
  std::vector<std::pair<std::string, int>> out;
  for (int i = 0; i < e.value_count(); ++i) out.emplace_back(e.value(i)->name(), e.value(i)->number());
  return out;
}

TEST(ProtoSchema, NestedEnumerations) {
  const std::vector<std::pair<std::string, int>> serving = {
      {"UNKNOWN", 0}, {"SERVING", 1}, {"NOT_SERVING", 2}, {"SERVICE_UNKNOWN", 3}};
  const std::vector<std::pair<std::string, int>> codes = {{"Schema", 0}, {"Start", 1}, {"Run", 2},
                                                          {"Write", 3},  {"BatchRun", 4}, {"Debug", 5}};
  // The driver's ErrorCode is the engine's list plus Health = 6.
  auto driver_codes = codes;
  driver_codes.emplace_back("Health", 6);

  EXPECT_EQ(Values(*driver::HealthCheckResponse_ServingStatus_descriptor()), serving);
  EXPECT_EQ(Values(*driver::Error_ErrorCode_descriptor()), driver_codes);
  EXPECT_EQ(Values(*engine::HealthCheckResponse_ServingStatus_descriptor()), serving);
  EXPECT_EQ(Values(*engine::Error_ErrorCode_descriptor()), codes);
  // Exactly one enum is nested in each of these messages.
  EXPECT_EQ(driver::HealthCheckResponse::descriptor()->enum_type_count(), 1);
  EXPECT_EQ(driver::Error::descriptor()->enum_type_count(), 1);
}

TEST(ProtoEnums, UndeclaredNumbersAreNamedByTheirDigits) {
  using kit::protox::EnumName;
  EXPECT_EQ(EnumName(driver::Error_ErrorCode_Health), "Health");
  EXPECT_EQ(EnumName(driver::HealthCheckResponse_ServingStatus_SERVICE_UNKNOWN), "SERVICE_UNKNOWN");
  // Numbers with no declared value fall back to their decimal digits: 9 gives "9" and -1 gives
  // "-1".
  EXPECT_EQ(EnumName(static_cast<driver::Error_ErrorCode>(9)), "9");
  EXPECT_EQ(EnumName(static_cast<driver::HealthCheckResponse_ServingStatus>(-1)), "-1");
  // Health exists in the driver protocol only.
  EXPECT_EQ(EnumName(static_cast<engine::Error_ErrorCode>(6)), "6");
  // Looks a value up by descriptor and number. Engine's 5 is Debug, its last declared value.
  EXPECT_EQ(kit::protox::EnumValueName(*engine::Error_ErrorCode_descriptor(), 5), "Debug");
}

TEST(ProtoEnums, LookupTables) {
  using namespace kit::protox;
  EXPECT_EQ(HealthCheckResponse_ServingStatus_value(),
            (std::map<std::string, int32_t>{{"UNKNOWN", 0}, {"SERVING", 1}, {"NOT_SERVING", 2}, {"SERVICE_UNKNOWN", 3}}));
  EXPECT_EQ(HealthCheckResponse_ServingStatus_name(),
            (std::map<int32_t, std::string>{{0, "UNKNOWN"}, {1, "SERVING"}, {2, "NOT_SERVING"}, {3, "SERVICE_UNKNOWN"}}));
  // Seven entries, Schema = 0 through Health = 6, which is the driver's list. So the name map has
  // no 7.
  EXPECT_EQ(Error_ErrorCode_value().size(), 7u);
  EXPECT_EQ(Error_ErrorCode_value().at("Health"), 6);
  EXPECT_EQ(Error_ErrorCode_name().at(4), "BatchRun");
  EXPECT_EQ(Error_ErrorCode_name().count(7), 0u);
  // The same address on two calls shows that the map is stored once and returned by reference.
  EXPECT_EQ(&Error_ErrorCode_name(), &Error_ErrorCode_name());  // built once
}

// Inflates a gzip stream with protobuf's GzipInputStream, appending each chunk Next yields until
// it returns false.
std::string Gunzip(std::string_view data) {
  google::protobuf::io::ArrayInputStream raw(data.data(), static_cast<int>(data.size()));
  google::protobuf::io::GzipInputStream gzip(&raw, google::protobuf::io::GzipInputStream::GZIP);
  std::string out;
  const void* chunk = nullptr;
  int size = 0;
  while (gzip.Next(&chunk, &size)) out.append(static_cast<const char*>(chunk), static_cast<std::size_t>(size));
  return out;
}

// DescribeLegacy returns the message's index path within its file, together with that file's
// serialized FileDescriptorProto, gzipped.
TEST(ProtoDescriptors, LegacyFormIsTheGzippedFileAndTheMessageIndex) {
  const auto request = kit::protox::DescribeLegacy(*driver::Request::descriptor());
  // Request is index 5 in driver.proto, after UpdateRequest 0, Response 1, HealthCheckRequest 2,
  // HealthCheckResponse 3 and Error 4.
  EXPECT_EQ(request.path, std::vector<int>{5});
  // These are the two bytes every gzip stream begins with.
  EXPECT_EQ(request.gzipped_file.substr(0, 2), std::string_view("\x1f\x8b", 2));

  google::protobuf::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromString(Gunzip(request.gzipped_file)));
  EXPECT_EQ(proto.name(), "driver/driver.proto");
  // 18 matches the count in FilesPackagesAndImports, and index 17 is the last message.
  ASSERT_EQ(proto.message_type_size(), 18);
  EXPECT_EQ(proto.message_type(5).name(), "Request");
  EXPECT_EQ(proto.message_type(17).name(), "ClientHttpProxyRequest");

  // Compressed once per file; every message of the file shares it.
  const auto last = kit::protox::DescribeLegacy(*driver::ClientHttpProxyRequest::descriptor());
  EXPECT_EQ(last.path, std::vector<int>{17});
  // Pointer equality rather than equal contents, so a second, identical compression would fail
  // this check.
  EXPECT_EQ(last.gzipped_file.data(), request.gzipped_file.data());

  const auto response = kit::protox::DescribeLegacy(*api::Response::descriptor());
  // api.Response is index 8, the last of api.proto's nine messages. Its file differs, so its
  // buffer is a different one.
  EXPECT_EQ(response.path, std::vector<int>{8});
  EXPECT_NE(response.gzipped_file.data(), request.gzipped_file.data());
}

}  // namespace

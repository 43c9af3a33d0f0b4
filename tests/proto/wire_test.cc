// Golden wire encodings of the messages whose field numbers peers written elsewhere rely on, and
// the cross-decoding that the shared field numbers promise.

#include <string>

#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "kit/protox/enums.h"
#include "warning/warning.pb.h"

namespace {

// Renders bytes as upper-case two-digit hex pairs joined by single spaces, the form the golden
// rows are written in. An empty input gives "", so a message with nothing set compares equal to an
// empty string.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reverses Hex by reading a pair at every third position, so it relies on exactly one separator
// between pairs. A trailing lone digit is dropped by the i + 1 < size bound, and a pair that is
// not hex makes std::stoi throw.
std::string Bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Returns the message even when parsing fails; EXPECT_TRUE records the failure without ending the
// test, so later checks still run on whatever was read.
template <class M>
M Decode(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

// Every field gets a one- or two-byte value so the golden hex stays short. A tag byte is the field
// number times 8 plus the wire type: 0A is field 1 length-delimited, and 10 C8 01 is field 2
// varint 200 (0xC8 gives 72 in its low seven bits, plus 1 × 128).
TEST(ProtoWire, DriverMessagesWithEveryFieldSet) {
  driver::UpdateRequest update;
  update.set_id("a");
  update.set_data("{}");

  driver::Response response;
  response.set_status(true);
  response.set_code(200);
  response.set_info("i");
  response.set_detail("d");
  response.set_result("1");

  driver::HealthCheckRequest health;
  health.set_service("s");

  driver::Request request;
  request.set_project("p");
  request.set_data("{}");

  driver::SchemaRequest schema;
  schema.set_request("r");
  driver::SchemaResult schema_result;
  schema_result.set_request("r");
  schema_result.set_message("m");

  driver::StartRequest start;
  start.set_request("r");
  start.set_config("c");
  driver::StartResult start_result;
  start_result.set_request("r");
  start_result.set_message("m");

  driver::RunRequest run;
  run.set_request("r");
  run.set_tableid("t");
  run.set_id("i");
  run.set_serialno("n");
  run.set_command("c");
  driver::RunResult run_result;
  run_result.set_request("r");
  run_result.set_message("m");

  driver::BatchRunRequest batch;
  batch.set_request("r");
  batch.set_tableid("t");
  batch.add_id("a");
  batch.add_id("b");
  batch.set_serialno("n");
  batch.set_command("c");
  driver::BatchRunResult batch_result;
  batch_result.set_request("r");
  batch_result.set_message("m");

  driver::Debug debug;
  debug.set_request("r");
  debug.set_data("d");

  driver::HttpProxyRequest proxy;
  proxy.set_request("r");
  proxy.set_type("y");
  proxy.set_headers("h");
  proxy.set_data("d");
  driver::HttpProxyResult proxy_result;
  proxy_result.set_request("r");
  proxy_result.set_data("d");

  driver::ClientHttpProxyRequest client_proxy;
  client_proxy.set_projectid("p");
  client_proxy.set_type("y");
  client_proxy.set_groupid("g");
  client_proxy.set_headers("h");
  client_proxy.set_data("d");

  // Rows hold references, so the messages above must outlive the loop; the base Message type lets
  // one loop handle all sixteen types.
  struct Row {
    const google::protobuf::Message& message;
    std::string hex;
  };
  const Row rows[] = {
      {update, "0A 01 61 12 02 7B 7D"},
      {response, "08 01 10 C8 01 1A 01 69 22 01 64 2A 01 31"},
      {health, "0A 01 73"},
      // project is 1 and data is 4; nothing under 2 and 3.
      {request, "0A 01 70 22 02 7B 7D"},
      {schema, "0A 01 72"},
      {schema_result, "0A 01 72 12 01 6D"},
      {start, "0A 01 72 12 01 63"},
      {start_result, "0A 01 72 12 01 6D"},
      {run, "0A 01 72 12 01 74 1A 01 69 22 01 6E 2A 01 63"},
      {run_result, "0A 01 72 12 01 6D"},
      // Repeated ids, one field 3 each, in list order.
      {batch, "0A 01 72 12 01 74 1A 01 61 1A 01 62 22 01 6E 2A 01 63"},
      {batch_result, "0A 01 72 12 01 6D"},
      {debug, "0A 01 72 12 01 64"},
      {proxy, "0A 01 72 12 01 79 1A 01 68 22 01 64"},
      {proxy_result, "0A 01 72 12 01 64"},
      {client_proxy, "0A 01 70 12 01 79 1A 01 67 22 01 68 2A 01 64"},
  };
  for (const auto& row : rows) {
    // The type name is streamed on failure because several rows share the same hex and would
    // otherwise look alike.
    EXPECT_EQ(Hex(row.message.SerializeAsString()), row.hex) << row.message.GetTypeName();
    // New() gives an empty message of the row's own dynamic type, so the golden bytes parse back
    // into the right type without naming it. Serializing again must reproduce the original bytes,
    // which checks the field numbering in both directions.
    std::unique_ptr<google::protobuf::Message> back(row.message.New());
    ASSERT_TRUE(back->ParseFromString(Bytes(row.hex)));
    EXPECT_EQ(back->SerializeAsString(), row.message.SerializeAsString()) << row.message.GetTypeName();
  }
}

// Fields at their default value are left off the wire: an empty message, a zero enum, an empty
// repeated list and an empty bytes value add no bytes.
TEST(ProtoWire, ZeroValuesAreNotSent) {
  EXPECT_EQ(driver::HealthCheckResponse().SerializeAsString(), "");
  driver::Error schema_error;
  // Schema serializes to nothing and decoding nothing yields Schema, which holds only while Schema
  // is the enum's zero value.
  schema_error.set_code(driver::Error_ErrorCode_Schema);
  EXPECT_EQ(schema_error.SerializeAsString(), "");
  EXPECT_EQ(Decode<driver::Error>("").code(), driver::Error_ErrorCode_Schema);
  driver::BatchRunRequest no_ids;
  no_ids.set_request("r");
  // With no ids added, repeated field 3 emits nothing, unlike the batch row above where each id
  // adds its own 1A entry.
  EXPECT_EQ(Hex(no_ids.SerializeAsString()), "0A 01 72");
  core::UploadFileRequest empty_chunk;
  empty_chunk.set_data("");
  EXPECT_EQ(empty_chunk.SerializeAsString(), "");
  engine::RunRequest run;
  run.set_projectid("p");
  EXPECT_EQ(Hex(run.SerializeAsString()), "0A 01 70");
}

// A nested message is length-delimited, so the errors entry becomes 12 05 followed by its own five
// bytes, which carry code and message inside it.
TEST(ProtoWire, HealthAnswerForAnUnknownInstance) {
  driver::HealthCheckResponse answer;
  answer.set_status(driver::HealthCheckResponse_ServingStatus_SERVICE_UNKNOWN);
  auto* error = answer.add_errors();
  error->set_code(driver::Error_ErrorCode_Health);
  error->set_message("x");
  EXPECT_EQ(Hex(answer.SerializeAsString()), "08 03 12 05 08 06 12 01 78");
}

// Enum numbers the schema does not declare are kept as numbers and re-encoded unchanged, and
// EnumName falls back to their decimal digits.
TEST(ProtoWire, UndeclaredEnumNumbersSurviveAndAreNamedByDigits) {
  const auto status = Decode<driver::HealthCheckResponse>(Bytes("08 09"));
  EXPECT_EQ(static_cast<int>(status.status()), 9);
  EXPECT_EQ(Hex(status.SerializeAsString()), "08 09");
  EXPECT_EQ(kit::protox::EnumName(status.status()), "9");

  const auto code = Decode<driver::Error>(Bytes("08 09"));
  EXPECT_EQ(static_cast<int>(code.code()), 9);
  EXPECT_EQ(Hex(code.SerializeAsString()), "08 09");
  EXPECT_EQ(kit::protox::EnumName(code.code()), "9");

  // The driver protocol's Health is an undeclared number for the flow engine.
  const auto engine_code = Decode<engine::Error>(Bytes("08 06"));
  EXPECT_EQ(static_cast<int>(engine_code.code()), 6);
  EXPECT_EQ(kit::protox::EnumName(engine_code.code()), "6");
}

// api::Response and driver::Response share field numbers 1 to 5, so each decodes the other's
// bytes; count exists only in api::Response.
TEST(ProtoWire, CommonResponseAndDriverResponseDecodeAsEachOther) {
  api::Response common;
  common.set_status(false);
  common.set_code(100030002);
  common.set_info("info");
  common.set_detail("detail");
  common.set_result("[1]");
  common.set_count(7);
  const auto bytes = common.SerializeAsString();

  const auto as_driver = Decode<driver::Response>(bytes);
  EXPECT_FALSE(as_driver.status());
  EXPECT_EQ(as_driver.code(), 100030002);
  EXPECT_EQ(as_driver.info(), "info");
  EXPECT_EQ(as_driver.detail(), "detail");
  EXPECT_EQ(as_driver.result(), "[1]");
  // count travels along undeclared and is sent on unchanged.
  EXPECT_EQ(as_driver.SerializeAsString(), bytes);
  // The byte-for-byte equality above holds because unknown fields are written after known ones,
  // and count, field 6 as the proxy encoding below shows, already came last.
  EXPECT_EQ(Decode<api::Response>(as_driver.SerializeAsString()).count(), 7);

  // In the reverse direction, a driver response with status and code set reads back the same two
  // values as a common response.
  driver::Response ok;
  ok.set_status(true);
  ok.set_code(200);
  const auto back = Decode<api::Response>(ok.SerializeAsString());
  EXPECT_TRUE(back.status());
  EXPECT_EQ(back.code(), 200);
}

// core::CreateDataRequest moves data to field 2 to make room for table at field 1, while
// api::CreateRequest keeps data at field 1. Bytes of one decoded as the other would therefore put
// the table where data is expected.
TEST(ProtoWire, TableMessagesPutTheTableFirst) {
  core::CreateDataRequest by_table;
  by_table.set_table("t");
  by_table.set_data("{}");
  EXPECT_EQ(Hex(by_table.SerializeAsString()), "0A 01 74 12 02 7B 7D");
  api::CreateRequest common;
  common.set_data("{}");
  EXPECT_EQ(Hex(common.SerializeAsString()), "0A 02 7B 7D");
  // Bytes fields take any bytes, valid UTF-8 or not.
  core::QueryDataRequest query;
  // The explicit length 2 keeps the embedded zero byte, which the constructor taking only a char
  // pointer would stop at; query is field 2, hence tag 12.
  query.set_query(std::string("\xff\x00", 2));
  EXPECT_EQ(Hex(query.SerializeAsString()), "12 02 FF 00");
}

// The warning requests reuse the common field 1 for query and for id, so with archive unset the
// bytes are identical.
TEST(ProtoWire, WarningRequestsWithoutArchiveEncodeAsTheCommonOnes) {
  warning::QueryWarningRequest query;
  query.set_query("{\"a\":1}");
  api::QueryRequest common_query;
  common_query.set_query("{\"a\":1}");
  EXPECT_EQ(query.SerializeAsString(), common_query.SerializeAsString());

  warning::GetOrDeleteWarningRequest get;
  get.set_id("w1");
  api::GetOrDeleteRequest common_get;
  common_get.set_id("w1");
  EXPECT_EQ(get.SerializeAsString(), common_get.SerializeAsString());

  // Setting archive appends field 2, and the common request skips that unknown field and still
  // reads id.
  get.set_archive("2023");
  EXPECT_EQ(Hex(get.SerializeAsString()), "0A 02 77 31 12 04 32 30 32 33");
  EXPECT_EQ(Decode<api::GetOrDeleteRequest>(get.SerializeAsString()).id(), "w1");
}

// The common fields keep their numbers (status 1, code 2, result 5, count 6), and http_code is
// added at 7 and headers at 8. Info and detail are empty and therefore absent, and 201 encodes as
// C9 01.
TEST(ProtoWire, ProxyResponseReadsAsCommonResponse) {
  dataService::ProxyResponse proxy;
  proxy.set_status(true);
  proxy.set_code(200);
  proxy.set_result("body");
  proxy.set_count(2);
  proxy.set_http_code(201);
  proxy.set_headers("{}");
  EXPECT_EQ(Hex(proxy.SerializeAsString()), "08 01 10 C8 01 2A 04 62 6F 64 79 30 02 38 C9 01 42 02 7B 7D");
  // api::Response reads the shared fields and leaves 7 and 8 as unknown fields.
  const auto common = Decode<api::Response>(proxy.SerializeAsString());
  EXPECT_TRUE(common.status());
  EXPECT_EQ(common.code(), 200);
  EXPECT_EQ(common.result(), "body");
  EXPECT_EQ(common.count(), 2);
}

// elementjob is a string at field 1 and status sits at field 2, so these bytes do not line up with
// the common response, whose field 1 is the status varint.
TEST(ProtoWire, FlowResponseIsNotTheCommonResponse) {
  engine::FlowResponse flow;
  flow.set_elementjob("j");
  flow.set_status(true);
  EXPECT_EQ(Hex(flow.SerializeAsString()), "0A 01 6A 10 01");
}

// The first input announces a 5-byte value after 0A but supplies one byte. The second is eleven
// bytes that all carry the continuation bit, longer than the ten bytes any 64-bit varint needs.
TEST(ProtoWire, MalformedBytesFailToDecode) {
  driver::Request request;
  EXPECT_FALSE(request.ParseFromString(Bytes("0A 05 70")));  // length past the end
  EXPECT_FALSE(request.ParseFromString(Bytes("FF FF FF FF FF FF FF FF FF FF FF")));
}

// The one-line form prints fields in number order and uses the field names as declared (tableId,
// not the lower-case accessor); an empty message prints nothing.
TEST(ProtoWire, OneLineTextForm) {
  driver::RunRequest run;
  run.set_request("r1");
  run.set_tableid("t");
  EXPECT_EQ(run.ShortDebugString(), "request: \"r1\" tableId: \"t\"");
  EXPECT_EQ(driver::RunRequest().ShortDebugString(), "");
}

}  // namespace

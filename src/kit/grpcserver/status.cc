/*
 * Encodes and decodes gRPC status details by writing and reading protobuf wire format by hand
 * rather than with generated message types. StatusWithReason nests the reason three levels deep
 * (ErrorInfo.reason inside Any.value inside google.rpc.Status.details), and ReasonOf walks the
 * same nesting back with BytesFields, a scanner that tolerates unknown fields. ToStatus maps a
 * thrown error to a status, and every path except ContextError and success passes the message
 * through WithValidMessage.
 */
#include "kit/grpcserver/status.h"

#include <cstdint>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "kit/contextx/context.h"
#include "kit/errors/stack.h"
#include "kit/json/utf8.h"

namespace kit::grpcserver {
namespace {

namespace pbio = google::protobuf::io;

// The type URL the Any must carry; ReasonOf skips any detail whose first field 1 is anything else.
constexpr std::string_view kErrorInfoType = "type.googleapis.com/google.rpc.ErrorInfo";

// Length-delimited field (wire type 2).
void PutBytes(pbio::CodedOutputStream& out, std::uint32_t field, std::string_view bytes) {
  // A tag is the field number shifted left by three with the wire type in the low bits, so field 2
  // gives 18.
  out.WriteTag((field << 3) | 2);
  out.WriteVarint32(static_cast<std::uint32_t>(bytes.size()));
  out.WriteRaw(bytes.data(), static_cast<int>(bytes.size()));
}

template <class Fill>
std::string Encode(Fill fill) {
  std::string buf;
  {
    pbio::StringOutputStream raw(&buf);
    // The inner braces matter: the coded stream flushes into buf only when it is destroyed, so buf
    // must not be read inside this scope.
    pbio::CodedOutputStream out(&raw);
    fill(out);
  }
  return buf;
}

// The length-delimited fields with number `field` of a message, in order; stops at the first
// malformed byte.
std::vector<std::string> BytesFields(std::string_view msg, std::uint32_t field) {
  std::vector<std::string> out;
  pbio::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(msg.data()),
                            static_cast<int>(msg.size()));
  // ReadTag yields 0 at the end of input or on a bad varint, which ends the scan.
  while (std::uint32_t tag = in.ReadTag()) {
    std::uint32_t wire = tag & 7;
    if (wire == 2) {
      std::uint32_t len = 0;
      std::string v;
      // ReadString fails when len exceeds the bytes left, so a truncated field stops the scan and
      // keeps what was collected.
      if (!in.ReadVarint32(&len) || !in.ReadString(&v, static_cast<int>(len))) break;
      if ((tag >> 3) == field) out.push_back(std::move(v));
    } else if (wire == 0) {
      std::uint64_t v = 0;
      if (!in.ReadVarint64(&v)) break;
    } else if (wire == 1) {
      std::uint64_t v = 0;
      if (!in.ReadLittleEndian64(&v)) break;
    } else if (wire == 5) {
      std::uint32_t v = 0;
      if (!in.ReadLittleEndian32(&v)) break;
    } else {
      // Group wire types (3 and 4) and the undefined types 6 and 7 are not skipped, so the scan
      // stops at the first one.
      break;
    }
  }
  return out;
}

}  // namespace

grpc::Status StatusWithReason(grpc::StatusCode code, std::string message, std::string_view reason) {
  // ErrorInfo carrying only field 1, the reason.
  std::string info = Encode([&](pbio::CodedOutputStream& out) { PutBytes(out, 1, reason); });
  std::string any = Encode([&](pbio::CodedOutputStream& out) {
    PutBytes(out, 1, kErrorInfoType);
    PutBytes(out, 2, info);
  });
  std::string details = Encode([&](pbio::CodedOutputStream& out) {
    // Fields equal to their default are left out as proto3 does, so OK writes no code and an empty
    // message writes no field 2.
    if (code != grpc::StatusCode::OK) {
      out.WriteTag((1 << 3) | 0);
      out.WriteVarint32(static_cast<std::uint32_t>(code));
    }
    if (!message.empty()) PutBytes(out, 2, message);
    // The single Any goes into details, field 3 of google.rpc.Status.
    PutBytes(out, 3, any);
  });
  return grpc::Status(code, std::move(message), std::move(details));
}

std::string ReasonOf(const grpc::Status& status) {
  // Returns the reason of the first ErrorInfo that has a non-empty one; details of other types are
  // passed over.
  for (const auto& any : BytesFields(status.error_details(), 3)) {
    auto type = BytesFields(any, 1);
    if (type.empty() || type.front() != kErrorInfoType) continue;
    for (const auto& info : BytesFields(any, 2)) {
      auto reason = BytesFields(info, 1);
      if (!reason.empty()) return reason.front();
    }
  }
  return {};
}

grpc::Status WithValidMessage(const grpc::Status& status) {
  // An already valid message returns the status unchanged, details included.
  if (json::utf8::Valid(status.error_message())) return status;
  return grpc::Status(status.error_code(), json::utf8::ToValid(status.error_message()), status.error_details());
}

grpc::Status ToStatus(const std::exception_ptr& err) {
  if (!err) return grpc::Status::OK;
  try {
    std::rethrow_exception(err);
  } catch (const StatusError& e) {
    return WithValidMessage(e.Status());
  } catch (const contextx::ContextError& e) {
    return grpc::Status(e.Kind() == contextx::ErrKind::kDeadlineExceeded
                            ? grpc::StatusCode::DEADLINE_EXCEEDED
                            : grpc::StatusCode::CANCELLED,
                        e.what());
  } catch (...) {
    // errors::Text gives the error's text; a non-UTF-8 message is repaired like a StatusError's.
    return WithValidMessage(grpc::Status(grpc::StatusCode::UNKNOWN, errors::Text(err)));
  }
}

}  // namespace kit::grpcserver

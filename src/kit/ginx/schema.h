// The small records HTTP replies are made of.
#pragma once

#include <cstdint>
#include <string>

#include "kit/json/fields.h"

namespace kit::schema {

// The error body of a reply whose error names no field.
struct ErrorItem {
  std::int64_t Code = 0;
  std::string Message;
  std::string Field;
  std::string Detail;

  KIT_FIELDS(ErrorItem,
             KIT_FIELD(Code, "code"),
             KIT_FIELD(Message, "message"),
             KIT_FIELD(Field, "field"),
             KIT_FIELD(Detail, "detail"))
};

struct IDResult {
  std::string ID;

  KIT_FIELDS(IDResult, KIT_FIELD(ID, "id"))
};

struct InsertedIDResult {
  std::string ID;

  KIT_FIELDS(InsertedIDResult, KIT_FIELD(ID, "InsertedID"))
};

// A status text; its text is itself. The one in use is OKStatus.
using StatusText = std::string;
inline const std::string& String(const StatusText& s) { return s; }
inline constexpr const char* OKStatus = "OK";

struct StatusResult {
  StatusText Status;

  KIT_FIELDS(StatusResult, KIT_FIELD(Status, "status"))
};

// {"id": id}
inline IDResult NewIDResult(std::string id) { return IDResult{std::move(id)}; }
// {"InsertedID": id}
inline InsertedIDResult NewInsertedIDResult(std::string id) {
  return InsertedIDResult{std::move(id)};
}

}  // namespace kit::schema

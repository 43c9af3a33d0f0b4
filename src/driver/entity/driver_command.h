// The request records that an instruction record keeps whole: a command sent to a device and a
// tag write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/json/json.h"

namespace drvsvc::entity {

// Who signed off a command.
struct ElectronicSignature {
  std::string Username;
  std::optional<std::vector<std::string>> Authorizer;
  std::string CauseDescription;

  KIT_FIELDS(ElectronicSignature, KIT_FIELD(Username, "username"), KIT_FIELD(Authorizer, "authorizer"),
             KIT_FIELD(CauseDescription, "causeDescription"))
  friend bool operator==(const ElectronicSignature&, const ElectronicSignature&) = default;
};

// One command of a platform table for one of its records.
struct Command {
  std::string Table;        // platform table id
  std::string TableData;    // record (device) id
  std::string Name;         // the command's name in the definition list
  std::string TableId;
  std::string TableDataId;
  std::string Type;
  int64_t Retry = 0;        // further tries after a failed one
  nlohmann::json Params;    // object: values by parameter name
  std::string ParamsScript;
  std::optional<std::vector<ElectronicSignature>> Signatures;
  std::optional<std::vector<std::string>> Authorizers;

  KIT_FIELDS(Command, KIT_FIELD(Table, "table"), KIT_FIELD(TableData, "tableData"), KIT_FIELD(Name, "name"),
             KIT_FIELD(TableId, "tableId"), KIT_FIELD(TableDataId, "tableDataId"), KIT_FIELD(Type, "type"),
             KIT_FIELD(Retry, "retry"), KIT_FIELD(Params, "params"), KIT_FIELD(ParamsScript, "paramsScript"),
             KIT_FIELD(Signatures, "signatures"), KIT_FIELD(Authorizers, "authorizers"))
  friend bool operator==(const Command&, const Command&) = default;
};

// A value written to one data point (tag) of a device.
struct WriteTag {
  std::string Table;      // platform table id
  std::string TableData;  // record (device) id
  std::string ID;         // the tag's id
  nlohmann::json Params;  // the value to write, handed to the driver unchanged

  KIT_FIELDS(WriteTag, KIT_FIELD(Table, "table"), KIT_FIELD(TableData, "tableData"), KIT_FIELD(ID, "id"),
             KIT_FIELD(Params, "params"))
  friend bool operator==(const WriteTag&, const WriteTag&) = default;
};

}  // namespace drvsvc::entity

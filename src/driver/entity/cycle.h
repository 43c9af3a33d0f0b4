// Cleaning and archiving plans of instruction records: the API form of a plan (CycleConfig, its
// editable part CycleInput), the row that stores it (CycleEntity, table "driver_instruct_cron"),
// its time settings (ExecTimeConfig) with their validation and the cron expression of yearly
// plans, the condition that picks instruction records, the request of a one-time run, and the
// operation-log record of plan changes and runs.
//
//   CycleConfig plan;                 // decoded from a request body
//   plan.TaskType = kTaskClean;       // from the route group, never from the body
//   plan.Validate();                  // throws a plain error; normalises the time settings
//   CycleEntity row = plan.ToEntity();  // throws ResponseError 130040010 naming the column
//
// Nothing here touches storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"
#include "kit/json/json.h"
#include "kit/util/timex/timex.h"

namespace drvsvc::entity {

// The task types of plans and one-time runs: "clean" deletes instruction records, "archive"
// moves them into the archive tables.
inline constexpr std::string_view kTaskClean = "clean";
inline constexpr std::string_view kTaskArchive = "archive";

// The cycle types of plans.
inline constexpr std::string_view kCycleYear = "year";
inline constexpr std::string_view kCycleMonth = "month";
inline constexpr std::string_view kCycleWeek = "week";
inline constexpr std::string_view kCycleDay = "day";

inline constexpr std::string_view kCycleTable = "driver_instruct_cron";

// A reference with its display name.
struct IdName {
  std::string Id;
  std::string Name;
  KIT_FIELDS(IdName, KIT_FIELD(Id, "id"), KIT_FIELD(Name, "name"))
  friend bool operator==(const IdName&, const IdName&) = default;
};

// Who made a change and from where.
struct UserInfo {
  std::string UserName;    // the caller's user id as the token names it
  std::string RemoteAddr;  // the caller's address

  // Takes each member of change that is not empty.
  void UpdateNonNil(const UserInfo& change);

  KIT_FIELDS(UserInfo, KIT_FIELD(UserName, "user"), KIT_FIELD(RemoteAddr, "remoteAddr"))
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// Which instruction records a plan or a one-time run covers; an absent or empty member does not
// restrict. Whether a list was given at all matters to the stored row, so lists keep absence.
struct Condition {
  std::optional<IdName> TableRecord;         // records whose record list mentions its id
  kit::entitys::OptList<IdName> Tables;      // records of any of these table ids
  kit::entitys::OptList<IdName> Users;       // records sent by any of these user ids
  kit::entitys::OptList<IdName> Commands;    // records whose command name is any Name here

  KIT_FIELDS(Condition, KIT_FIELD(TableRecord, "tableData", kit::json::omitempty),
             KIT_FIELD(Tables, "tables", kit::json::omitempty),
             KIT_FIELD(Users, "users", kit::json::omitempty),
             KIT_FIELD(Commands, "commands", kit::json::omitempty))
  friend bool operator==(const Condition& a, const Condition& b) {
    using L = std::optional<std::vector<IdName>>;
    return a.TableRecord == b.TableRecord && static_cast<const L&>(a.Tables) == static_cast<const L&>(b.Tables) &&
           static_cast<const L&>(a.Users) == static_cast<const L&>(b.Users) &&
           static_cast<const L&>(a.Commands) == static_cast<const L&>(b.Commands);
  }
};

// When within its period a plan runs.
struct ExecTimeConfig {
  std::string Month;    // month of a yearly plan: "JAN" ... or "January" ...
  int TimeMonth = 0;    // 1-12, set by Validate from Month; not serialised
  std::string Weekday;  // weekday of a weekly plan: "MON" ... or "Monday" ...
  int TimeWeek = 0;     // 0-6 (0 Sunday), set by Validate from Weekday; not serialised
  std::int64_t Day = 0;  // day of the month of monthly and yearly plans; 1-28 after Validate
  std::string HMS;       // "10:30:00"

  // Takes hms, month and weekday when not empty and day when not 0.
  void UpdateNonNil(const ExecTimeConfig& change);
  // Checks the settings for the cycle type and normalises them in place (the day clamped to
  // 1-28, the texts the type does not use cleared, the month and weekday numbers set). Throws a
  // plain error: "不支持的月份: %s", "不支持的星期: %s". A cycle type outside the four passes with
  // only the day clamped. The time of day is left to the scheduler, which refuses what it cannot
  // read.
  void Validate(std::string_view cycleType);
  // The six-field cron expression (seconds first) of a yearly plan; the month number comes from
  // Validate. Throws a plain error: "不支持的周期类型: %s" for any other type, "不支持的时间: %s"
  // for a time of day shorter than "hh:mm:ss".
  std::string toCronExp(std::string_view cycleType) const;
  // The JSON text; empty when it cannot be written.
  std::string JSONString() const;
  const std::string& ToTimeString() const { return HMS; }

  KIT_FIELDS(ExecTimeConfig, KIT_FIELD(Month, "month", kit::json::omitempty),
             KIT_FIELD(Weekday, "weekday", kit::json::omitempty),
             KIT_FIELD(Day, "day", kit::json::omitempty), KIT_FIELD(HMS, "hms"))
  friend bool operator==(const ExecTimeConfig&, const ExecTimeConfig&) = default;
};

// The editable part of a plan; in JSON its members and its condition's stand at the top level.
struct CycleInput {
  std::string Id;                 // 24 hex digits, made at creation when empty
  std::optional<bool> Disabled;   // absent: not given
  std::string PlanName;
  std::int64_t Cycle = 0;         // every Cycle days, weeks, months or years
  std::string CycleTyle;          // a free text kept beside the cycle type; nothing reads it
  std::string CycleType;          // "year", "month", "week" or "day"
  ExecTimeConfig TimeConfig;
  bool CleanArchive = false;      // clean plans: also delete the archived records of the range
  ::drvsvc::entity::Condition Condition;

  // Takes name and cycle type when not empty, cycle when not 0, the disabled flag when given,
  // and the time settings by their own rule. Id, CycleTyle, CleanArchive and the condition are
  // never merged.
  void UpdateNonNil(const CycleInput& change);
  std::string JSONString() const;

  KIT_FIELDS(CycleInput, KIT_FIELD(Id, "id"), KIT_FIELD(Disabled, "disabled"),
             KIT_FIELD(PlanName, "name"), KIT_FIELD(Cycle, "cycle"),
             KIT_FIELD(CycleTyle, "cycleTyle"), KIT_FIELD(CycleType, "cycleType"),
             KIT_FIELD(TimeConfig, "timeConfig"), KIT_FIELD(CleanArchive, "cleanArchive"),
             KIT_EMBED(Condition))
  friend bool operator==(const CycleInput&, const CycleInput&) = default;
};

struct CycleEntity;
struct OperationLog;

// The API form of a plan.
struct CycleConfig {
  ::drvsvc::entity::CycleInput CycleInput;
  bool Valid = false;  // set by a successful Validate, cleared by UpdateNonNil; not serialised
  UserInfo User;
  std::string TaskType;  // "clean" or "archive"
  kit::timex::Time LastEdit;
  kit::timex::Time CreateTime;

  // The row; throws ResponseError 400, code 130040010, field = the column, when a member cannot
  // be encoded.
  CycleEntity ToEntity() const;
  // Fills the receiver from the row. Throws ResponseError 400: 130040012 "数据为空" for no row,
  // 130040010 naming the column for a JSON text that does not decode.
  CycleConfig& FromEntity(const CycleEntity* row);
  // Merges the editable part, then the user's members that are not empty; clears Valid.
  void UpdateNonNil(const CycleConfig& change);
  // Succeeds at once when Valid; else checks cycle > 0 ("cycle must be greater than 0"), the name
  // ("计划名称为空") and the time settings, and sets Valid. Throws plain errors.
  void Validate();
  // The cron expression of a validated yearly plan; empty for any other.
  std::string ToCronExp() const;
  // The operation log of a scheduled run that handled n records and deleted an archived ones.
  OperationLog GenerateLog(std::int64_t n, std::int64_t an) const;
  std::string JSONString() const { return CycleInput.JSONString(); }

  KIT_FIELDS(CycleConfig, KIT_EMBED(CycleInput), KIT_FIELD(User, "user"),
             KIT_FIELD(TaskType, "taskType"), KIT_FIELD(LastEdit, "lastEdit"),
             KIT_FIELD(CreateTime, "createTime"))
};

// One plan, a row of "driver_instruct_cron". Text members that may be missing are nullable.
struct CycleEntity {
  std::string ID;
  std::string PlanName;
  std::optional<bool> Disabled;
  std::optional<std::string> TableRecord;  // JSON of the condition's IdName
  std::optional<std::string> Tables;       // JSON lists of IdName
  std::optional<std::string> Users;
  std::optional<std::string> Commands;
  std::string CycleTyle;
  std::int64_t Cycle = 0;
  std::string CycleType;
  std::optional<std::string> TimeConfig;  // JSON of the ExecTimeConfig
  bool CleanArchive = false;
  std::string TaskType;
  std::optional<std::string> User;  // JSON of the UserInfo
  std::optional<kit::timex::Time> CreateTime;
  std::optional<kit::timex::Time> LastEdit;

  static constexpr std::string_view TableName() { return kCycleTable; }
  static const kit::entitys::TableDef& Columns();

  // The row's JSON keys are the single-plan routes' answer; the two times are stored in the
  // columns "createTime" and "lastEdit" but keyed "create_time" and "last_edit".
  KIT_FIELDS(CycleEntity, KIT_FIELD(ID, "id"), KIT_FIELD(PlanName, "name"),
             KIT_FIELD(Disabled, "disabled"),
             KIT_FIELD(TableRecord, "table_record", kit::json::omitempty),
             KIT_FIELD(Tables, "tables", kit::json::omitempty),
             KIT_FIELD(Users, "users", kit::json::omitempty),
             KIT_FIELD(Commands, "commands", kit::json::omitempty),
             KIT_FIELD(CycleTyle, "cycle_tyle"), KIT_FIELD(Cycle, "cycle"),
             KIT_FIELD(CycleType, "cycle_type"), KIT_FIELD(TimeConfig, "time_config"),
             KIT_FIELD(CleanArchive, "clean_archive"), KIT_FIELD(TaskType, "task_type"),
             KIT_FIELD(User, "user"),
             KIT_FIELD(CreateTime, "create_time", kit::json::omitempty),
             KIT_FIELD(LastEdit, "last_edit", kit::json::omitempty))
};

// The time range of a one-time run: local time texts "2006-01-02 15:04:05", or empty.
struct OperationTime {
  std::string Lt;   // end, used when Lte is empty
  std::string Gt;   // start, used when Gte is empty
  std::string Lte;  // end
  std::string Gte;  // start

  // Gte, else Gt, read as local time; the zero time when both are empty. A key that is not empty
  // and does not read, either of the two, fails with 400, code 130040010, field "time", naming
  // the key and its text: dropping it would widen the range.
  kit::timex::Time GetStartTime() const;
  // The same over Lte, then Lt.
  kit::timex::Time GetEndTime() const;

  KIT_FIELDS(OperationTime, KIT_FIELD(Lt, "$lt"), KIT_FIELD(Gt, "$gt"), KIT_FIELD(Lte, "$lte"),
             KIT_FIELD(Gte, "$gte"))
  friend bool operator==(const OperationTime&, const OperationTime&) = default;
};

// The body of a one-time run.
struct OnetimeConfig {
  ::drvsvc::entity::Condition Condition;
  OperationTime Time;
  UserInfo User;              // filled by the handler
  bool CleanArchive = false;  // a clean run also deletes the archived records of the range

  OperationLog GenerateLog(std::string_view taskType, std::int64_t n, std::int64_t an) const;

  KIT_FIELDS(OnetimeConfig, KIT_EMBED(Condition), KIT_FIELD(Time, "time"), KIT_FIELD(User, "user"),
             KIT_FIELD(CleanArchive, "cleanArchive"))
};

// The record that goes to the platform's operation log.
struct OperationLog {
  std::string Type;
  std::string Message;
  nlohmann::json Data;  // the plan concerned; null when none
  std::string Diff;
  std::string RemoteAddr;
  IdName User;

  KIT_FIELDS(OperationLog, KIT_FIELD(Type, "type"), KIT_FIELD(Message, "message"),
             KIT_FIELD(Data, "data"), KIT_FIELD(Diff, "diff"), KIT_FIELD(RemoteAddr, "remoteAddr"),
             KIT_FIELD(User, "user"))
  friend bool operator==(const OperationLog&, const OperationLog&) = default;
};

// One scheduled plan as the plan scheduler holds it.
struct CronJob {
  std::uint64_t Job = 0;  // the scheduler's handle; 0 when none
  CycleConfig Config;
  std::string ProjectId;
};

KIT_JSON_CODEC_DECLARE(IdName)
KIT_JSON_CODEC_DECLARE(UserInfo)
KIT_JSON_CODEC_DECLARE(Condition)
KIT_JSON_CODEC_DECLARE(ExecTimeConfig)
KIT_JSON_CODEC_DECLARE(CycleInput)
KIT_JSON_CODEC_DECLARE(CycleConfig)
KIT_JSON_CODEC_DECLARE(CycleEntity)
KIT_JSON_CODEC_DECLARE(OperationTime)
KIT_JSON_CODEC_DECLARE(OnetimeConfig)
KIT_JSON_CODEC_DECLARE(OperationLog)

}  // namespace drvsvc::entity

/*
 * Implements the plan entities. Partial edits are merged, and validation normalises the time
 * settings in place. Yearly plans get a cron expression. Plans convert between API form and stored
 * row, whose list, user and time columns hold JSON text. The file also builds operation-log texts
 * and reads one-time ranges. Conversion failures become 400 response errors with code 130040010
 * naming the column, while validation failures are plain errors. The column and index tables
 * describe the stored table through CycleEntity::Columns.
 */
#include "driver/entity/cycle.h"
#include "kit/json/codec.h"

#include <array>
#include <utility>

#include "kit/errors/errors.h"
#include "kit/gofmt/gofmt.h"

namespace drvsvc::entity {

namespace ke = kit::entitys;

namespace {

// Code of every conversion failure: ColumnStep wraps failures with it, and ReadBound throws it
// with the field "time".
constexpr std::int64_t kCycleConvertCode = 130040010;
// Code of the error FromEntity throws for a null row.
constexpr std::int64_t kCodeNoRow = 130040012;

// Each entry maps a CycleEntity member to its column, type and nullability. ID is the key column
// and CreateTime the creation-time column. The text columns for condition lists, user and time
// settings carry JSON written by ToEntity.
constexpr ke::Column kCycleColumns[] = {
    {"ID", "id", ke::ColumnType::kText, 0, ke::kKeyColumn, "用户唯一标识"},
    {"PlanName", "name", ke::ColumnType::kText, 0, ke::kNotNull, "计划名称"},
    {"Disabled", "disabled", ke::ColumnType::kBool, 0, ke::kNullable, "是否禁用"},
    {"TableRecord", "table_record", ke::ColumnType::kText, 0, ke::kNullable, "指令资产"},
    {"Tables", "tables", ke::ColumnType::kText, 0, ke::kNullable, "指令模型"},
    {"Users", "users", ke::ColumnType::kText, 0, ke::kNullable, "指令用户"},
    {"Commands", "commands", ke::ColumnType::kText, 0, ke::kNullable, "指令名称"},
    {"CycleTyle", "cycle_tyle", ke::ColumnType::kText, 0, ke::kNullable, "制令范围"},
    {"Cycle", "cycle", ke::ColumnType::kInt, 0, ke::kNullable, "周期"},
    {"CycleType", "cycle_type", ke::ColumnType::kText, 0, ke::kNullable, "周期类型"},
    {"TimeConfig", "time_config", ke::ColumnType::kText, 0, ke::kNullable, "时间配置"},
    {"CleanArchive", "clean_archive", ke::ColumnType::kBool, 0, ke::kNullable,
     "清除时是否同时清除同类型归档信息"},
    {"TaskType", "task_type", ke::ColumnType::kText, 0, ke::kNotNull, "配置类型"},
    {"User", "user", ke::ColumnType::kText, 0, ke::kNullable, "用户信息"},
    {"CreateTime", "createTime", ke::ColumnType::kTime, 0, ke::kCreateTimeColumn, "创建时间"},
    {"LastEdit", "lastEdit", ke::ColumnType::kTime, 0, ke::kNotNull, "修改时间"},
};

// Plan names are unique per task type: the store refuses the second of two plans created at
// once, where a check before the insert could let both through.
constexpr ke::Index kCycleIndexes[] = {
    {"idx_driver_instruct_cron_name", {ke::IndexColumn{"name"}, ke::IndexColumn{"task_type"}}, 2, true},
};

// A month at index i gives TimeMonth i+1, so "MAR" or "March" becomes 3.
constexpr std::array<std::string_view, 12> kMonthAbbr = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 12> kMonthName = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Sunday comes first, so the index is TimeWeek directly: "WED" or "Wednesday" becomes 3.
constexpr std::array<std::string_view, 7> kWeekAbbr = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr std::array<std::string_view, 7> kWeekName = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// The position of text in either list (exact, case-sensitive), or -1.
template <std::size_t N>
int IndexIn(std::string_view text, const std::array<std::string_view, N>& abbr,
            const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == abbr[i] || text == names[i]) return static_cast<int>(i);
  return -1;
}

// Throws a plain error with the formatted message; it is marked noreturn, so the callers' checks
// need no else branch.
template <class... A>
[[noreturn]] void Plain(std::string_view format, const A&... args) {
  throw kit::errors::PlainError(kit::gofmt::Sprintf(format, args...));
}

// Runs step; a failure becomes the conversion error naming the column, the failure as cause.
template <class F>
void ColumnStep(std::string_view column, F&& step) {
  try {
    step();
  } catch (...) {
    throw kit::errors::WrapResponseWithField(std::current_exception(), 400, std::string(column),
                                             kCycleConvertCode, std::nullopt, "");
  }
}

template <class T>
void EncodeInto(std::string_view column, const T& value, std::optional<std::string>& out) {
  // out is assigned only after Marshal succeeds, so on failure it keeps its earlier value.
  ColumnStep(column, [&] { out = kit::json::Marshal(value); });
}

template <class T>
void DecodeFrom(std::string_view column, const std::optional<std::string>& text, T& out) {
  // A null column leaves out untouched, so FromEntity keeps the receiver's current value instead
  // of resetting it.
  if (!text) return;
  ColumnStep(column, [&] { kit::json::Unmarshal(*text, out); });
}

template <class T>
std::string JSONOf(const T& value) {
  // Any encoding failure yields the empty string, which both JSONString methods return.
  try {
    return kit::json::Marshal(value);
  } catch (...) {
    return {};
  }
}

// One key of a one-time range read as local time; none when its text is empty. A text that does
// not read refuses the run, naming the key and its value.
std::optional<kit::timex::Time> ReadBound(std::string_view key, const std::string& text) {
  // An empty text leaves that side of the range unbounded.
  if (text.empty()) return std::nullopt;
  try {
    return kit::timex::ParseDateTime(text, kit::timex::Location::Local());
  } catch (const kit::timex::ParseError&) {
    throw kit::errors::NewResponseWithField(400, "time", kCycleConvertCode, std::nullopt,
                                            "时间范围 %s 的值 [%s] 转换为时间格式错误, 应为 yyyy-MM-dd HH:mm:ss", key,
                                            text);
  }
}

// One side of a one-time range: the first key, else the second. Both keys are read, so that a
// bound that does not read is refused even beside one that does rather than silently dropped.
kit::timex::Time ReadSide(std::string_view firstKey, const std::string& first, std::string_view secondKey,
                          const std::string& second) {
  auto a = ReadBound(firstKey, first);
  auto b = ReadBound(secondKey, second);
  // Gte empty and Gt set gives Gt's time, and both empty gives the zero time. If Gte reads but Gt
  // is malformed, the call still throws, because b is read first.
  return a ? *a : b.value_or(kit::timex::Time{});
}

}  // namespace

// ---- merges ------------------------------------------------------------------------------------

void UserInfo::UpdateNonNil(const UserInfo& change) {
  // An empty text never clears a member; a change can only set values.
  if (!change.UserName.empty()) UserName = change.UserName;
  if (!change.RemoteAddr.empty()) RemoteAddr = change.RemoteAddr;
}

void ExecTimeConfig::UpdateNonNil(const ExecTimeConfig& change) {
  if (!change.HMS.empty()) HMS = change.HMS;
  if (!change.Month.empty()) Month = change.Month;
  if (!change.Weekday.empty()) Weekday = change.Weekday;
  // A day of 0 counts as not given, so a merge never resets the day; Validate clamps it later.
  if (change.Day != 0) Day = change.Day;
}

void CycleInput::UpdateNonNil(const CycleInput& change) {
  if (!change.PlanName.empty()) PlanName = change.PlanName;
  if (!change.CycleType.empty()) CycleType = change.CycleType;
  if (change.Cycle != 0) Cycle = change.Cycle;
  // This tests presence, not value, so a change carrying disabled false re-enables the plan.
  if (change.Disabled) Disabled = change.Disabled;
  // TimeMonth and TimeWeek are not merged; they stay as they were until Validate recomputes them.
  TimeConfig.UpdateNonNil(change.TimeConfig);
}

void CycleConfig::UpdateNonNil(const CycleConfig& change) {
  CycleInput.UpdateNonNil(change.CycleInput);
  User.UpdateNonNil(change.User);
  // Cleared so that the next Validate rechecks the merged values and recomputes the month and
  // weekday numbers.
  Valid = false;
}

// ---- validation and the yearly cron expression -------------------------------------------------

void ExecTimeConfig::Validate(std::string_view cycleType) {
  // Clamping to 28 keeps the day present in every month including February: 31 becomes 28, and 0
  // or -5 becomes 1.
  if (Day <= 0) Day = 1;
  if (Day > 28) Day = 28;
  if (cycleType == kCycleYear) {
    int i = IndexIn(Month, kMonthAbbr, kMonthName);
    if (i < 0) Plain("不支持的月份: %s", Month);
    // "OCT" sits at index 9, giving TimeMonth 10.
    TimeMonth = i + 1;
    Weekday.clear();
  } else if (cycleType == kCycleWeek) {
    int i = IndexIn(Weekday, kWeekAbbr, kWeekName);
    if (i < 0) Plain("不支持的星期: %s", Weekday);
    TimeWeek = i;
    Month.clear();
    // Weekly plans use no day, so it is zeroed after the clamp and then omitted from the JSON.
    Day = 0;
  } else if (cycleType == kCycleDay) {
    Day = 0;
    Month.clear();
    Weekday.clear();
  } else if (cycleType == kCycleMonth) {
    Month.clear();
    Weekday.clear();
  }
}

std::string ExecTimeConfig::toCronExp(std::string_view cycleType) const {
  // Only yearly plans produce an expression here.
  if (cycleType != kCycleYear) Plain("不支持的周期类型: %s", cycleType);
  if (HMS.size() < 8) Plain("不支持的时间: %s", HMS);
  // HMS "10:30:05" with Day 15 and TimeMonth 3 gives "05 30 10 15 3 *": seconds, minutes, hours,
  // day, month, any weekday. Only the length is checked, and the fields are taken by position.
  return kit::gofmt::Sprintf("%s %s %s %d %d *", HMS.substr(6, 2), HMS.substr(3, 2), HMS.substr(0, 2),
                             Day, TimeMonth);
}

void CycleConfig::Validate() {
  // A validated plan is not rechecked until UpdateNonNil clears Valid.
  if (Valid) return;
  if (CycleInput.Cycle <= 0) Plain("cycle must be greater than 0");
  if (CycleInput.PlanName.empty()) Plain("计划名称为空");
  CycleInput.TimeConfig.Validate(CycleInput.CycleType);
  // Reached only when every check passed. A throw leaves Valid false, though the time settings may
  // already be partly normalised.
  Valid = true;
}

std::string CycleConfig::ToCronExp() const {
  try {
    return CycleInput.TimeConfig.toCronExp(CycleInput.CycleType);
  } catch (const std::exception&) {
    return {};
  }
}

// ---- conversions -------------------------------------------------------------------------------

const ke::TableDef& CycleEntity::Columns() {
  // Built once, on the first call.
  static const ke::TableDef t{kCycleTable, kCycleColumns, kCycleIndexes};
  return t;
}

CycleEntity CycleConfig::ToEntity() const {
  const auto& in = CycleInput;
  CycleEntity row;
  row.ID = in.Id;
  row.PlanName = in.PlanName;
  row.Disabled = in.Disabled;
  row.CycleType = in.CycleType;
  row.CycleTyle = in.CycleTyle;
  row.Cycle = in.Cycle;
  row.CleanArchive = in.CleanArchive;
  // The task type comes from the plan itself, not from its editable input.
  row.TaskType = TaskType;
  // An absent condition member leaves its column null, while a present but empty list is stored as
  // its JSON.
  if (in.Condition.TableRecord) EncodeInto("table_record", *in.Condition.TableRecord, row.TableRecord);
  if (in.Condition.Tables) EncodeInto("tables", *in.Condition.Tables, row.Tables);
  if (in.Condition.Users) EncodeInto("users", *in.Condition.Users, row.Users);
  if (in.Condition.Commands) EncodeInto("commands", *in.Condition.Commands, row.Commands);
  // The user and time settings are always encoded, so these two columns are never null in rows
  // written here.
  EncodeInto("user", User, row.User);
  EncodeInto("time_config", in.TimeConfig, row.TimeConfig);
  row.CreateTime = CreateTime;
  row.LastEdit = LastEdit;
  return row;
}

CycleConfig& CycleConfig::FromEntity(const CycleEntity* row) {
  // A null row is refused before any member of the receiver is touched.
  if (row == nullptr) throw kit::errors::New400Response(kCodeNoRow, "数据为空");
  auto& in = CycleInput;
  in.Id = row->ID;
  in.PlanName = row->PlanName;
  in.Disabled = row->Disabled;
  in.CycleTyle = row->CycleTyle;
  in.CycleType = row->CycleType;
  in.Cycle = row->Cycle;
  in.CleanArchive = row->CleanArchive;
  TaskType = row->TaskType;
  // Columns decode in this order. A failure in a later one leaves the earlier members already
  // overwritten.
  DecodeFrom("table_record", row->TableRecord, in.Condition.TableRecord);
  DecodeFrom("tables", row->Tables, in.Condition.Tables);
  DecodeFrom("users", row->Users, in.Condition.Users);
  DecodeFrom("commands", row->Commands, in.Condition.Commands);
  DecodeFrom("user", row->User, User);
  DecodeFrom("time_config", row->TimeConfig, in.TimeConfig);
  // A missing time becomes the zero time.
  LastEdit = row->LastEdit.value_or(kit::timex::Time());
  CreateTime = row->CreateTime.value_or(kit::timex::Time());
  return *this;
}

std::string ExecTimeConfig::JSONString() const { return JSONOf(*this); }
std::string CycleInput::JSONString() const { return JSONOf(*this); }

// ---- operation logs ----------------------------------------------------------------------------

namespace {

OperationLog LogOf(const UserInfo& user) {
  OperationLog log;
  log.RemoteAddr = user.RemoteAddr;
  // The user name serves as both the id and the display name.
  log.User = IdName{user.UserName, user.UserName};
  return log;
}

}  // namespace

OperationLog CycleConfig::GenerateLog(std::int64_t n, std::int64_t an) const {
  OperationLog log = LogOf(User);
  const std::string& name = CycleInput.PlanName;
  // Any task type other than "clean" is logged as archiving.
  if (TaskType == kTaskClean) {
    log.Type = "定时清除指令状态";
    log.Message = "定时清除指令状态: " + name;
    log.Diff = kit::gofmt::Sprintf("定时清除指令状态计划%s执行,清除指令状态%d条", name, n);
    // The archived count is appended only when the plan also cleans the archive.
    if (CycleInput.CleanArchive) log.Diff += kit::gofmt::Sprintf(",清除归档指令状态%d条", an);
  } else {
    log.Type = "定时归档指令状态";
    log.Message = "定时归档指令状态: " + name;
    log.Diff = kit::gofmt::Sprintf("定时归档指令状态计划%s执行,归档指令状态%d条", name, n);
  }
  return log;
}

OperationLog OnetimeConfig::GenerateLog(std::string_view taskType, std::int64_t n, std::int64_t an) const {
  OperationLog log = LogOf(User);
  // The task type comes from the caller, since the body carries none.
  if (taskType == kTaskClean) {
    log.Type = log.Message = "一次性清除指令状态";
    log.Diff = kit::gofmt::Sprintf("执行一次性清除指令状态,清除%d条", n);
    if (CleanArchive) log.Diff += kit::gofmt::Sprintf(",清除同范围归档指令记录%d条", an);
  } else {
    // Any task type other than "clean" is logged as archiving.
    log.Type = log.Message = "一次归档性指令状态";
    log.Diff = kit::gofmt::Sprintf("执行一次性归档指令状态,归档%d条", n);
  }
  return log;
}

// ---- one-time ranges ---------------------------------------------------------------------------

kit::timex::Time OperationTime::GetStartTime() const { return ReadSide("$gte", Gte, "$gt", Gt); }
// Both keys are read even when the first is set, so a malformed fallback still fails.
kit::timex::Time OperationTime::GetEndTime() const { return ReadSide("$lte", Lte, "$lt", Lt); }

// Defines the JSON codecs declared in cycle.h for each of these types.
KIT_JSON_CODEC_DEFINE(IdName)
KIT_JSON_CODEC_DEFINE(UserInfo)
KIT_JSON_CODEC_DEFINE(Condition)
KIT_JSON_CODEC_DEFINE(ExecTimeConfig)
KIT_JSON_CODEC_DEFINE(CycleInput)
KIT_JSON_CODEC_DEFINE(CycleConfig)
KIT_JSON_CODEC_DEFINE(CycleEntity)
KIT_JSON_CODEC_DEFINE(OperationTime)
KIT_JSON_CODEC_DEFINE(OnetimeConfig)
KIT_JSON_CODEC_DEFINE(OperationLog)

}  // namespace drvsvc::entity

/*
 * Implements the plan handlers once, each taking a Group that fixes the task type and the failure
 * prefixes, and implements the archived-record handlers separately. The plan handlers write their
 * own answers: every step that can fail catches its error, writes a 400 JSON string (prefix plus
 * cause) and returns, so a later step runs only after the earlier ones succeed. The writing
 * handlers first derive the user from the token, then bind the body, then call the business
 * object. Logs and LogById answer failures through ResError instead.
 */
#include "driver/api/instruct_cycle.h"

#include <exception>
#include <string>
#include <tuple>
#include <vector>

#include "driver/api/driver_api_request.h"
#include "driver/api/instruct_cycle_extjson.h"
#include "kit/errors/errors.h"
#include "kit/ginx/ginx.h"
#include "kit/gofmt/gofmt.h"
#include "kit/json/codec.h"

namespace drvsvc::api {

namespace ginx = kit::ginx;

using entity::UserInfo;

// What tells the two plan groups apart: the task type and the prefixes of their failures.
struct InstructCycleApi::Group {
  // The task type given to every business call the group makes.
  std::string_view taskType;
  // Failure prefixes of create, update, delete and one-time runs; the clean group uses the same
  // text for save and update.
  std::string_view saveFailed;
  std::string_view updateFailed;
  std::string_view deleteFailed;
  std::string_view onetimeFailed;
  bool rereadFailureAnswered;  // the archiving group answers a failed re-read of a new plan with null
};

namespace {

// The prefix of every body-decoding failure, in both groups.
constexpr std::string_view kBodyFailed = "解析请求数据出错:";

// The text of the exception being handled, so it is meaningful only inside a catch block.
std::string CurrentText() { return kit::errors::Text(std::current_exception()); }

// The framework's JSON rendering: the value as JSON with the status, no substitutions.
template <class T>
void Render(HttpContext& c, int status, const T& value) {
  // The value is marshalled as is, so a text answer reaches the client as a quoted JSON string.
  c.Data(status, ginx::kJSONContentType, kit::json::Marshal(value));
}
void RenderText(HttpContext& c, int status, const std::string& text) { Render(c, status, text); }
void Fail(HttpContext& c, std::string_view prefix, const std::string& cause) {
  RenderText(c, 400, std::string(prefix) + cause);
}

// The framework's JSON binding; false (the 400 answer written) when the body does not decode.
template <class T>
bool Bind(HttpContext& c, T& target) {
  try {
    kit::json::Unmarshal(c.Body(), target);
    return true;
  } catch (const std::exception& e) {
    // Once the 400 is written, callers must return without writing a second answer.
    Fail(c, kBodyFailed, ginx::detail::DecoderText(e, c.Body()));
    return false;
  }
}

// The client's address without its port, as the framework derives it.
std::string ClientIP(const std::string& remote) {
  // A bracketed address gives the part between the brackets: "[::1]:8080" gives "::1". Without a
  // closing bracket the whole text is returned.
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    return end == std::string::npos ? remote : remote.substr(1, end - 1);
  }
  auto colon = remote.rfind(':');
  if (colon == std::string::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

// Clean group: if the plan is saved but its re-read fails, the answer is a 400 with the save
// prefix.
constexpr InstructCycleApi::Group kCleanGroup{"clean", "保存周期清除配置出错:", "保存周期清除配置出错:",
                                              "删除周期清除配置出错:", "执行一次性清除计划出错:", true};
// Archive group: if the re-read fails, the answer is 201 with null, because the plan was already
// stored.
constexpr InstructCycleApi::Group kArchiveGroup{"archive", "保存周期归档配置出错:", "更新周期归档配置出错:",
                                                "删除周期归档配置出错:", "执行一次性归档指令状态出错:", false};
}  // namespace

std::optional<UserInfo> InstructCycleApi::deriveUserInfo(HttpContext& c) const {
  UserInfo user;
  try {
    // Only the user id is kept. Any failure, a missing token included, is answered with 400 and
    // yields none.
    user.UserName = Auth->ParseUserID(c.Ctx(), ginx::GetToken(c)).userID;
  } catch (...) {
    RenderText(c, 400, kit::gofmt::Sprintf("验证用户出错:%s", CurrentText()));
    return std::nullopt;
  }
  std::string forwarded = c.GetHeader("X-Forwarded-For");
  user.RemoteAddr = forwarded.substr(0, forwarded.find(','));
  if (user.RemoteAddr.empty()) user.RemoteAddr = c.GetHeader("X-Real-Ip");
  if (user.RemoteAddr.empty()) user.RemoteAddr = ClientIP(c.RemoteAddr());
  return user;
}

void InstructCycleApi::List(HttpContext& c, const Group& g) const {
  gormdb::QueryOption query;
  // An unreadable query answers 400 instead of a full list; an empty one selects all plans.
  if (std::string text = c.Query("query"); !text.empty()) {
    try {
      kit::json::Unmarshal(text, query);
    } catch (const std::exception& e) {
      Fail(c, "解析query失败:", e.what());
      return;
    }
  }
  std::vector<entity::CycleConfig> plans;
  std::int64_t count = 0;
  try {
    count = CycleBll->QueryConfigs(c.Ctx(), ginx::GetProjectName(c), query, g.taskType, plans);
  } catch (...) {
    RenderText(c, 400, CurrentText());
    return;
  }
  // The total goes into the Count header only when the query sets WithCount.
  if (query.WithCount.value_or(false)) ginx::SetCount(c, count);
  Render(c, 200, plans);
}

void InstructCycleApi::ByName(HttpContext& c, const Group& g) const {
  const std::string name = c.Param("name");
  try {
    auto row = CycleBll->GetByName(c.Ctx(), ginx::GetProjectName(c), name, g.taskType);
    // A missing plan is not an error: it answers 200 with the JSON literal null.
    if (row)
      Render(c, 200, *row);
    else
      c.Data(200, ginx::kJSONContentType, "null");
  } catch (...) {
    RenderText(c, 400, CurrentText());
  }
}

void InstructCycleApi::Create(HttpContext& c, const Group& g) const {
  // The user is derived before the body is bound, so a bad token is reported ahead of a bad body.
  auto user = deriveUserInfo(c);
  if (!user) return;
  entity::CycleConfig plan;
  if (!Bind(c, plan)) return;
  const std::string project = ginx::GetProjectName(c);
  std::string id;
  try {
    // Inside the same try block, so an unaddressable name fails with the save prefix, as a store
    // failure would.
    CheckAddressable("name", plan.CycleInput.PlanName);
    id = CycleBll->CreateConfig(c.Ctx(), project, g.taskType, &plan, *user);
  } catch (...) {
    Fail(c, g.saveFailed, CurrentText());
    return;
  }
  try {
    // The answer is the plan read back by the id the store returned, not the request's body.
    Render(c, 201, CycleBll->GetById(c.Ctx(), project, id, g.taskType));
  } catch (...) {
    if (g.rereadFailureAnswered)
      Fail(c, g.saveFailed, CurrentText());
    else
      c.Data(201, ginx::kJSONContentType, "null");
  }
}

void InstructCycleApi::Update(HttpContext& c, const Group& g) const {
  const std::string name = c.Param("name");
  auto user = deriveUserInfo(c);
  if (!user) return;
  entity::CycleConfig change;
  if (!Bind(c, change)) return;
  try {
    CheckAddressable("name", change.CycleInput.PlanName);  // a rename must stay addressable too
    // The answer is whatever the business object returns for the update.
    Render(c, 200, CycleBll->UpdateConfig(c.Ctx(), ginx::GetProjectName(c), name, g.taskType, &change, *user));
  } catch (...) {
    Fail(c, g.updateFailed, CurrentText());
  }
}

void InstructCycleApi::DeleteByName(HttpContext& c, const Group& g) const {
  const std::string name = c.Param("name");
  auto user = deriveUserInfo(c);
  if (!user) return;
  try {
    // A single-name delete uses the same list call as DeleteByList, with a list of one name.
    CycleBll->DeleteConfigs(c.Ctx(), ginx::GetProjectName(c), g.taskType, {name}, *user);
  } catch (...) {
    Fail(c, g.deleteFailed, CurrentText());
    return;
  }
  RenderText(c, 200, "删除成功");
}

void InstructCycleApi::DeleteByList(HttpContext& c, const Group& g) const {
  auto user = deriveUserInfo(c);
  if (!user) return;
  std::vector<std::string> names;
  // The body must be a JSON array of plan names; the answer reports the count the business object
  // returns.
  if (!Bind(c, names)) return;
  std::int64_t n = 0;
  try {
    n = CycleBll->DeleteConfigs(c.Ctx(), ginx::GetProjectName(c), g.taskType, names, *user);
  } catch (...) {
    Fail(c, g.deleteFailed, CurrentText());
    return;
  }
  RenderText(c, 200, kit::gofmt::Sprintf("删除成功：%d条", n));
}

void InstructCycleApi::Onetime(HttpContext& c, const Group& g) const {
  auto user = deriveUserInfo(c);
  if (!user) return;
  entity::OnetimeConfig request;
  if (!Bind(c, request)) return;
  // Set after binding, so a User member in the body is always replaced by the token's caller.
  request.User = *user;
  std::int64_t n = 0, an = 0;
  try {
    std::tie(n, an) = CycleBll->ExecOnetime(c.Ctx(), ginx::GetProjectName(c), g.taskType, request);
  } catch (...) {
    Fail(c, g.onetimeFailed, CurrentText());
    return;
  }
  // An archive run reports one count. A clean run also reports the archive-information count, but
  // only when the request set CleanArchive.
  if (g.taskType == entity::kTaskArchive)
    RenderText(c, 200, kit::gofmt::Sprintf("一次性归档指令状态条数:%d", n));
  else if (request.CleanArchive)
    RenderText(c, 200, kit::gofmt::Sprintf("清除指令状态条数:%d, 归档信息%d条", n, an));
  else
    RenderText(c, 200, kit::gofmt::Sprintf("清除指令状态条数:%d", n));
}

void InstructCycleApi::CycleConfigs(HttpContext& c) const { List(c, kCleanGroup); }
void InstructCycleApi::CycleConfig(HttpContext& c) const { ByName(c, kCleanGroup); }
void InstructCycleApi::SaveCycle(HttpContext& c) const { Create(c, kCleanGroup); }
void InstructCycleApi::UpdateCycle(HttpContext& c) const { Update(c, kCleanGroup); }
void InstructCycleApi::DeleteCycle(HttpContext& c) const { DeleteByName(c, kCleanGroup); }
void InstructCycleApi::DeleteMulti(HttpContext& c) const { DeleteByList(c, kCleanGroup); }
void InstructCycleApi::SaveOnetime(HttpContext& c) const { Onetime(c, kCleanGroup); }

void InstructCycleApi::QueryACCs(HttpContext& c) const { List(c, kArchiveGroup); }
void InstructCycleApi::QueryACCByName(HttpContext& c) const { ByName(c, kArchiveGroup); }
void InstructCycleApi::SaveACC(HttpContext& c) const { Create(c, kArchiveGroup); }
void InstructCycleApi::UpdateACC(HttpContext& c) const { Update(c, kArchiveGroup); }
void InstructCycleApi::DeleteACCByName(HttpContext& c) const { DeleteByName(c, kArchiveGroup); }
void InstructCycleApi::DeleteACCs(HttpContext& c) const { DeleteByList(c, kArchiveGroup); }
void InstructCycleApi::ArchiveSaveOneTime(HttpContext& c) const { Onetime(c, kArchiveGroup); }

void InstructCycleApi::Logs(HttpContext& c) const {
  try {
    gormdb::QueryOption query;
    try {
      query = ReadExtendedQuery(c.Query("query"));
    } catch (const std::exception& e) {
      // A query that does not read is refused rather than answered with an unfiltered list.
      ginx::detail::ThrowParse(kit::errors::msg::kRequestParse, e.what());
    }
    auto [count, forms] = CycleBll->Query(c.Ctx(), ginx::GetProjectName(c), query);
    if (query.WithCount.value_or(false)) ginx::SetCount(c, count);
    ginx::ResJSON(c, 200, forms);
  } catch (...) {
    // Unlike the plan handlers, failures here, the ThrowParse error included, keep their own
    // status through ResError.
    ginx::ResError(c, std::current_exception());
  }
}

void InstructCycleApi::LogById(HttpContext& c) const {
  try {
    ginx::ResJSON(c, 200, CycleBll->Get(c.Ctx(), ginx::GetProjectName(c), c.Param("id")));
  } catch (...) {
    ginx::ResError(c, std::current_exception());
  }
}

void InstructCycleApi::RestoreLogByID(HttpContext& c) const {
  const std::string id = c.Param("id");
  try {
    // On failure the answer is a 400 carrying the bare cause without a prefix; on success it is
    // the id as a JSON string.
    CycleBll->RestoreById(c.Ctx(), ginx::GetProjectName(c), {id});
  } catch (...) {
    RenderText(c, 400, CurrentText());
    return;
  }
  RenderText(c, 200, id);
}

void InstructCycleApi::DeleteLogById(HttpContext& c) const {
  const std::string id = c.Param("id");
  try {
    CycleBll->Delete(c.Ctx(), ginx::GetProjectName(c), {id});
  } catch (...) {
    Fail(c, "删除归档日志错误:", CurrentText());
    return;
  }
  RenderText(c, 200, kit::gofmt::Sprintf("删除归档日志 [%s] 成功", id));
}

void InstructCycleApi::DeleteLogs(HttpContext& c) const {
  std::vector<std::string> ids;
  // The body must be a JSON array of ids; n is the count the business object reports.
  if (!Bind(c, ids)) return;
  std::int64_t n = 0;
  try {
    n = CycleBll->Delete(c.Ctx(), ginx::GetProjectName(c), ids);
  } catch (...) {
    Fail(c, "删除归档日志错误:", CurrentText());
    return;
  }
  RenderText(c, 200, kit::gofmt::Sprintf("删除归档日志成功，共删除 %d 条日志", n));
}

}  // namespace drvsvc::api

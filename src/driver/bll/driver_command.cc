// Command runs: the retry loop, one try, the definition lookup and the parameter script.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "apiclient/client.h"
#include "driver/bll/convert_value.h"
#include "driver/bll/driver.h"
#include "flow/jsengine/jsengine.h"
#include "kit/errors/errors.h"
#include "kit/json/codec.h"
#include "kit/logger/logger.h"

namespace drvsvc::bll {

using kit::contextx::Context;
using nlohmann::json;
namespace errors = kit::errors;

namespace {

// True only when the key is present, holds a string and that string equals want; a number or null
// value never matches, whatever its text.
bool TextIs(const json& m, const char* key, const std::string& want) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The first entry of the definition's form when it converts numbers, else null.
const json* NumberForm(const json& definition) {
  auto form = definition.find("form");
  if (form == definition.end() || !form->is_array() || form->empty()) return nullptr;
  const json& first = form->front();
  // Only the first form entry is looked at; a "number" type on any later entry leaves the
  // parameters unconverted.
  if (!first.is_object() || !TextIs(first, "type", "number")) return nullptr;
  return &first;
}

// The message passed here is replaced by closeTrail with the try's outcome; signatures and
// authorizers are copied only when the command carries them.
kit::entitys::LogSchema CommandEntry(const std::string& clientAddr, const std::string& userId,
                                     const entity::Command& cmd) {
  auto e = TryEntry("发送指令", cmd.Table, cmd.TableData, userId, clientAddr,
                    {{"name", cmd.Name}, {"params", cmd.Params}});
  if (cmd.Signatures) e.signatures = kit::json::ToValue(*cmd.Signatures);
  if (cmd.Authorizers) e.authorizers = kit::entitys::OptList<std::string>(*cmd.Authorizers);
  return e;
}

}  // namespace

// Tries up to Retry + 1 times: with Retry 2, n takes 2, 1 and 0, giving three tries. Each try
// opens its own trail, so each gets its own serial number, report and log entry. The first success
// is returned. After the last failure, or once ctx is done, the latest failure is rethrown.
// CheckRetry comes first because with Retry below zero the loop would not run and last would stay
// empty.
json Driver::Run(const Context& ctx, const std::string& triggerType, const std::string& clientAddr,
                 const std::string& project, const std::string& userId, const entity::Command& cmd) {
  CheckRetry(cmd);
  std::exception_ptr last;
  for (std::int64_t n = cmd.Retry; n >= 0; --n) {
    try {
      return run(ctx, triggerType, clientAddr, userId, project, cmd);
    } catch (...) {
      last = std::current_exception();
    }
    // A caller that gave up gets no further send to its device.
    if (ctx.Done()) break;
  }
  std::rethrow_exception(last);
}

// Takes userId before project, the reverse of Run; the call in Run passes them in this order. The
// two id checks come before any trail, so those failures leave no report and no log entry.
json Driver::run(const Context& ctx, const std::string& triggerType, const std::string& clientAddr,
                 const std::string& userId, const std::string& project, const entity::Command& cmd) {
  if (cmd.Table.empty()) throw errors::New400Response(130010052, "工作表id为空");
  if (cmd.TableData.empty()) throw errors::New400Response(130010053, "记录id为空");

  TryTrail trail = openTrail(triggerType, project, userId, CommandEntry(clientAddr, userId, cmd));
  // Built before the body runs, so closeTrail calls it with "fail" as well as with "success".
  trail.finalTrigger = finalTrigger(triggerType, project, userId, cmd.Table, cmd.TableData, cmd);
  return runClosed(ctx, trail, [&] {
    // The instruction record is stored, and the report armed, before the lookup, so a command that
    // is not found still leaves a record with its failure report.
    entity::DriverInstructSchema record = InstructRecord(userId, cmd.Table, {cmd.TableData});
    record.command = cmd;
    storeInstruct(ctx, trail, record);

    auto def = command(ctx, project, cmd);
    const auto log = kit::logger::WithContext(ctx);
    log.Debugf("处理后查询到的指令信息为: %+v", def.definition);
    applyParamsScript(ctx, def.definition);

    std::string text;
    try {
      text = kit::json::Marshal(def.definition);
    } catch (...) {
      throw errors::Wrap400Err(std::current_exception(), 130010036);
    }
    // The send flows start before the serving-service lookup and the device call, so they fire
    // even when 130010037 follows.
    sendTrigger(ctx, triggerType, project, userId, cmd.Table, cmd.TableData, cmd);
    const std::string service = servingService(project, def.tableId);
    // The try's serial number goes to the device call, the same one the report carries.
    json result = GrpcRun(ctx, project, service, def.tableId, def.recordId, trail.serialNo, std::move(text));
    return result;
  });
}

// With both TableId and TableDataId set, the table-level commands are searched for matching
// tableId, tableDataId and name. Otherwise the record's own commands are searched by tableDataId
// (when given) and name. The output ids stay cmd.Table and cmd.TableData unless a match used the
// given ids.
CommandDefinition Driver::command(const Context& ctx, const std::string& project, const entity::Command& cmd) const {
  CommandDefinition out{cmd.Table, cmd.TableData, nullptr};
  json list;
  const json* found = nullptr;
  // Keeps a pointer to the first matching object entry. It points into list, which lives until the
  // copy below. A list that is not an array leaves found null, which ends in 130010041.
  auto first = [&](auto&& matches) {
    if (!list.is_array()) return;
    for (const json& e : list)
      if (e.is_object() && matches(e)) {
        found = &e;
        return;
      }
  };
  if (!cmd.TableId.empty() && !cmd.TableDataId.empty()) {
    try {
      ApiClient->FindTableCommandById(ctx, project, cmd.Table, &list);
    } catch (...) {
      throw errors::Wrap400Err(std::current_exception(), 130010054);
    }
    first([&](const json& e) {
      return TextIs(e, "tableId", cmd.TableId) && TextIs(e, "tableDataId", cmd.TableDataId) &&
             TextIs(e, "name", cmd.Name);
    });
    if (found) {
      out.tableId = cmd.TableId;
      out.recordId = cmd.TableDataId;
    }
  } else {
    try {
      ApiClient->FindTableDataCommandById(ctx, project, cmd.Table, cmd.TableData, &list);
    } catch (...) {
      throw errors::Wrap400Err(std::current_exception(), 130010055);
    }
    if (!cmd.TableDataId.empty()) {
      first([&](const json& e) { return TextIs(e, "tableDataId", cmd.TableDataId) && TextIs(e, "name", cmd.Name); });
      if (found) out.recordId = cmd.TableDataId;
    } else {
      first([&](const json& e) { return TextIs(e, "name", cmd.Name); });
    }
  }
  // An empty matched entry counts as not found too.
  if (!found || found->empty()) throw errors::New400Response(130010041, "未找到指令");
  out.definition = *found;

  // The definition gets a parameter map of its own, so nothing a try does reaches the request.
  if (const json* form = NumberForm(out.definition)) {
    json params = json::object();
    if (cmd.Params.is_object())
      for (const auto& [key, value] : cmd.Params.items()) {
        try {
          params[key] = convertValue(*form, value);
        } catch (const errors::ResponseError& e) {
          if (errors::Is(e, ErrValNil())) throw;
          params[key] = value;
        } catch (const std::exception&) {
          params[key] = value;
        }
      }
    out.definition["params"] = std::move(params);
  } else if (!cmd.Params.is_null()) {
    // Null Params leave whatever params the definition already had.
    out.definition["params"] = cmd.Params;
  }
  return out;
}

// Runs the script once for each parameter value and replaces the value with the result: params
// {"a":1,"b":2} gives two runs, with [1] and then [2]. A missing or empty script, or params that
// are not an object, leave the definition unchanged. A failing run throws 130010035, and values
// already replaced stay replaced.
void Driver::applyParamsScript(const Context& ctx, json& definition) const {
  const auto log = kit::logger::WithContext(ctx);
  auto script = definition.find("paramsScript");
  if (script == definition.end() || !script->is_string() || script->get_ref<const std::string&>().empty()) {
    log.Debugf("脚本不存在或者类型不是字符串！");
    return;
  }
  const std::string source = script->get<std::string>();
  log.Debugf("执行的脚本信息为: %+v", source);
  auto params = definition.find("params");
  if (params == definition.end() || !params->is_object()) {
    log.Debugf("执行脚本的params参数信息类型不对: %+v", params == definition.end() ? json() : *params);
    return;
  }
  for (auto& [key, value] : params->items()) {
    try {
      value = jsengine::Run(ctx, source, {value}).value;
    } catch (...) {
      throw errors::Wrap400Err(std::current_exception(), 130010035);
    }
  }
  log.Debugf("执行脚本后参数信息为: %+v", *params);
  log.Debugf("执行脚本后指令信息为: %+v", definition);
}

}  // namespace drvsvc::bll

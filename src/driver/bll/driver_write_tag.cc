// Tag writes: one try that sets one data point of a device, closed as a command try is.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "driver/bll/driver.h"
#include "driver/bll/driver_write_tag.h"
#include "kit/errors/errors.h"
#include "kit/gofmt/gofmt.h"
#include "kit/json/codec.h"
#include "store/gormdb/query/query.h"

namespace drvsvc::bll {

using kit::contextx::Context;
using nlohmann::json;
namespace errors = kit::errors;

namespace {

// The first map of device's "tags" whose id is the text id, or null.
const json* FindTag(const json& device, const std::string& id) {
  // A device that is not an object, or whose "tags" is missing or not an array, has no tags.
  if (!device.is_object()) return nullptr;
  auto tags = device.find("tags");
  if (tags == device.end() || !tags->is_array()) return nullptr;
  for (const json& t : *tags) {
    // Entries that are not objects, or whose id is not a string, are skipped, not treated as
    // errors.
    if (!t.is_object()) continue;
    auto it = t.find("id");
    if (it != t.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &t;
  }
  return nullptr;
}

}  // namespace

json Driver::WriteTag(const Context& ctx, const std::string& triggerType, const std::string& clientAddr,
                      const std::string& project, const std::string& userId, const entity::WriteTag& req) {
  return writeTag(ctx, triggerType, clientAddr, project, userId, req);
}

json Driver::writeTag(const Context& ctx, const std::string& triggerType, const std::string& clientAddr,
                      const std::string& project, const std::string& userId, const entity::WriteTag& req) {
  // The entry records the tag id and params together with the table and record, for the try's log.
  auto entry = TryEntry("发送数据点", req.Table, req.TableData, userId, clientAddr,
                        {{"id", req.ID}, {"params", req.Params}});
  TryTrail trail = openTrail(triggerType, project, userId, std::move(entry));
  trail.successDesc = "数据点写入执行成功";
  trail.writeLogFailure = "保存写数据点执行日志错误, %s";
  // A failure to save the try's log is only a warning and does not fail the write.
  trail.writeLogFailureAsWarning = true;
  trail.finalTrigger = finalTrigger(triggerType, project, userId, req.Table, req.TableData, req);
  return runClosed(ctx, trail, [&] {
    TableStruct schema;
    try {
      ApiClient->GetTableSchema(ctx, project, req.Table, &schema);
    } catch (...) {
      throw errors::Wrap400Err(std::current_exception(), 130010034);
    }
    // The instruction record is stored before the device lookup, so a try that fails later is
    // still on record.
    entity::DriverInstructSchema record = InstructRecord(userId, schema.id, {req.TableData});
    record.tag = req;
    storeInstruct(ctx, trail, record);
    // The trail's table id becomes the schema's id, in place of the table name from the request.
    trail.entry.table->id = schema.id;

    gormdb::QueryOption query;
    query.Filter = {{"id", req.TableData}};
    query.Project = {{"id", 1}, {"name", 1}, {"device", 1}};
    std::vector<TableDataSchema> records;
    try {
      ApiClient->QueryTableDataByTableId(ctx, project, req.Table, query, &records);
    } catch (const std::exception& e) {
      throw kit::errors::PlainError(
          kit::gofmt::Sprintf("查询表[%s]数据[%s]错误, %s", req.Table, req.TableData, std::string(e.what())));
    }
    if (records.empty())
      throw errors::New400Response(130010040, "未查询到 %s 设备 %s 记录", req.Table, req.TableData);
    json definition = tag(schema, records.front(), req);

    // The trigger is sent after the tag definition is found and before the write goes to the
    // driver.
    sendTrigger(ctx, triggerType, project, userId, req.Table, req.TableData, req);
    std::string text;
    try {
      text = kit::json::Marshal(definition);
    } catch (...) {
      throw errors::Wrap400Err(std::current_exception(), 130010042);
    }
    // The service is chosen for the table, not for the record.
    const std::string service = servingService(project, req.Table);
    return GrpcWriteTag(ctx, project, service, req.Table, req.TableData, trail.serialNo, std::move(text));
  });
}

json Driver::tag(const TableStruct& table, const TableDataSchema& record, const entity::WriteTag& req) const {
  // The table-level device is searched first, and the record's own settings only when the table
  // has no such tag. So a tag on both uses the table's definition.
  const json* found = FindTag(table.device, req.ID);
  if (!found) found = FindTag(record.settings.device, req.ID);
  // A matching tag that is empty fails in the same way as a missing one.
  if (!found || found->empty()) throw errors::New400Response(130010043, "未找到数据点");
  json out = *found;
  // The request's params replace any params the stored definition had.
  out["params"] = req.Params;
  return out;
}

}  // namespace drvsvc::bll

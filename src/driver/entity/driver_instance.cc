/*
 * Converts driver instances between the stored row and the API form, and declares the row's
 * columns. The device, template and autoReload settings are JSON text in the row and parsed
 * objects in the form. EncodeObject accepts only an object or null when writing, and DecodeObject
 * requires an object when reading. Both report failures through FieldStep with the one code
 * 130030018 and the field's name.
 */
#include "driver/entity/driver_instance.h"
#include "kit/json/codec.h"

#include "driver/entity/driver_record.h"
#include "kit/json/json.h"

namespace drvsvc::entity {

namespace {

using kit::entitys::Column;
using kit::entitys::ColumnType;
namespace ke = kit::entitys;

// One code covers every conversion failure in this file; the field name tells the failures apart.
constexpr std::int64_t kInstanceConvertCode = 130030018;

// Name carries a unique index and UserID is capped at 24 characters. The IsDriverTemplate column
// key is spelled the same as the row's JSON key for that field.
constexpr Column kDriverInstanceColumns[] = {
    {"ID", "id", ColumnType::kText, 0, ke::kKeyColumn, "驱动实例唯一标识"},
    {"Name", "name", ColumnType::kText, 0, ke::kNotNull | ke::kUniqueIndex, "驱动实例名称"},
    {"GroupID", "groupId", ColumnType::kText, 0, ke::kNotNull, "驱动实例组唯一标识"},
    {"DriverType", "driverType", ColumnType::kText, 0, ke::kNotNull, "驱动类型"},
    {"IsDriverTemplate", "IsDriverTemplate", ColumnType::kBool, 0, ke::kNullable, "是否是驱动模板"},
    {"RunMode", "runMode", ColumnType::kText, 0, ke::kNotNull, "运行模式(one:单实例,cluster:集群,node:集群节点)"},
    {"UserID", "userId", ColumnType::kText, 24, ke::kNullable, "用户id"},
    {"Disable", "disable", ColumnType::kBool, 0, ke::kNullable, "禁用状态"},
    {"Device", "device", ColumnType::kText, 0, ke::kNullable, "设备配置"},
    {"Template", "template", ColumnType::kText, 0, ke::kNullable, "模板配置"},
    {"Distributed", "distributed", ColumnType::kText, 0, ke::kNotNull, "驱动实例分布"},
    {"AutoReload", "autoReload", ColumnType::kText, 0, ke::kNullable, "自动重载"},
    {"CreateTime", "createTime", ColumnType::kTime, 0, ke::kCreateTimeColumn, "驱动实例创建时间"},
};

// An object setting as JSON text when present (an empty object too); any other value fails.
void EncodeObject(std::string_view field, const nlohmann::json& v, std::optional<std::string>& col) {
  // Null means the setting was not given, so the column is left as it was. {} is stored as "{}",
  // while [1] or "x" fails with the decode error.
  if (v.is_null()) return;
  FieldStep(kInstanceConvertCode, field, [&] {
    if (!v.is_object())
      throw kit::json::DecodeError("cannot unmarshal " + std::string(kit::json::detail::KindName(v)) +
                                   " into an object");
    col = kit::json::Marshal(v);
  });
}

// Text that does not decode to an object throws inside FieldStep; out is assigned only after
// decoding succeeds.
void DecodeObject(std::string_view field, const std::string& text, nlohmann::json& out) {
  FieldStep(kInstanceConvertCode, field, [&] { out = ke::DecodeUntyped(text, ke::Shape::kObject); });
}

}  // namespace

const kit::entitys::TableDef& DriverInstance::Columns() {
  static const kit::entitys::TableDef def{DriverInstanceTable, kDriverInstanceColumns, {}};
  return def;
}

DriverInstance DriverInstanceSchema::ToEntity() const {
  DriverInstance r;
  if (!id.empty()) r.ID = id;
  if (!name.empty()) r.Name = name;
  if (!groupId.empty()) r.GroupID = groupId;
  if (!driverType.empty()) r.DriverType = driverType;
  if (!runMode.empty()) r.RunMode = runMode;
  if (!distributed.empty()) r.Distributed = distributed;
  if (user) r.UserID = user->id;
  // A missing flag becomes an explicit false, so a converted row always carries both booleans.
  r.Disable = disable.value_or(false);
  r.IsDriverTemplate = isDriverTemplate.value_or(false);
  EncodeObject("device", device, r.Device);
  EncodeObject("template", template_, r.Template);
  if (!createTime.empty()) FieldStep(kInstanceConvertCode, "createTime", [&] { r.CreateTime = ReadFormTime(createTime); });
  std::optional<std::string> reload;
  // autoReload goes through a temporary because its column is a plain string in which empty means
  // none; null leaves it empty.
  EncodeObject("autoReload", autoReload, reload);
  if (reload) r.AutoReload = std::move(*reload);
  return r;
}

DriverInstanceSchema& DriverInstanceSchema::FromEntity(const DriverInstance* row) {
  // A null row is not an error here, unlike in the event and instruction forms; the form is
  // returned unchanged.
  if (row == nullptr) return *this;
  const DriverInstance& r = *row;
  id = r.ID;
  name = r.Name;
  groupId = r.GroupID;
  driverType = r.DriverType;
  runMode = r.RunMode;
  // Left out when false, as before.
  if (r.Disable.value_or(false)) disable = true;
  if (r.IsDriverTemplate.value_or(false)) isDriverTemplate = true;
  if (r.Distributed) distributed = *r.Distributed;
  if (r.Device) DecodeObject("device", *r.Device, device);
  if (r.Template) DecodeObject("template", *r.Template, template_);
  // An empty AutoReload means none and is not decoded, so autoReload keeps its previous value.
  if (!r.AutoReload.empty()) DecodeObject("autoReload", r.AutoReload, autoReload);
  if (r.UserID) {
    user = std::make_shared<kit::entitys::UserSchema>();
    user->id = *r.UserID;
  }
  createTime = WriteFormTime(r.CreateTime);
  return *this;
}

KIT_JSON_CODEC_DEFINE(DriverInstance)
KIT_JSON_CODEC_DEFINE(DriverInstanceSchema)

}  // namespace drvsvc::entity

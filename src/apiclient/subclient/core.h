// The core service sub-client (registry name "core"): the typed stubs of the schema `core`.
#pragma once

#include <memory>

#include "core/core.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::core {

using AppServiceClient = conn::ServiceClient<::core::AppService>;
using UserServiceClient = conn::ServiceClient<::core::UserService>;
using LogServiceClient = conn::ServiceClient<::core::LogService>;
using TableSchemaServiceClient = conn::ServiceClient<::core::TableSchemaService>;
using TableRecordServiceClient = conn::ServiceClient<::core::TableRecordService>;
using TableDataServiceClient = conn::ServiceClient<::core::TableDataService>;
using MessageServiceClient = conn::ServiceClient<::core::MessageService>;
using DataQueryServiceClient = conn::ServiceClient<::core::DataQueryService>;
using RoleServiceClient = conn::ServiceClient<::core::RoleService>;
using CatalogServiceClient = conn::ServiceClient<::core::CatalogService>;
using DeptServiceClient = conn::ServiceClient<::core::DeptService>;
using SettingServiceClient = conn::ServiceClient<::core::SettingService>;
using SystemVariableServiceClient = conn::ServiceClient<::core::SystemVariableService>;
using BackupServiceClient = conn::ServiceClient<::core::BackupService>;
using TaskManagerServiceClient = conn::ServiceClient<::core::TaskManagerService>;

// The registry name is a char array with static storage, so it can serve as a template argument of
// subclient::Client. Being inline constexpr, it has one definition across translation units.
inline constexpr char kRegistryName[] = "core";

// Derives from subclient::Client with the registry name and the fifteen core service types. The
// using line below inherits the base constructors, so this class adds no state of its own, only
// the typed getters.
class Client : public subclient::Client<kRegistryName, ::core::AppService, ::core::UserService, ::core::LogService, ::core::TableSchemaService, ::core::TableRecordService, ::core::TableDataService, ::core::MessageService, ::core::DataQueryService, ::core::RoleService, ::core::CatalogService, ::core::DeptService, ::core::SettingService, ::core::SystemVariableService, ::core::BackupService, ::core::TaskManagerService> {
 public:
  using subclient::Client<kRegistryName, ::core::AppService, ::core::UserService, ::core::LogService, ::core::TableSchemaService, ::core::TableRecordService, ::core::TableDataService, ::core::MessageService, ::core::DataQueryService, ::core::RoleService, ::core::CatalogService, ::core::DeptService, ::core::SettingService, ::core::SystemVariableService, ::core::BackupService, ::core::TaskManagerService>::Client;

  // Each getter returns Get<S>() for one service S and names the matching ServiceClient alias as
  // its return type. Adding a service here takes an alias, an entry in the base class's template
  // list and a getter.
  std::shared_ptr<AppServiceClient> GetAppServiceClient() { return Get<::core::AppService>(); }
  std::shared_ptr<UserServiceClient> GetUserServiceClient() { return Get<::core::UserService>(); }
  std::shared_ptr<LogServiceClient> GetLogServiceClient() { return Get<::core::LogService>(); }
  std::shared_ptr<TableSchemaServiceClient> GetTableSchemaServiceClient() { return Get<::core::TableSchemaService>(); }
  std::shared_ptr<TableRecordServiceClient> GetTableRecordServiceClient() { return Get<::core::TableRecordService>(); }
  // TableSchema, TableRecord and TableData are three separate service types, each with its own
  // alias and getter.
  std::shared_ptr<TableDataServiceClient> GetTableDataServiceClient() { return Get<::core::TableDataService>(); }
  std::shared_ptr<MessageServiceClient> GetMessageServiceClient() { return Get<::core::MessageService>(); }
  std::shared_ptr<DataQueryServiceClient> GetDataQueryServiceClient() { return Get<::core::DataQueryService>(); }
  std::shared_ptr<RoleServiceClient> GetRoleServiceClient() { return Get<::core::RoleService>(); }
  std::shared_ptr<CatalogServiceClient> GetCatalogServiceClient() { return Get<::core::CatalogService>(); }
  std::shared_ptr<DeptServiceClient> GetDeptServiceClient() { return Get<::core::DeptService>(); }
  // This returns the core SettingService client, not the spm SettingService that QueryPmSetting
  // reaches through spm::Client. The names match, but the types differ.
  std::shared_ptr<SettingServiceClient> GetSettingServiceClient() { return Get<::core::SettingService>(); }
  std::shared_ptr<SystemVariableServiceClient> GetSystemVariableServiceClient() { return Get<::core::SystemVariableService>(); }
  std::shared_ptr<BackupServiceClient> GetBackupServiceClient() { return Get<::core::BackupService>(); }
  // Like the getters above, this one only forwards to Get; whatever connection or caching work a
  // call needs is done in the base class.
  std::shared_ptr<TaskManagerServiceClient> GetTaskManagerServiceClient() { return Get<::core::TaskManagerService>(); }
};

// NewClient(cfg, registry, cred, httpCred): stores them and makes no connection.
inline constexpr auto NewClient = subclient::New<Client>;

}  // namespace apiclient::core

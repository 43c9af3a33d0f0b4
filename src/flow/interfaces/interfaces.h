// The data-acquisition client: the one gateway through which the flow logic and the object caches
// read and write the platform's business objects, named by a short logical table name ("user",
// "flow", "warning" ...) or, for records of user-defined tables, by the table's id.
//
//   auto dac = interfaces::NewDataAquisitionClient(apiClient);   // once, at start-up
//   kit::entitys::UserSchema u;
//   std::string raw = dac->Get(ctx, "user", project, id, &u);     // throws PlainError
//
// Each operation picks the facade operation (by the exact, case-sensitive table name where it
// takes one), passes the project and the remaining arguments unchanged and returns what the
// facade returned. A table name the operation does not know makes no call and reports success
// with empty results (no bytes, count 0). A failure of the facade is thrown as a plain error
// whose text is the operation's fixed format filled with the facade error's text; the cause is
// not kept beyond its text. Nothing is cached, retried or logged (but for unknown names, at
// debug level); the caller's context bounds every call.
//
// Get, GetData and GetWarn return the platform's raw JSON and decode it only when a target is
// given; every other operation always has the answer decoded (into a discarded value when no
// target is given), so an answer that is not JSON fails either way.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "kit/contextx/context.h"

namespace interfaces {

using apiclient::JsonArg;
using apiclient::JsonResult;
using kit::contextx::Context;

// The spelling is the platform's own.
class DataAquisitionClient {
 public:
  virtual ~DataAquisitionClient() = default;

  virtual void BatchCommand(const Context& ctx, const std::string& project, const JsonArg& data,
                            const JsonResult& result) = 0;
  virtual void ChangeCommand(const Context& ctx, const std::string& project, const std::string& id,
                             const JsonArg& data, const JsonResult& result) = 0;
  // Runs the platform data interface opName with data (absent: refused by the facade); the
  // interface's HTTP status, headers and body. A failure returns no result.
  virtual apiclient::ProxyResult DataSourceProxy(const Context& ctx, const std::string& project,
                                                 const std::string& opName,
                                                 const std::map<std::string, nlohmann::json>* data) = 0;
  virtual void Delete(const Context& ctx, const std::string& tableName, const std::string& project,
                      const std::string& id, const JsonResult& result) = 0;
  virtual void DeleteData(const Context& ctx, const std::string& project, const std::string& tableID,
                          const std::string& id, const JsonResult& result) = 0;
  virtual void DeleteManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                              const JsonArg& query, const JsonResult& result) = 0;
  virtual std::string Get(const Context& ctx, const std::string& tableName, const std::string& project,
                          const std::string& id, const JsonResult& result) = 0;
  virtual std::string GetData(const Context& ctx, const std::string& project, const std::string& tableID,
                              const std::string& id, const JsonResult& result) = 0;
  // permissionType "warningFilter" or "adminRoleCheck"; token is the caller's, sent as the call's
  // authorization.
  virtual void GetPermissionFilter(const Context& ctx, const std::string& permissionType, const std::string& project,
                                   const std::string& token, const JsonResult& result) = 0;
  virtual std::string GetWarn(const Context& ctx, const std::string& project, const std::string& archive,
                              const std::string& id, const JsonResult& result) = 0;
  virtual void Post(const Context& ctx, const std::string& tableName, const std::string& project,
                    const JsonArg& data, const JsonResult& result) = 0;
  virtual void PostData(const Context& ctx, const std::string& project, const std::string& tableID,
                        const JsonArg& data, const JsonResult& result) = 0;
  // The platform's total where the facade operation reports one, else 0.
  virtual int64_t Query(const Context& ctx, const std::string& tableName, const std::string& project,
                        const JsonArg& query, const JsonResult& result) = 0;
  virtual void QueryData(const Context& ctx, const std::string& project, const std::string& tableID,
                         const JsonArg& query, const JsonResult& result) = 0;
  virtual int64_t QueryWarn(const Context& ctx, const std::string& project, const std::string& token,
                            const std::string& archive, const JsonArg& query, const JsonResult& result) = 0;
  virtual void Replace(const Context& ctx, const std::string& tableName, const std::string& project,
                       const std::string& id, const JsonArg& data, const JsonResult& result) = 0;
  virtual void ReplaceData(const Context& ctx, const std::string& project, const std::string& tableID,
                           const std::string& id, const JsonArg& data, const JsonResult& result) = 0;
  virtual void SaveManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                            const JsonArg& records, const JsonResult& result) = 0;
  virtual void Update(const Context& ctx, const std::string& tableName, const std::string& project,
                      const std::string& id, const JsonArg& data, const JsonResult& result) = 0;
  virtual void UpdateData(const Context& ctx, const std::string& project, const std::string& tableID,
                          const std::string& id, const JsonArg& data, const JsonResult& result) = 0;
  virtual void UpdateManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                              const JsonArg& query, const JsonArg& data, const JsonResult& result) = 0;
};

// The client over the facade, which it shares for as long as it lives. It cannot fail.
std::shared_ptr<DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<apiclient::Client> client);

}  // namespace interfaces

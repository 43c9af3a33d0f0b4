/*
 * Implements the data-acquisition client over the apiclient facade. Each public method either
 * calls one fixed facade method or looks the table name up, through Find, in a per-operation table
 * whose entries pair an adapter with an error format. The facade call runs inside Call, which
 * turns any exception into a plain error built from that format. A Target wraps the caller's
 * result so that every operation but Get, GetData, GetWarn and DataSourceProxy gives the facade a
 * place to decode into. The tables are built once, on first use, and only read afterwards.
 */
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "flow/interfaces/interfaces.h"
#include "kit/errors/stack.h"
#include "kit/gofmt/gofmt.h"
#include "kit/logger/logger.h"

namespace interfaces {
namespace {

using apiclient::Client;
using Id = const std::string&;

// Runs one facade call; any failure becomes the operation's plain error around its text.
template <class F>
auto Call(std::string_view format, F&& f) -> decltype(f()) {
  // The value of f is returned as is, so Query's count and Get's raw text pass straight through.
  try {
    return f();
  } catch (...) {
    // catch (...) also catches exceptions not derived from std::exception; kit::errors::Text
    // supplies the text that fills the format's single %s.
    throw kit::errors::PlainError(kit::gofmt::Sprintf(format, kit::errors::Text(std::current_exception())));
  }
}

// The caller's target, or a value of our own: the answer is decoded either way.
class Target {
 public:
  // When the caller gave no target, r_ points at sink_. The facade then still decodes the answer,
  // and a non-JSON answer still fails, while the decoded value dies with the Target.
  explicit Target(const JsonResult& r) : r_(r.Absent() ? JsonResult(&sink_) : r) {}
  // Copying is deleted because r_ may point at this object's own sink_. A copy would keep pointing
  // at the source's sink and dangle once the source is gone.
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  // The implicit conversion lets a Target go wherever the facade expects a JsonResult. Each Target
  // is a local of the calling method, so it outlives the facade call.
  operator const JsonResult&() const { return r_; }  // NOLINT: passed straight to the facade

 private:
  nlohmann::json sink_;
  JsonResult r_;
};

// One table row: the adapted facade call and the error format that Call fills with the failure
// text.
template <class Fn>
struct Entry {
  Fn call;
  std::string_view format;
};
// The transparent std::less<> lets a std::string name be looked up against string_view keys
// without building a key. The keys view string literals, which live for the whole program.
template <class Fn>
using Table = std::map<std::string_view, Entry<Fn>, std::less<>>;

// The entry of name, or null (logged) when the operation does not know it.
template <class Fn>
const Entry<Fn>* Find(const Table<Fn>& table, std::string_view op, const std::string& name) {
  // Matching is exact and case-sensitive: "User" finds nothing where "user" is listed.
  auto it = table.find(name);
  if (it != table.end()) return &it->second;
  // An unknown name is only logged at debug level. Callers then return early with empty text or 0
  // and leave the result untouched.
  kit::logger::Debugf("数据接口 %s 不支持的表名 %s, 不做调用", op, name);
  return nullptr;
}

using GetFn = std::function<std::string(Client&, const Context&, Id project, Id id, const JsonResult&)>;
using QueryFn = std::function<int64_t(Client&, const Context&, Id project, const JsonArg&, const JsonResult&)>;
using PostFn = std::function<void(Client&, const Context&, Id project, const JsonArg&, const JsonResult&)>;
using ChangeFn =
    std::function<void(Client&, const Context&, Id project, Id id, const JsonArg&, const JsonResult&)>;
using DeleteFn = std::function<void(Client&, const Context&, Id project, Id id, const JsonResult&)>;
using PermissionFn = std::function<void(Client&, const Context&, Id project, Id token, const JsonResult&)>;

// Adapters from a facade method to a table's call shape.
template <class M>
GetFn Getter(M m) {
  // Each adapter captures a member-function pointer by value and calls it through c.*m, so one
  // lambda shape serves every facade method with the same parameters.
  return [m](Client& c, const Context& ctx, Id p, Id id, const JsonResult& r) { return (c.*m)(ctx, p, id, r); };
}
template <class M>
QueryFn Counted(M m) {
  // The facade method's own return value becomes the operation's count.
  return [m](Client& c, const Context& ctx, Id p, const JsonArg& q, const JsonResult& r) {
    return (c.*m)(ctx, p, q, r);
  };
}
template <class M>
QueryFn Uncounted(M m) {
  // This adapter serves facade query methods used without a total: the call runs and the count is
  // always 0, whatever the method returns.
  return [m](Client& c, const Context& ctx, Id p, const JsonArg& q, const JsonResult& r) -> int64_t {
    (c.*m)(ctx, p, q, r);
    return 0;
  };
}
template <class M>
PostFn Poster(M m) {
  return [m](Client& c, const Context& ctx, Id p, const JsonArg& d, const JsonResult& r) { (c.*m)(ctx, p, d, r); };
}
template <class M>
ChangeFn Changer(M m) {
  return [m](Client& c, const Context& ctx, Id p, Id id, const JsonArg& d, const JsonResult& r) {
    (c.*m)(ctx, p, id, d, r);
  };
}
template <class M>
DeleteFn Deleter(M m) {
  return [m](Client& c, const Context& ctx, Id p, Id id, const JsonResult& r) { (c.*m)(ctx, p, id, r); };
}
template <class M>
PermissionFn Permission(M m) {
  return [m](Client& c, const Context& ctx, Id p, Id token, const JsonResult& r) { (c.*m)(ctx, p, token, r); };
}

const Table<GetFn>& GetTable() {
  // A function-local static is built once, on first use, and the language makes that
  // initialisation thread-safe; afterwards only find reads it. The warning entry calls GetWarn
  // with an empty archive.
  static const Table<GetFn> t = {
      {"user", {Getter(&Client::GetUser), "调用用户详情grpc错误,%s"}},
      {"role", {Getter(&Client::GetRole), "调用角色详情grpc错误,%s"}},
      {"dept", {Getter(&Client::GetDept), "调用部门详情grpc错误,%s"}},
      {"flow", {Getter(&Client::GetFlow), "调用流程详情grpc错误,%s"}},
      {"table", {Getter(&Client::GetTableSchema), "调用工作表详情grpc错误,%s"}},
      {"report", {Getter(&Client::GetReport), "调用报表详情grpc错误,%s"}},
      {"warning",
       {[](Client& c, const Context& ctx, Id p, Id id, const JsonResult& r) { return c.GetWarn(ctx, p, "", id, r); },
        "调用报警详情grpc错误,%s"}},
      {"flowTask", {Getter(&Client::GetFlowTask), "调用流程任务存储grpc错误,%s"}},
      {"taskManager", {Getter(&Client::GetTaskManager), "调用任务管理详情grpc错误,%s"}},
      {"systemVariable", {Getter(&Client::GetSystemVariable), "调用系统变量详情grpc错误,%s"}},
  };
  return t;
}

const Table<QueryFn>& QueryTable() {
  static const Table<QueryFn> t = {
      {"log", {Counted(&Client::QueryLog), "调用日志grpc错误,%s"}},
      {"flow", {Counted(&Client::QueryFlow), "调用流程grpc错误,%s"}},
      {"rule", {Counted(&Client::QueryRule), "调用报警规则grpc错误,%s"}},
      {"user", {Uncounted(&Client::QueryUser), "调用用户grpc错误,%s"}},
      {"table", {Uncounted(&Client::QueryTableSchema), "调用工作表grpc错误,%s"}},
      {"report", {Counted(&Client::QueryReport), "调用报表grpc错误,%s"}},
      {"message", {Counted(&Client::QueryMessage), "调用站内信grpc错误,%s"}},
      {"setting", {Uncounted(&Client::QuerySetting), "调用系统配置grpc错误,%s"}},
      {"warning",
       {[](Client& c, const Context& ctx, Id p, const JsonArg& q, const JsonResult& r) {
          // The warning query passes an empty token and archive, unlike the QueryWarn method
          // below, which forwards the caller's.
          return c.QueryWarn(ctx, p, "", "", q, r);
        },
        "调用报警 grpc错误,%s"}},
      {"flowTask", {Counted(&Client::QueryFlowTask), "调用流程任务 grpc错误,%s"}},
      {"reportCopy", {Counted(&Client::QueryReportCopy), "调用报表副本grpc错误,%s"}},
      {"statsQuery", {Uncounted(&Client::StatsQuery), "调用在线设备统计grpc错误,%s"}},
      {"taskManager", {Uncounted(&Client::QueryTaskManager), "调用任务管理grpc错误,%s"}},
      {"systemVariable", {Uncounted(&Client::QuerySystemVariable), "调用系统变量grpc错误,%s"}},
  };
  return t;
}

const Table<PostFn>& PostTable() {
  // Post knows the most names, but a name listed here says nothing about Update, Delete or
  // Replace, since each operation has its own table.
  static const Table<PostFn> t = {
      {"table", {Poster(&Client::CreateTableSchema), "调用工作表存储grpc错误,%s"}},
      {"report", {Poster(&Client::CreateReport), "调用报表存储grpc错误,%s"}},
      {"message", {Poster(&Client::CreateMessage), "调用站内信存储grpc错误,%s"}},
      {"warning", {Poster(&Client::CreateWarn), "调用报警存储grpc错误,%s"}},
      {"flowTask", {Poster(&Client::CreateFlowTask), "调用流程任务存储grpc错误,%s"}},
      {"dataQuery", {Poster(&Client::PostQuery), "调用历史数据查询grpc错误,%s"}},
      {"flowBatch", {Poster(&Client::BatchCreateFlow), "调用流程批量存储grpc错误,%s"}},
      {"ruleBatch", {Poster(&Client::BatchCreateRule), "调用报警规则批量grpc错误,%s"}},
      {"dataLatest", {Poster(&Client::PostLatest), "调用最新数据查询grpc错误,%s"}},
      {"reportBatch", {Poster(&Client::BatchCreateReport), "调用报表批量存储grpc错误,%s"}},
      {"taskManager", {Poster(&Client::CreateTaskManager), "调用任务管理存储grpc错误,%s"}},
      {"warningBatch", {Poster(&Client::BatchCreateWarn), "调用报警批量grpc错误,%s"}},
      {"flowTaskBatch", {Poster(&Client::BatchCreateFlowTask), "调用流程任务批量grpc错误,%s"}},
      {"systemVariable", {Poster(&Client::CreateSystemVariable), "调用系统变量存储grpc错误,%s"}},
      {"reportCopyBatch", {Poster(&Client::BatchCreateReportCopy), "调用报表副本存储grpc错误,%s"}},
      {"flowTriggerRecord", {Poster(&Client::CreateFlowTriggerRecord), "调用流程触发记录存储grpc错误,%s"}},
  };
  return t;
}

const Table<ChangeFn>& UpdateTable() {
  static const Table<ChangeFn> t = {
      {"flow", {Changer(&Client::UpdateFlow), "调用流程修改grpc错误,%s"}},
      {"taskManager", {Changer(&Client::UpdateTaskManager), "调用任务管理修改grpc错误,%s"}},
      {"systemVariable", {Changer(&Client::UpdateSystemVariable), "调用系统变量修改grpc错误,%s"}},
  };
  return t;
}

const Table<DeleteFn>& DeleteTable() {
  static const Table<DeleteFn> t = {
      {"table", {Deleter(&Client::DeleteTableSchema), "调用工作表删除grpc错误,%s"}},
      {"taskManager", {Deleter(&Client::DeleteTaskManager), "调用任务管理删除grpc错误,%s"}},
      {"systemVariable", {Deleter(&Client::DeleteSystemVariable), "调用系统变量删除grpc错误,%s"}},
  };
  return t;
}

// Only taskManager can be replaced; any other name makes Replace a no-op.
const Table<ChangeFn>& ReplaceTable() {
  static const Table<ChangeFn> t = {
      {"taskManager", {Changer(&Client::ReplaceTaskManager), "调用任务管理替换grpc错误,%s"}},
  };
  return t;
}

// Keyed by permission type rather than table name; the token takes the place an id has in the
// other tables.
const Table<PermissionFn>& PermissionTable() {
  static const Table<PermissionFn> t = {
      {"warningFilter",
       {Permission(&Client::GetWarningFilterIDs), "调用查询当前登录用户报警权限数据详情grpc错误,%s"}},
      {"adminRoleCheck", {Permission(&Client::AdminRoleCheck), "调用超管权限检测grpc错误,%s"}},
  };
  return t;
}

// Keeps no state besides the shared facade pointer; every method forwards to the facade, either
// directly or through one of the tables above.
class dataAquisitionClient final : public DataAquisitionClient {
 public:
  explicit dataAquisitionClient(std::shared_ptr<Client> client) : client(std::move(client)) {}

  void BatchCommand(const Context& ctx, Id project, const JsonArg& data, const JsonResult& result) override {
    Target t(result);
    // The fixed-call methods wrap the result in a Target, just as the table-driven ones do.
    Call("调用BatchCommand grpc错误,%s", [&] { client->BatchCommand(ctx, project, data, t); });
  }
  void ChangeCommand(const Context& ctx, Id project, Id id, const JsonArg& data, const JsonResult& result) override {
    Target t(result);
    Call("调用ChangeCommand grpc错误,%s", [&] { client->ChangeCommand(ctx, project, id, data, t); });
  }
  apiclient::ProxyResult DataSourceProxy(const Context& ctx, Id project, Id opName,
                                        const std::map<std::string, nlohmann::json>* data) override {
    // No Target here: the proxy result is returned rather than decoded into a caller's value, and
    // a failure throws, so nothing is returned.
    return Call("调用数据接口grpc错误,%s", [&] { return client->DataInterfaceProxy(ctx, project, opName, data); });
  }
  void Delete(const Context& ctx, Id tableName, Id project, Id id, const JsonResult& result) override {
    auto e = Find(DeleteTable(), "Delete", tableName);
    // An unknown name returns before the Target is built, so nothing is called or decoded.
    if (!e) return;
    Target t(result);
    Call(e->format, [&] { e->call(*client, ctx, project, id, t); });
  }
  void DeleteData(const Context& ctx, Id project, Id tableID, Id id, const JsonResult& result) override {
    Target t(result);
    Call("调用工作表记录删除grpc错误,%s", [&] { client->DeleteTableData(ctx, project, tableID, id, t); });
  }
  void DeleteManyData(const Context& ctx, Id project, Id tableID, const JsonArg& query,
                      const JsonResult& result) override {
    Target t(result);
    Call("调用工作表批量删除 grpc错误,%s", [&] { client->DeleteManyTableData(ctx, project, tableID, query, t); });
  }
  std::string Get(const Context& ctx, Id tableName, Id project, Id id, const JsonResult& result) override {
    auto e = Find(GetTable(), "Get", tableName);
    if (!e) return {};
    // Get passes result as given, without a Target, so the raw text is decoded only when the
    // caller supplied a target.
    return Call(e->format, [&] { return e->call(*client, ctx, project, id, result); });
  }
  std::string GetData(const Context& ctx, Id project, Id tableID, Id id, const JsonResult& result) override {
    // Like Get, there is no Target here: an absent result leaves the raw text undecoded.
    return Call("调用工作表记录详情grpc错误,%s",
                [&] { return client->GetTableData(ctx, project, tableID, id, result); });
  }
  void GetPermissionFilter(const Context& ctx, Id permissionType, Id project, Id token,
                           const JsonResult& result) override {
    auto e = Find(PermissionTable(), "GetPermissionFilter", permissionType);
    if (!e) return;
    Target t(result);
    Call(e->format, [&] { e->call(*client, ctx, project, token, t); });
  }
  std::string GetWarn(const Context& ctx, Id project, Id archive, Id id, const JsonResult& result) override {
    // The caller's archive is forwarded, unlike the table entry for "warning", which passes an
    // empty one.
    return Call("调用报警详情grpc错误,%s", [&] { return client->GetWarn(ctx, project, archive, id, result); });
  }
  void Post(const Context& ctx, Id tableName, Id project, const JsonArg& data, const JsonResult& result) override {
    auto e = Find(PostTable(), "Post", tableName);
    if (!e) return;
    Target t(result);
    Call(e->format, [&] { e->call(*client, ctx, project, data, t); });
  }
  void PostData(const Context& ctx, Id project, Id tableID, const JsonArg& data, const JsonResult& result) override {
    Target t(result);
    Call("调用工作表记录存储grpc错误,%s", [&] { client->CreateTableData(ctx, project, tableID, data, t); });
  }
  int64_t Query(const Context& ctx, Id tableName, Id project, const JsonArg& query,
                const JsonResult& result) override {
    auto e = Find(QueryTable(), "Query", tableName);
    // An unknown name yields a count of 0, the same as an Uncounted entry, so callers cannot tell
    // the two apart by the count.
    if (!e) return 0;
    Target t(result);
    return Call(e->format, [&] { return e->call(*client, ctx, project, query, t); });
  }
  void QueryData(const Context& ctx, Id project, Id tableID, const JsonArg& query, const JsonResult& result) override {
    Target t(result);
    Call("调用工作表记录grpc错误,%s", [&] { client->QueryTableData(ctx, project, tableID, query, t); });
  }
  int64_t QueryWarn(const Context& ctx, Id project, Id token, Id archive, const JsonArg& query,
                    const JsonResult& result) override {
    Target t(result);
    // The caller's token and archive are forwarded unchanged.
    return Call("调用报警grpc错误,%s", [&] { return client->QueryWarn(ctx, project, token, archive, query, t); });
  }
  void Replace(const Context& ctx, Id tableName, Id project, Id id, const JsonArg& data,
               const JsonResult& result) override {
    auto e = Find(ReplaceTable(), "Replace", tableName);
    if (!e) return;
    Target t(result);
    Call(e->format, [&] { e->call(*client, ctx, project, id, data, t); });
  }
  void ReplaceData(const Context& ctx, Id project, Id tableID, Id id, const JsonArg& data,
                   const JsonResult& result) override {
    Target t(result);
    Call("调用工作表记录替换grpc错误,%s", [&] { client->ReplaceTableData(ctx, project, tableID, id, data, t); });
  }
  void SaveManyData(const Context& ctx, Id project, Id tableID, const JsonArg& records,
                    const JsonResult& result) override {
    Target t(result);
    Call("调用工作表批量增加 grpc错误,%s",
         [&] { client->CreateManyTableData(ctx, project, tableID, records, t); });
  }
  void Update(const Context& ctx, Id tableName, Id project, Id id, const JsonArg& data,
              const JsonResult& result) override {
    auto e = Find(UpdateTable(), "Update", tableName);
    if (!e) return;
    Target t(result);
    Call(e->format, [&] { e->call(*client, ctx, project, id, data, t); });
  }
  void UpdateData(const Context& ctx, Id project, Id tableID, Id id, const JsonArg& data,
                  const JsonResult& result) override {
    Target t(result);
    Call("调用工作表记录修改grpc错误,%s", [&] { client->UpdateTableData(ctx, project, tableID, id, data, t); });
  }
  void UpdateManyData(const Context& ctx, Id project, Id tableID, const JsonArg& query, const JsonArg& data,
                      const JsonResult& result) override {
    Target t(result);
    Call("调用工作表批量修改 grpc错误,%s",
         [&] { client->UpdateManyTableData(ctx, project, tableID, query, data, t); });
  }

 private:
  // Shared ownership keeps the facade alive at least as long as this client.
  const std::shared_ptr<Client> client;
};

}  // namespace

std::shared_ptr<DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<apiclient::Client> client) {
  // The pointer is returned as the interface type; the concrete class stays in this file's
  // anonymous namespace.
  return std::make_shared<dataAquisitionClient>(std::move(client));
}

}  // namespace interfaces

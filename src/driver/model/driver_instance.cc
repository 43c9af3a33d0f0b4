/*
 * Implements the driver instance store on the shared SQL client over one table. The uniqueness
 * checks count matching rows and turn each outcome into a 400 response bound to a field. The
 * record operations write straight through the client. Query rewrites the projection, reads the
 * rows, converts them to API forms, then fetches the referenced users in a single platform call
 * and replaces each form's user with the fetched copy.
 */
#include "driver/model/driver_instance.h"

#include <map>
#include <string_view>

#include "kit/entitys/user.h"
#include "kit/errors/errors.h"
#include "kit/util/ids/ids.h"

namespace drvsvc::model {

namespace {

namespace errors = kit::errors;
using nlohmann::json;

const std::string kTable(entity::DriverInstanceTable);

// True for an empty string or one of only whitespace, since neither has a non-space character; for
// example, "  " is blank.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

}  // namespace

void DriverInstance::CheckID(const Context& ctx, const std::string& project, const std::string& id) const {
  if (Blank(id)) throw errors::NewResponseWithField(400, "id", 130030011, json::object(), "驱动实例编号为空");
  gormdb::QueryOption q;
  q.Filter = {{"id", id}};
  std::int64_t count = 0;
  try {
    count = DB->Count(ctx, project, kTable, q, entity::DriverInstance{});
  } catch (...) {
    // A failing count becomes a 400 on field "id" with code 130030014, with the caught exception
    // passed along as the cause.
    throw errors::WrapResponseWithField(std::current_exception(), 400, "id", 130030014, json::object(), "");
  }
  // Any matching row at all, even one, means the id is taken.
  if (count > 0) throw errors::NewResponseWithField(400, "id", 130030012, json::object(), "驱动实例编号已被占用");
}

void DriverInstance::CheckName(const Context& ctx, const std::string& project, const std::string& id,
                               const std::string& name) const {
  if (Blank(name)) throw errors::NewResponseWithField(400, "name", 130030013, json::object(), "驱动实例名称为空");
  gormdb::QueryOption q;
  // The row with this id is excluded from the count, so renaming a row to its current name passes.
  // For example, row "a" named "x" checking "x" counts 0 unless another row holds "x".
  q.Filter = {{"id", json{{"$not", id}}}, {"name", name}};
  std::int64_t count = 0;
  try {
    count = DB->Count(ctx, project, kTable, q, entity::DriverInstance{});
  } catch (...) {
    throw errors::WrapResponseWithField(std::current_exception(), 400, "name", 130030015, json::object(), "");
  }
  if (count > 0)
    throw errors::NewResponseWithField(400, "name", 130030016, json::object(), "驱动实例名称已被占用");
}

void DriverInstance::Create(const Context& ctx, const std::string& project, entity::DriverInstance* row) const {
  if (row == nullptr) throw errors::New400Response(130030017, "数据为空");
  // The new id is written into the caller's row, so the caller can read it after saving.
  if (row->ID.empty()) row->ID = kit::ids::NewObjectID();
  DB->Save(ctx, project, kTable, row);
}

std::int64_t DriverInstance::Update(const Context& ctx, const std::string& project, const std::string& id,
                                    entity::DriverInstance& row) const {
  // The path id overwrites any id in the body, so the update never targets or writes a different
  // id.
  row.ID = id;
  return DB->UpdateByID(ctx, project, kTable, id, &row);
}

std::int64_t DriverInstance::Replace(const Context& ctx, const std::string& project, const std::string& id,
                                     entity::DriverInstance& row) const {
  row.ID = id;
  return DB->ReplaceByID(ctx, project, kTable, id, &row);
}

void DriverInstance::Delete(const Context& ctx, const std::string& project, const std::string& id) const {
  DB->DeleteByID(ctx, project, kTable, id);
}

entity::DriverInstance DriverInstance::Get(const Context& ctx, const std::string& project,
                                           const std::string& id) const {
  entity::DriverInstance row;
  DB->FindByID(ctx, project, kTable, id, &row);
  return row;
}

std::pair<std::int64_t, std::vector<entity::DriverInstanceSchema>> DriverInstance::Query(
    const Context& ctx, const std::string& project, gormdb::QueryOption query) const {
  // The user is no column: its keys become the row's user id and the projection of the join.
  gormdb::Map userProject;
  // Erasing through the returned iterator keeps the loop valid. For example,
  // {"name":1,"user.email":1} leaves {"name":1,"userId":1} and sets userProject to
  // {id,name,email}. The inserted "userId" is neither "user" nor "user."-prefixed, so the loop
  // skips it if it reaches it.
  for (auto it = query.Project.begin(); it != query.Project.end();) {
    const std::string& key = it->first;
    if (key != "user" && key.rfind("user.", 0) != 0) {
      ++it;
      continue;
    }
    if (userProject.empty()) userProject = {{"id", 1}, {"name", 1}};
    if (key.size() > 5) userProject[key.substr(5)] = it->second;
    it = query.Project.erase(it);
    query.Project["userId"] = 1;
  }
  // Forms always need id and name, so both are forced into every projection.
  query.Project["id"] = 1;
  query.Project["name"] = 1;

  std::vector<entity::DriverInstance> rows;
  std::int64_t count = 0;
  try {
    count = DB->FindFilter(ctx, project, kTable, query, &rows);
  } catch (...) {
    throw errors::Wrap400Err(std::current_exception(), 130030019);
  }

  std::vector<entity::DriverInstanceSchema> forms;
  forms.reserve(rows.size());
  for (const entity::DriverInstance& row : rows) forms.emplace_back().FromEntity(&row);

  // Without any user key, the platform client is never called.
  if (userProject.empty()) return {count, std::move(forms)};
  std::vector<std::string> ids;
  for (const auto& f : forms)
    if (f.user && !f.user->id.empty()) ids.push_back(f.user->id);
  // Forms with no user or an empty user id are left out of the lookup; if none remain, the
  // platform call is skipped.
  if (ids.empty()) return {count, std::move(forms)};

  gormdb::QueryOption userQuery;
  userQuery.Filter = {{"id", ids}};
  userQuery.Project = userProject;
  std::vector<kit::entitys::UserSchema> users;
  try {
    GrpcClient->QueryUser(ctx, project, userQuery, &users);
  } catch (...) {
    throw errors::Wrap400Err(std::current_exception(), 130030020);
  }
  // The pointers point into users, which stays alive until the method returns.
  std::map<std::string, const kit::entitys::UserSchema*> byID;
  for (const auto& u : users) byID.emplace(u.id, &u);
  for (auto& f : forms) {
    if (!f.user) continue;
    auto found = byID.find(f.user->id);
    // A user the platform did not return is dropped from the form. A found user replaces the stub
    // holding only the id with a copy that carries the projected fields.
    if (found == byID.end())
      f.user.reset();
    else
      f.user = std::make_shared<kit::entitys::UserSchema>(*found->second);
  }
  return {count, std::move(forms)};
}

}  // namespace drvsvc::model

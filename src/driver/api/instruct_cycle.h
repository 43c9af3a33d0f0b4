// The HTTP handlers of cleaning plans ("/cleancycle", task type "clean"), archiving plans
// ("/archivecycle", task type "archive"), their one-time runs and the archived records
// ("/archivedlog"). Each handler fixes its group's task type itself; a body never chooses it.
//
//   api::InstructCycleApi h{auther, cycleBll};
//   group.GET("/cleancycle", [&h](kit::httpserver::Context& c) { h.CycleConfigs(c); });
//
// The plan and one-time handlers answer in their own way: failures as 400 with a JSON string
// (a step's prefix and the cause's text), creations as 201 with the stored row, other successes
// as 200 with the data or a JSON string. The two archived-record reads answer through the
// kit's ResJSON and ResError.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "driver/bll/instruct_cycle.h"
#include "driver/entity/cycle.h"
#include "kit/auth/auth.h"
#include "kit/httpserver/context.h"

namespace drvsvc::api {

using HttpContext = kit::httpserver::Context;

class InstructCycleApi {
 public:
  std::shared_ptr<kit::auth::Auther> Auth;
  std::shared_ptr<bll::InstructCycle> CycleBll;

  // ---- cleaning plans ----
  void CycleConfigs(HttpContext& c) const;  // GET /cleancycle
  void CycleConfig(HttpContext& c) const;   // GET /cleancycle/:name
  void SaveCycle(HttpContext& c) const;     // POST /cleancycle
  void UpdateCycle(HttpContext& c) const;   // PATCH /cleancycle/:name
  void DeleteCycle(HttpContext& c) const;   // DELETE /cleancycle/:name
  void DeleteMulti(HttpContext& c) const;   // DELETE /cleancycle
  void SaveOnetime(HttpContext& c) const;   // POST /cleancycle/cleanonce

  // ---- archiving plans ----
  void QueryACCs(HttpContext& c) const;           // GET /archivecycle
  void QueryACCByName(HttpContext& c) const;      // GET /archivecycle/:name
  void SaveACC(HttpContext& c) const;             // POST /archivecycle
  void UpdateACC(HttpContext& c) const;           // PATCH /archivecycle/:name
  void DeleteACCByName(HttpContext& c) const;     // DELETE /archivecycle/:name
  void DeleteACCs(HttpContext& c) const;          // DELETE /archivecycle
  void ArchiveSaveOneTime(HttpContext& c) const;  // POST /archivecycle/archiveonce

  // ---- archived records ----
  void Logs(HttpContext& c) const;            // GET /archivedlog
  void LogById(HttpContext& c) const;         // GET /archivedlog/:id
  void RestoreLogByID(HttpContext& c) const;  // POST /archivedlog/restore/:id
  void DeleteLogById(HttpContext& c) const;   // DELETE /archivedlog/:id
  void DeleteLogs(HttpContext& c) const;      // DELETE /archivedlog

  // The caller as the token names it, with the address of the first forwarding hop; none (the
  // 400 answer written) when the token does not parse.
  std::optional<entity::UserInfo> deriveUserInfo(HttpContext& c) const;

  // The task type and failure prefixes of a plan group.
  struct Group;

 private:
  void List(HttpContext& c, const Group& g) const;
  void ByName(HttpContext& c, const Group& g) const;
  void Create(HttpContext& c, const Group& g) const;
  void Update(HttpContext& c, const Group& g) const;
  void DeleteByName(HttpContext& c, const Group& g) const;
  void DeleteByList(HttpContext& c, const Group& g) const;
  void Onetime(HttpContext& c, const Group& g) const;
};

}  // namespace drvsvc::api

// The HTTP resources of the driver records: driver instances, instruction records, their status
// reports and driver events. Each kind has one handler object with six handlers (query, get,
// create, update, replace, delete) that read the project, the id, the query or the body, call the
// kind's business object and answer; the handlers are written once over the four kinds.
//
//   api::DriverEvent events(eventBll);
//   group.GET("/event", [&events](Context& c) { events.Query(c); });
//   group.PATCH("/event/:id", [&events](Context& c) { events.Update(c); });
//
// Answers: a form, a list of forms with its total in the "Count" header, {"InsertedID": id}
// (status 200) for creations, {"status":"OK"} for update, replace and delete; failures through
// ResError with the error's own status. An update or replace whose body names another id than
// the path is refused (400, field "id"): the store would change nothing and still succeed.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/bll/driver_event.h"
#include "driver/bll/driver_instance.h"
#include "driver/bll/driver_instruct.h"
#include "driver/entity/driver_event.h"
#include "driver/entity/driver_instance.h"
#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "kit/auth/auth.h"
#include "kit/httpserver/context.h"

namespace drvsvc::api {

using kit::httpserver::Context;

// What tells the kinds apart: the business object, the API form, the code of an unreadable
// "query", whether a creation is made by the token's user, and whether update and replace decode
// the body before they read the project and the id.
template <class B, class F, std::int64_t QueryCode, bool CreateByUser, bool BodyFirst>
struct RecordKind {
  using Bll = B;
  using Form = F;
  static constexpr std::int64_t kQueryCode = QueryCode;
  static constexpr bool kCreateByUser = CreateByUser;
  static constexpr bool kBodyFirst = BodyFirst;
};
using InstanceRecords = RecordKind<bll::DriverInstanceBase, entity::DriverInstanceSchema, 130030006, true, true>;
using InstructRecords = RecordKind<bll::DriverInstruct, entity::DriverInstructSchema, 130040006, false, false>;
using InstructLogRecords =
    RecordKind<bll::DriverInstructLog, entity::DriverInstructLogSchema, 130050006, false, false>;
using EventRecords = RecordKind<bll::DriverEvent, entity::DriverEventSchema, 130020006, false, false>;

// The six handlers of one kind. They keep no state: any number of requests run side by side.
template <class Kind>
class Records {
 public:
  using Bll = typename Kind::Bll;
  using Form = typename Kind::Form;

  // GET, no id: the "query" value as JSON of a QueryOption (absent or empty: select all).
  void Query(Context& c) const;
  // GET, the path's "id".
  void Get(Context& c) const;
  // POST: the body's form; answers the id it was stored under.
  void Create(Context& c) const;
  // PATCH and PUT, the path's "id": writes the form's set members, or the whole form.
  void Update(Context& c) const;
  void Replace(Context& c) const;
  // DELETE, the path's "id".
  void Delete(Context& c) const;

 protected:
  // Throws std::invalid_argument without a business object, or without a token service for a
  // kind whose creations need the user.
  explicit Records(std::shared_ptr<const Bll> bll, std::shared_ptr<kit::auth::Auther> auth = nullptr);

 private:
  using Write = void (Bll::*)(const kit::contextx::Context&, const std::string&, const std::string&,
                              const Form&) const;
  void Modify(Context& c, Write write) const;

  std::shared_ptr<const Bll> bll_;
  std::shared_ptr<kit::auth::Auther> auth_;
};

extern template class Records<InstanceRecords>;
extern template class Records<InstructRecords>;
extern template class Records<InstructLogRecords>;
extern template class Records<EventRecords>;

// Driver instances; a creation is stored with the token's user and the request's project.
class DriverInstance final : public Records<InstanceRecords> {
 public:
  DriverInstance(std::shared_ptr<kit::auth::Auther> Auth,
                 std::shared_ptr<const bll::DriverInstanceBase> DriverInstanceBll)
      : Records(std::move(DriverInstanceBll), std::move(Auth)) {}
};

// Instruction records.
class DriverInstruct final : public Records<InstructRecords> {
 public:
  explicit DriverInstruct(std::shared_ptr<const bll::DriverInstruct> DriverInstructBll)
      : Records(std::move(DriverInstructBll)) {}
};

// Status reports of instructions.
class DriverInstructLog final : public Records<InstructLogRecords> {
 public:
  explicit DriverInstructLog(std::shared_ptr<const bll::DriverInstructLog> DriverInstructLogBll)
      : Records(std::move(DriverInstructLogBll)) {}
};

// Driver events.
class DriverEvent final : public Records<EventRecords> {
 public:
  explicit DriverEvent(std::shared_ptr<const bll::DriverEvent> DriverEventBll)
      : Records(std::move(DriverEventBll)) {}
};

}  // namespace drvsvc::api

// The trail that every command try, tag write and "all" batch attempt leaves behind, and how it
// is closed on every way out: first the status report, then the final flow trigger and the
// operation-log entry.
//
//   TryTrail trail = drv.openTrail(triggerType, project, userId, entry);
//   return drv.runClosed(ctx, trail, [&] {
//     drv.storeInstruct(ctx, trail, record);   // arms the status report
//     ...                                      // the try itself; throws on failure
//     return result;
//   });
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/entity/driver_command.h"
#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "kit/contextx/context.h"
#include "kit/entitys/oplog.h"
#include "kit/util/timex/time.h"

namespace drvsvc::bll {

// Service.Timeout (60 s when unset): the bound of work that outlives its caller.
std::chrono::seconds ServiceTimeout();
// Service.TriggerTimeout (3 s when unset): the bound of one flow trigger's wait.
std::chrono::seconds TriggerTimeout();
// How long a closing write (status report, operation log) may run past the end of its caller's
// context.
inline constexpr std::chrono::seconds kLateCloseTimeout{5};

// A derived context that is ended when this goes, so that its deadline holds nothing afterwards.
class BoundContext {
 public:
  // A context no caller can end, for work that outlives its caller (audit writes, late flow
  // triggers): the service's lifetime with the caller's trace id, ended after bound.
  static BoundContext Own(const kit::contextx::Context& lifetime, const std::string& traceId,
                          kit::contextx::Clock::duration bound);
  // The caller's context for its "send" flows: ended after TriggerTimeout and after half of the
  // caller's time left, so that the device send keeps the rest.
  static BoundContext ForSend(const kit::contextx::Context& caller);
  // Own for a closing write of the caller's try, bounded by ServiceTimeout and by the caller's
  // time left plus kLateCloseTimeout: a slow store or log service never holds the answer long
  // past the caller's end.
  static BoundContext ForClosing(const kit::contextx::Context& lifetime, const kit::contextx::Context& caller);

  BoundContext(const BoundContext&) = delete;
  BoundContext& operator=(const BoundContext&) = delete;
  ~BoundContext() { r_.cancel(); }
  const kit::contextx::Context& ctx() const { return r_.ctx; }

 private:
  explicit BoundContext(kit::contextx::WithCancelResult r) : r_(std::move(r)) {}
  kit::contextx::WithCancelResult r_;
};

// The final flow trigger of a try, called with the status and a context of its own.
using FinalTrigger = std::function<void(const kit::contextx::Context& ctx, const std::string& status)>;

struct TryTrail {
  std::string triggerType;  // who caused the try: "user", "service" or the Request-Type header
  std::string project;
  std::string userId;
  std::string serialNo;      // a version-4 UUID, one per try
  kit::timex::Time start;    // when the try began

  // The operation-log entry, written by the closing steps on every way out; its message is set
  // there (red with the error's text, or green).
  kit::entitys::LogSchema entry;
  // The status report ("驱动管理", "失败", time = start); stored only once reportArmed is set,
  // which storeInstruct does after the instruction record and its relation were stored.
  entity::DriverInstructLogSchema report;
  bool reportArmed = false;
  // The report's desc on success.
  std::string successDesc = "指令执行成功";

  // The final flow trigger, called with "success" or "fail"; empty for a kind that starts no
  // flows. It may run after the try has returned (see closeTrail), so it owns what it uses.
  FinalTrigger finalTrigger;
  // How a failed operation-log write is logged (one %s: the error's text).
  std::string writeLogFailure = "保存指令执行日志错误, %s";
  bool writeLogFailureAsWarning = false;
};

// The operation-log entry of a try: type "发送指令", message (until the closing steps set it),
// {"id": tableId} as table, {"id": recordId} as record, the user, the caller's address and data.
kit::entitys::LogSchema TryEntry(std::string message, const std::string& tableId, const std::string& recordId,
                                 const std::string& userId, const std::string& clientAddr, nlohmann::json data);
// An instruction record of the user for the table and the records ([{"id": ...}, ...]); its
// time is set by storeInstruct.
entity::DriverInstructSchema InstructRecord(const std::string& userId, const std::string& tableId,
                                            const std::vector<std::string>& recordIds);

// Refuses a negative retry count (130010056 on field "retry"): it would send nothing and still
// answer success. Shared by single commands and batches.
void CheckRetry(const entity::Command& cmd);

}  // namespace drvsvc::bll

#include "driver/api/driver_api.h"

#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>

#include "driver/api/driver_api_request.h"
#include "driver/config/config.h"
#include "driver/entity/driver_command.h"
#include "kit/contextx/context.h"
#include "kit/ginx/ginx.h"

namespace drvsvc::api {

namespace ginx = kit::ginx;

namespace {

constexpr const char* kSchemaContentType = "application/javascript; charset=UTF-8";

// Who sends a command, tag write or batch.
struct Caller {
  std::string trigger, ip, project, user;
};

// Command parameters are a map of values by name. A body whose params is another kind fails its
// binding, as decoding into a map does, instead of reaching the driver as an empty map.
void RequireParamsMap(const nlohmann::json& params, std::initializer_list<const char*> path) {
  if (params.is_null() || params.is_object()) return;
  try {
    kit::json::DecodeError err("cannot decode " + std::string(kit::json::detail::KindName(params)) +
                               " into map");
    for (auto it = std::rbegin(path); it != std::rend(path); ++it) err.PrependField(*it);
    throw err;
  } catch (const kit::json::DecodeError& e) {
    ginx::detail::ThrowParse(kit::errors::msg::kRequestParse, e.what());
  }
}

// What a body must hold beyond what its record's decoding checks. A tag write's params is any
// value: it is the value to write.
void CheckBody(const entity::Command& cmd) { RequireParamsMap(cmd.Params, {"params"}); }
void CheckBody(const bll::BatchRunConfig& batch) { RequireParamsMap(batch.Command.Params, {"command", "params"}); }
void CheckBody(const entity::WriteTag&) {}

// The requests that act for a user read, in this order, the trigger type, the body (so a bad
// body is answered as such whatever the token), the project and the token's user; the answer is
// what send returns.
template <class Body, class F>
void Send(Context& c, kit::auth::Auther& auth, F&& send) {
  Serve(c, [&] {
    Caller who;
    who.trigger = TriggerType(c);
    Body body;
    ginx::ParseJSON(c, body);
    CheckBody(body);
    who.project = ginx::GetProjectID(c);
    who.user = TokenUserID(c, auth);
    who.ip = ClientIP(c);
    ginx::ResSuccess(c, send(who, body));
  });
}

}  // namespace

Driver::Driver(std::shared_ptr<kit::auth::Auther> Auth, bll::Driver& DriverBll)
    : auth_(std::move(Auth)), driver_(&DriverBll) {
  if (!auth_) throw std::invalid_argument("driver handlers: no token service");
}

void Driver::Reload(Context& c) const {
  Serve(c, [&] {
    std::string project = ginx::GetProjectID(c);
    driver_->Reload(c.Ctx(), "", project, c.Param("id"));
    ginx::ResOK(c);
  });
}

void Driver::FindDrivers(Context& c) const {
  Serve(c, [&] { ginx::ResSuccess(c, driver_->FindDrivers(ginx::GetProjectName(c))); });
}

void Driver::Run(Context& c) const {
  Send<entity::Command>(c, *auth_, [&](const Caller& who, const entity::Command& cmd) {
    return driver_->Run(c.Ctx(), who.trigger, who.ip, who.project, who.user, cmd);
  });
}

void Driver::WriteTag(Context& c) const {
  Send<entity::WriteTag>(c, *auth_, [&](const Caller& who, const entity::WriteTag& req) {
    return driver_->WriteTag(c.Ctx(), who.trigger, who.ip, who.project, who.user, req);
  });
}

void Driver::BatchRun(Context& c) const {
  Send<bll::BatchRunConfig>(c, *auth_, [&](const Caller& who, const bll::BatchRunConfig& batch) {
    return driver_->BatchRun(c.Ctx(), who.trigger, who.ip, who.user, who.project, batch);
  });
}

void Driver::GetBatchRunLog(Context& c) const {
  Serve(c, [&] { ginx::ResSuccess(c, driver_->GetBatchRunLog(c.Ctx(), c.Param("id"))); });
}

void Driver::Schema(Context& c) const {
  Serve(c, [&] {
    std::string project = ginx::GetProjectID(c);
    std::string text = driver_->Schema(c.Ctx(), project, c.Param("id"));
    // Written as it came: a schema is script text, not JSON, so no reply substitution applies.
    c.Set(std::string(ginx::kResBodyKey), text);
    c.Data(200, kSchemaContentType, std::move(text));
    c.Abort();
  });
}

void Driver::Debug(Context& c) const {
  Serve(c, [&] {
    std::string data = c.Body();
    std::string project = ginx::GetProjectID(c);
    ginx::ResSuccess(c, driver_->Debug(c.Ctx(), project, c.Param("id"), std::move(data)));
  });
}

void Driver::HttpProxy(Context& c) const {
  Serve(c, [&] {
    std::string body = c.Body();
    std::string project = ginx::GetProjectID(c);
    std::string groupId = c.Query("groupId"), type = c.Query("type");
    bll::HttpHeaders headers = RelayHeaders(c);
    // A driver that never answers must not hold the request for ever.
    kit::contextx::WithCancelResult bounded{c.Ctx(), [] {}};
    if (config::C.Service.Timeout > 0) {
      bounded = kit::contextx::WithTimeout(c.Ctx(), std::chrono::seconds(config::C.Service.Timeout));
    }
    struct Release {
      const kit::contextx::CancelFunc& cancel;
      ~Release() { cancel(); }
    } release{bounded.cancel};
    ginx::ResSuccess(c, driver_->HttpProxy(bounded.ctx, project, groupId, type, headers, std::move(body)));
  });
}

void Driver::Query(Context& c) const {
  Serve(c, [&] {
    auto [total, list] = driver_->Query(ginx::GetProjectID(c));
    ginx::SetCount(c, total);
    ginx::ResSuccess(c, list);
  });
}

void Driver::GetInstallInfo(Context& c) const {
  Serve(c, [&] { ginx::ResSuccess(c, driver_->GetInstallInfo(c.Ctx(), c.Param("id"))); });
}

void Driver::Install(Context& c) const {
  Serve(c, [&] {
    bll::DriverInstallParam param;
    ginx::ParseJSON(c, param);
    // Set after decoding, so a project named in the body never reaches the operation service.
    param.projectId = ginx::GetProjectID(c);
    // The install is not bounded by the request: the operation service's own time-out bounds it.
    std::string id = driver_->Install(kit::contextx::Context::Background(), param);
    ginx::ResSuccess(c, kit::schema::NewIDResult(std::move(id)));
  });
}

}  // namespace drvsvc::api

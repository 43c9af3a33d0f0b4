// The HTTP handlers of the driver operations: configuration push, the connected drivers, commands,
// tag writes and batch runs, the schema, debug and HTTP-proxy relays, and the driver catalogue with
// installation. Each reads what its operation needs, calls one operation of the business layer's
// Driver and answers; failures are answered through ResError with the error's own status.
//
//   api::Driver handlers(auther, driverBll);
//   group.POST("/driver/:id/change/config", [&handlers](Context& c) { handlers.Reload(c); });
#pragma once

#include <memory>

#include "driver/bll/driver.h"
#include "kit/auth/auth.h"
#include "kit/httpserver/context.h"

namespace drvsvc::api {

using kit::httpserver::Context;

class Driver {
 public:
  // DriverBll must outlive the handlers. Throws std::invalid_argument without a token service.
  Driver(std::shared_ptr<kit::auth::Auther> Auth, bll::Driver& DriverBll);

  // Pushes the configuration of the group named by the path's "id"; {"status":"OK"}.
  void Reload(Context& c) const;
  // The connected drivers of the project, {"id", "name"} each.
  void FindDrivers(Context& c) const;
  // Sends the body's command for the token's user; the driver's result. The trigger type is the
  // "Request-Type" header ("user" when absent), the client the connection's peer address. The
  // body is decoded before the token is read.
  void Run(Context& c) const;
  // Writes the body's tag value, read as Run reads its command; the path's "id" is not read.
  void WriteTag(Context& c) const;
  // Starts the body's batch, read as Run reads its command; the batch id as a JSON string.
  void BatchRun(Context& c) const;
  // The log of the batch named by the path's "id"; {} when there is none.
  void GetBatchRunLog(Context& c) const;
  // The schema text of the driver type named by the path's "id", byte for byte, as JavaScript.
  void Schema(Context& c) const;
  // Relays the raw body to the group named by the path's "id"; the driver's result.
  void Debug(Context& c) const;
  // Relays the raw body with the request's headers (see RelayHeaders) to the group of the query
  // value "groupId", under the query value "type"; the driver's result. The wait is bounded by
  // the request and by Service.Timeout.
  void HttpProxy(Context& c) const;
  // The driver catalogue offered to the project, its length in the "Count" header.
  void Query(Context& c) const;
  // The state of the install named by the path's "id".
  void GetInstallInfo(Context& c) const;
  // Asks for an install for the caller's project, whatever project the body names; {"id": ...}.
  void Install(Context& c) const;

 private:
  std::shared_ptr<kit::auth::Auther> auth_;
  bll::Driver* driver_;
};

}  // namespace drvsvc::api

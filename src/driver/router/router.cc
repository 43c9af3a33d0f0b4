#include "driver/router/router.h"

namespace drvsvc::router {

void Router::RegisterAPI(kit::httpserver::Engine& engine) {
  auto g = engine.Group("/driver");
  (void)g;
}

}  // namespace drvsvc::router

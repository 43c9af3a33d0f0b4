// The store's tests through a proxy in front of a database server (apitest::TcpProxy), for what a
// lost or held answer does: ProxyFor starts one for the dialect's test server, Via points a
// store's settings at it.
#pragma once

#include <memory>
#include <string>

#include "kit/config/config.h"
#include "store/gormdb/support.h"
#include "apiclient/support/support.h"

namespace gormdb::testing {

using FaultProxy = apitest::TcpProxy;

// A proxy in front of the dialect's test server (PostgreSQL or MariaDB).
inline std::unique_ptr<FaultProxy> ProxyFor(driver::Dialect d) {
  const bool pg = d == driver::Dialect::kPostgres;
  return std::make_unique<FaultProxy>(Env(pg ? "TEST_PG_HOST" : "TEST_MYSQL_HOST"),
                                      std::stoi("0" + Env(pg ? "TEST_PG_PORT" : "TEST_MYSQL_PORT")));
}

// The store's settings with the server reached through the proxy.
inline kit::config::DBConfig Via(kit::config::DBConfig c, const FaultProxy& proxy) {
  c.Postgres.Host = c.MySQL.Host = "127.0.0.1";
  c.Postgres.Port = c.MySQL.Port = proxy.Port();
  return c;
}

}  // namespace gormdb::testing

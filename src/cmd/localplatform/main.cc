// localplatform: a stand-in of the platform services the driver service calls, for trying the
// service on one machine. For local use only: it keeps its records in memory, runs no flows and
// installs nothing.
//
//   localplatform -etcd 127.0.0.1:12379 -seed seed.json -credentials keys.json
//       -operation-key operation.pub -operation 127.0.0.1:10088
//
// It registers the platform's service names ("core", "spm", "data-service", "flow",
// "flow-engine", "report", "warning", "live") in etcd under /microservices as the platform's
// services do (entries bound to a lease it keeps), so the driver service finds it through its
// ordinary discovery, and serves the operation service over HTTP on the -operation address.
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <signal.h>

#include "api/api.pb.h"
#include "cmd/driver/args.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "engine/engine.pb.h"
#include "flow/flow.pb.h"
#include "kit/app/registry.h"
#include "kit/app/signals.h"
#include "kit/contextx/context.h"
#include "kit/etcd/client.h"
#include "kit/httpserver/server.h"
#include "kit/logger/logger.h"
#include "kit/util/ids/ids.h"
#include "live/live.pb.h"
#include "localplatform/operation_http.h"
#include "localplatform/platform_rpc.h"
#include "localplatform/records.h"
#include "report/report.pb.h"
#include "spm/spm.pb.h"
#include "warning/warning.pb.h"

// The schemas' descriptors register when their generated files are linked in; an object of
// external linkage that takes each file's table keeps the linker from leaving one out.
extern const void* const kLocalPlatformSchemas[];
const void* const kLocalPlatformSchemas[] = {
    &descriptor_table_api_2fapi_2eproto,          &descriptor_table_core_2fcore_2eproto,
    &descriptor_table_dataService_2fds_2eproto,   &descriptor_table_engine_2fengine_2eproto,
    &descriptor_table_flow_2fflow_2eproto,        &descriptor_table_live_2flive_2eproto,
    &descriptor_table_report_2freport_2eproto,    &descriptor_table_spm_2fspm_2eproto,
    &descriptor_table_warning_2fwarning_2eproto,
};

namespace {

using localplatform::Json;
using kit::contextx::Context;


const std::vector<std::string> kServiceNames = {"core",        "spm",    "data-service", "flow",
                                                "flow-engine", "report", "warning",      "live"};

std::string ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read the ") + what + " " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json ReadJson(const std::string& path, const char* what) {
  Json v = Json::parse(ReadFile(path, what), nullptr, false);
  if (v.is_discarded()) throw std::runtime_error(std::string("the ") + what + " " + path + " is not JSON");
  return v;
}

// "host:port" split; port 0 when none.
std::pair<std::string, int> HostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, 0};
  return {addr.substr(0, colon), std::stoi(addr.substr(colon + 1))};
}

int Run(const std::string& etcdAddr, const std::string& seedPath, const std::string& credentialsPath,
        const std::string& keyPath, const std::string& grpcAddr, const std::string& operationAddr,
        const std::map<std::string, std::string>& metadata) {
  localplatform::Records records;
  const Json seed = ReadJson(seedPath, "seed file");
  records.Load(seed);
  const Json creds = ReadJson(credentialsPath, "credentials file");
  if (!creds.is_object() || !creds.value("ak", Json()).is_string() || !creds.value("sk", Json()).is_string() ||
      creds["ak"].get<std::string>().empty() || creds["sk"].get<std::string>().empty())
    throw std::runtime_error("the credentials file needs texts \"ak\" and \"sk\"");
  localplatform::PlatformRpc rpc(records, {creds["ak"], creds["sk"]});
  const Json operation = seed.value("operation", Json::object());
  localplatform::OperationHttp ops(ReadFile(keyPath, "operation key"), operation.value("drivers", Json::array()));

  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  int grpcPort = 0;
  builder.AddListeningPort(grpcAddr, grpc::InsecureServerCredentials(), &grpcPort);
  builder.RegisterCallbackGenericService(&rpc);
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer || grpcPort == 0) throw std::runtime_error("cannot serve gRPC on " + grpcAddr);

  kit::httpserver::ServerOptions httpOpts;
  std::tie(httpOpts.Host, std::ignore) = HostPort(operationAddr);
  httpOpts.Port = static_cast<std::uint16_t>(HostPort(operationAddr).second);
  httpOpts.Name = "operation";
  httpOpts.ShutdownTimeout = std::chrono::seconds(2);
  kit::httpserver::Server http(httpOpts, [&ops](kit::httpserver::Context& c) { ops.Serve(c); });
  http.Start();

  kit::etcd::Config ec;
  ec.Endpoints = {etcdAddr};
  ec.DialTimeout = 5;
  auto etcd = kit::etcd::Client::Connect(Context::Background(), ec);
  auto registry = std::make_shared<kit::app::Registry>(etcd);
  const std::string grpcHost = HostPort(grpcAddr).first.empty() ? "127.0.0.1" : HostPort(grpcAddr).first;
  for (const auto& name : kServiceNames) {
    kit::app::ServiceInstance in;
    in.ID = kit::ids::NewUUIDv4();
    in.Name = name;
    in.Version = "local";
    in.Metadata = metadata;
    in.Endpoints = {"grpc://" + grpcHost + ":" + std::to_string(grpcPort)};
    registry->Register(Context::Background(), in);
  }
  kit::logger::Infof("localplatform: platform services on %s:%d, operation service on %s:%d, %d projects", grpcHost,
                     static_cast<std::int64_t>(grpcPort), httpOpts.Host, static_cast<std::int64_t>(http.Port()),
                     static_cast<std::int64_t>(records.Projects().size()));

  kit::app::SignalQueue signals({SIGINT, SIGTERM, SIGQUIT});
  signals.Wait();
  kit::logger::Infof("localplatform: stopping");
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context::Background(), std::chrono::seconds(5));
  try {
    registry->Close(ctx);
  } catch (const std::exception& e) {
    kit::logger::Warnf("localplatform: leaving the registry: %s", e.what());
  }
  cancel();
  grpcServer->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  grpcServer->Wait();
  http.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As in the service: the packaged gRPC runtime's lock-order checker costs every call a walk of
  // one process-wide graph; it guards the runtime's own lock order, not ours.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  CLI::App app("a stand-in of the platform services for local use", "localplatform");
  std::string etcd, seed, credentials, key, grpcAddr = "127.0.0.1:0", operation = "127.0.0.1:10088";
  std::vector<std::string> metadata;
  app.add_option("--etcd", etcd, "etcd endpoint (host:port) to register in")->required();
  app.add_option("--seed", seed, "the seed file of projects, users, tables and records")->required();
  app.add_option("--credentials", credentials, "JSON file with the access key pair {\"ak\", \"sk\"}")->required();
  app.add_option("--operation-key", key, "PEM public key that verifies operation-service calls")->required();
  app.add_option("--grpc", grpcAddr, "address of the platform services")->capture_default_str();
  app.add_option("--operation", operation, "address of the operation service")->capture_default_str();
  app.add_option("--metadata", metadata, "registry metadata key=value of every entry (repeatable)");
  try {
    auto args = drvsvc::cmd::GoStyleArgs(argc, argv,
                                         {"etcd", "seed", "credentials", "operation-key", "grpc", "operation",
                                          "metadata", "help"});
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    std::map<std::string, std::string> md;
    for (const auto& kv : metadata) {
      auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw std::runtime_error("metadata must read key=value: " + kv);
      md[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return Run(etcd, seed, credentials, key, grpcAddr, operation, md);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "localplatform: %s\n", e.what());
    return 1;
  }
}

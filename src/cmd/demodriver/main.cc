// demodriver: a protocol driver for trying the driver service on one machine. It connects to the
// service's gRPC port as one stored driver instance, opens its seven streams and answers every
// request at once: the configuration push is taken, commands, tag writes and batch runs succeed
// with their parameters echoed, the schema request gets a small schema, debug and proxy
// requests get their data back. It talks to no device. For local use only.
//
//   demodriver -grpc 127.0.0.1:9090 -project default -driver demo -name demo-1 -id demo-1
//
// A stream the service ends is opened again after two seconds, until INT or TERM.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "cmd/driver/args.h"
#include "driver/driver.grpc.pb.h"
#include "kit/app/signals.h"
#include "kit/util/ids/encoding.h"

namespace {

using Json = nlohmann::json;
using Stub = ::driver::DriverService::Stub;

struct Identity {
  std::string project, driver, name, id;
};

// What ends the streams: set once at INT or TERM.
class Stopping {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool Get() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Waits up to d; false when stopped.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

void Say(const std::string& text) {
  std::printf("demodriver: %s\n", text.c_str());
  std::fflush(stdout);
}

// An answer document: code 200 with the result.
std::string Ok(const Json& result) { return Json{{"code", 200}, {"error", ""}, {"result", result}}.dump(); }

// The parameters of a command document, or the whole document when it names none.
Json ParamsOf(const std::string& command) {
  Json doc = Json::parse(command, nullptr, false);
  if (doc.is_object() && doc.contains("params")) return doc["params"];
  return doc.is_discarded() ? Json(command) : doc;
}

// One stream kind, kept open: each request read is answered with answer(request).
template <class Request, class Result>
class KeptStream {
 public:
  using Open = std::function<std::unique_ptr<grpc::ClientReaderWriter<Result, Request>>(grpc::ClientContext*)>;
  using Answer = std::function<std::string(const Request&)>;

  KeptStream(std::string kind, const Identity& id, Open open, Answer answer, Stopping& stopping)
      : kind_(std::move(kind)), id_(id), open_(std::move(open)), answer_(std::move(answer)), stopping_(stopping),
        thread_([this] { Loop(); }) {}
  ~KeptStream() {
    Cancel();
    thread_.join();
  }
  void Cancel() {
    std::lock_guard lock(mu_);
    if (ctx_) ctx_->TryCancel();
  }

 private:
  void Loop() {
    while (!stopping_.Get()) {
      auto ctx = std::make_shared<grpc::ClientContext>();
      ctx->AddMetadata("projectid", kit::ids::HexEncode(id_.project));
      ctx->AddMetadata("driverid", kit::ids::HexEncode(id_.driver));
      ctx->AddMetadata("drivername", kit::ids::HexEncode(id_.name));
      ctx->AddMetadata("serviceid", kit::ids::HexEncode(id_.id));
      {
        std::lock_guard lock(mu_);
        ctx_ = ctx;
      }
      if (stopping_.Get()) break;
      auto rw = open_(ctx.get());
      Request req;
      while (rw->Read(&req)) {
        Result res;
        res.set_request(req.request());
        std::string doc = answer_(req);
        if constexpr (requires { res.set_message(doc); }) {
          res.set_message(std::move(doc));
        } else {
          res.set_data(std::move(doc));
        }
        if (!rw->Write(res)) break;
      }
      grpc::Status st = rw->Finish();
      {
        std::lock_guard lock(mu_);
        ctx_.reset();
      }
      if (stopping_.Get()) break;
      Say(kind_ + " stream ended (" + std::to_string(st.error_code()) + " " + st.error_message() +
          "); opening it again in 2 s");
      if (!stopping_.Sleep(std::chrono::seconds(2))) break;
    }
  }

  std::string kind_;
  Identity id_;
  Open open_;
  Answer answer_;
  Stopping& stopping_;
  std::mutex mu_;
  std::shared_ptr<grpc::ClientContext> ctx_;
  std::thread thread_;  // last: started once the rest is set
};

// Every stream with its answers.
struct Driver {
  Driver(Stub& stub, const Identity& id, Stopping& stopping)
      : schema("schema", id, [&stub](auto* c) { return stub.SchemaStream(c); },
               [](const ::driver::SchemaRequest&) {
                 Say("schema requested");
                 // The schema is a text, as drivers send it.
                 return Ok(Json{{"type", "object"}, {"properties", {{"address", {{"type", "number"}}}}}}.dump());
               },
               stopping),
        start("start", id, [&stub](auto* c) { return stub.StartStream(c); },
              [](const ::driver::StartRequest& q) {
                Say("configuration received: " + q.config());
                return Ok(nullptr);
              },
              stopping),
        run("run", id, [&stub](auto* c) { return stub.RunStream(c); },
            [](const ::driver::RunRequest& q) {
              Say("command for " + q.tableid() + "/" + q.id() + " (serial " + q.serialno() + "): " + q.command());
              return Ok(ParamsOf(q.command()));
            },
            stopping),
        writeTag("write-tag", id, [&stub](auto* c) { return stub.WriteTagStream(c); },
                 [](const ::driver::RunRequest& q) {
                   Say("tag write for " + q.tableid() + "/" + q.id() + ": " + q.command());
                   return Ok(ParamsOf(q.command()));
                 },
                 stopping),
        batch("batch-run", id, [&stub](auto* c) { return stub.BatchRunStream(c); },
              [](const ::driver::BatchRunRequest& q) {
                Say("batch run for " + q.tableid() + " (" + std::to_string(q.id_size()) + " records): " + q.command());
                return Ok(ParamsOf(q.command()));
              },
              stopping),
        debug("debug", id, [&stub](auto* c) { return stub.DebugStream(c); },
              [](const ::driver::Debug& q) {
                Say("debug request: " + q.data());
                Json data = Json::parse(q.data(), nullptr, false);
                return Ok(data.is_discarded() ? Json(q.data()) : data);
              },
              stopping),
        proxy("http-proxy", id, [&stub](auto* c) { return stub.HttpProxyStream(c); },
              [](const ::driver::HttpProxyRequest& q) {
                Say("proxy request of type " + q.type());
                return Ok(Json{{"type", q.type()}, {"data", q.data()}});
              },
              stopping) {}

  void Cancel() {
    schema.Cancel();
    start.Cancel();
    run.Cancel();
    writeTag.Cancel();
    batch.Cancel();
    debug.Cancel();
    proxy.Cancel();
  }

  KeptStream<::driver::SchemaRequest, ::driver::SchemaResult> schema;
  KeptStream<::driver::StartRequest, ::driver::StartResult> start;
  KeptStream<::driver::RunRequest, ::driver::RunResult> run;
  KeptStream<::driver::RunRequest, ::driver::RunResult> writeTag;
  KeptStream<::driver::BatchRunRequest, ::driver::BatchRunResult> batch;
  KeptStream<::driver::Debug, ::driver::Debug> debug;
  KeptStream<::driver::HttpProxyRequest, ::driver::HttpProxyResult> proxy;
};

}  // namespace

int main(int argc, char** argv) {
  // As in the service: the packaged gRPC runtime's lock-order checker costs every call a walk of
  // one process-wide graph; it guards the runtime's own lock order, not ours.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  CLI::App app("a demo protocol driver for local runs", "demodriver");
  std::string address = "127.0.0.1:9090";
  Identity id{"default", "demo", "", ""};
  app.add_option("--grpc", address, "the driver service's gRPC address")->capture_default_str();
  app.add_option("--project", id.project, "the instance's project")->capture_default_str();
  app.add_option("--driver", id.driver, "the instance's driver type")->capture_default_str();
  app.add_option("--name", id.name, "the instance's name")->required();
  app.add_option("--id", id.id, "the instance's id")->required();
  try {
    auto args = drvsvc::cmd::GoStyleArgs(argc, argv, {"grpc", "project", "driver", "name", "id", "help"});
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  kit::app::SignalQueue signals({SIGINT, SIGTERM});
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto stub = ::driver::DriverService::NewStub(channel);
  Stopping stopping;
  Say("instance " + id.id + " (" + id.name + ", driver " + id.driver + ", project " + id.project + ") connecting to " +
      address);
  {
    Driver driver(*stub, id, stopping);
    signals.Wait();
    stopping.Set();
    driver.Cancel();
  }
  Say("stopped");
  return 0;
}

// The driver service's entry point: the command line, then the service runner with the start-up.
#include <csignal>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>

#include "cmd/driver/args.h"
#include "driver/injector/injector.h"
#include "kit/app/app.h"
#include "kit/errors/stack.h"
#include "kit/logger/logger.h"

#ifndef VERSION
#define VERSION "dev"
#endif

namespace {

// The gRPC runtime's own messages go through standard error's writer too, so that none of its
// threads waits for the stream. An assertion's message is followed by an abort: it gets the
// exit's bounded flush first.
void GrpcLog(gpr_log_func_args* args) {
  const std::string message = args->message ? args->message : "";
  kit::logger::PlainLog(std::string(gpr_log_severity_string(args->severity)) + " " + (args->file ? args->file : "") +
                            ":" + std::to_string(args->line) + "] " + message,
                        args->severity == GPR_LOG_SEVERITY_ERROR ? kit::logger::Level::kError : kit::logger::Level::kInfo);
  if (args->severity == GPR_LOG_SEVERITY_ERROR && message.rfind("assertion failed", 0) == 0) kit::logger::Flush();
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output or error that goes away ends nothing: the streams' writers count
  // the lines they could not write. Sockets see EPIPE as before (they send without the signal).
  std::signal(SIGPIPE, SIG_IGN);
  gpr_set_log_function(GrpcLog);
  // The packaged gRPC runtime's mutexes come with the lock-order checker on: every lock taken
  // with another held goes through one process-wide graph, a cost on each call and stream that
  // grows with the connections held. It guards the runtime's own lock order, not ours.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  kit::logger::SetVersion(VERSION);
  const auto ctx = kit::logger::NewTagContext(kit::contextx::Context::Background(), "__main__");

  CLI::App app("Talvor平台驱动管理服务", "driver");
  std::string conf = "./configs/config.yaml";
  app.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  app.set_version_flag("-v,--version", std::string("driver version ") + VERSION);

  std::string failure;
  try {
    std::vector<std::string> args = drvsvc::cmd::GoStyleArgs(argc, argv, {"conf", "help", "version"});
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);  // CLI11 takes them reversed, without argv[0]
    app.parse(reversed);
    kit::app::Run(ctx, [&] {
      return [&] {
        return drvsvc::injector::Init(
            ctx, {drvsvc::injector::SetConfigFile(conf), drvsvc::injector::SetVersion(VERSION)});
      };
    });
  } catch (const CLI::Success& e) {
    // Help and version text go through the standard streams' writers like every other line.
    std::ostringstream out, err;
    const int status = app.exit(e, out, err);
    if (!out.str().empty()) kit::logger::Print(kit::logger::Stream::kStdout, out.str());
    if (!err.str().empty()) kit::logger::Print(kit::logger::Stream::kStderr, err.str());
    kit::app::Exit(status);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    if (!err.str().empty()) kit::logger::Print(kit::logger::Stream::kStderr, err.str());
    failure = e.what();
  } catch (...) {
    failure = kit::errors::Text(std::current_exception());
  }
  kit::app::PrintError(failure);
  kit::logger::WithContext(ctx).Errorf("%s", failure);
  // A failed start-up is not a clean stop. No static destructors: threads of a half-built
  // service may still be winding down.
  kit::app::Exit(1);
}

/*
 * Loads the process-wide settings record once and prints it as JSON with its secrets masked. The
 * record is read from the file and the environment, and from etcd as well when it is configured.
 * MustLoad guards the single load of C with a once flag and ends the process on failure.
 * PrintWithJSON only reads C afterwards.
 */
#include "driver/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "kit/config/print.h"
#include "kit/json/codec.h"
#include "kit/json/writer.h"
#include "kit/logger/logger.h"

namespace drvsvc::config {

Config C;

void Load(kit::config::Loader& loader, const std::string& path, Config& cfg) {
  // The first pass makes the etcd settings known; the second adds etcd below the file.
  loader.ScanFile(path, cfg);
  loader.Scan(path, cfg.App.EtcdConfig, cfg.App.Etcd, cfg);
  // The default is applied after both passes, so a zero left by the file, the environment and etcd
  // alike becomes 60.
  if (cfg.Service.Timeout == 0) cfg.Service.Timeout = Config::kDefaultTimeoutSeconds;
}

void MustLoad(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [&path] {
    try {
      Load(kit::config::ProcessLoader(), path, C);
    } catch (const std::exception& e) {
      kit::logger::Errorf("%s", e.what());
      std::exit(1);
    }
  });
}

std::string MaskedJSON(const Config& cfg) {
  nlohmann::json v = kit::json::ToValue(cfg);
  kit::config::MaskSecrets(v);
  return kit::json::MarshalIndent(v, " ");
}

void PrintWithJSON() {
  if (!C.App.PrintConfig) return;
  std::string text;
  try {
    text = MaskedJSON(C) + "\n";
  } catch (const std::exception& e) {
    text = std::string("[CONFIG] JSON marshal error: ") + e.what();
  }
  kit::logger::Print(kit::logger::Stream::kStdout, text);
}

}  // namespace drvsvc::config

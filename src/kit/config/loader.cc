/*
 * Builds each load's merged map in order etcd, file, environment, decrypts it, and merges it into
 * the loader's accumulating store; Rethrow rewraps failures as Error with a step prefix.
 */
#include "kit/config/loader.h"

#include "kit/config/etcd_layer.h"

namespace kit::config {

namespace {

// Needs an exception in flight; standard exceptions are rewrapped with step and kept as cause,
// others leave unchanged.
[[noreturn]] void Rethrow(const std::string& step) {
  try {
    throw;
  } catch (const std::exception& e) {
    throw Error(step + e.what(), std::current_exception());
  }
}

}  // namespace

std::optional<std::string> Loader::Key() const {
  if (options_.key) return options_.key;
  return ReadDecryptionKey();
}

Environment Loader::Env() const {
  if (options_.environment) return *options_.environment;
  return ProcessEnvironment();
}

nlohmann::json Loader::LoadLocal(const std::string& path) {
  try {
    nlohmann::json merged = MergeDocuments(ReadFileLayer(path));
    MergeInto(merged, EnvironmentMap(Env(), false));
    // Decryption follows the environment merge, so ENC( and AES( values from variables are decoded
    // too.
    DecryptConfig(merged, Key());
    return merged;
  } catch (...) {
    Rethrow("config local load err, ");
  }
}

nlohmann::json Loader::LoadWithEtcd(const std::string& path, const std::string& prefix,
                                    const Etcd& etcd) {
  // Its own message, as the connection is a step of its own.
  std::vector<Document> etcd_docs = ReadEtcdLayer(etcd, prefix);
  try {
    nlohmann::json merged = MergeDocuments(etcd_docs);
    // The file layer is merged over the etcd map, so file keys win.
    merged = MergeDocuments(ReadFileLayer(path), std::move(merged));
    MergeInto(merged, EnvironmentMap(Env(), true));
    DecryptConfig(merged, Key());
    return merged;
  } catch (...) {
    Rethrow("config load err, ");
  }
}

void Loader::MergeIntoStore(const nlohmann::json& merged, const std::string& step) {
  try {
    MergeInto(store_, merged);
  } catch (...) {
    Rethrow(step);
  }
}

Loader& ProcessLoader() {
  static Loader loader;
  return loader;
}

}  // namespace kit::config

// Configuration loading: layers merged in rising precedence, values decrypted, the result
// decoded into a record.
//
//   ScanFile(path, record)                      the file, then the environment
//   Scan(path, prefix, etcd, record)            etcd documents under prefix, the file, the
//                                               environment; nothing at all without endpoints
//
// A service runs ScanFile and then Scan with the same file, its EtcdConfig prefix and its Etcd
// section, so the result is environment over file over etcd. Both fail with Error, whose text
// names the step ("config local load err, ..."), the document and the cause, and never quotes a
// value.
//
// Layers (source.h): the file is JSON or YAML by its last extension (a folder: every file in it
// not beginning with a dot); an environment variable's name split at dots is a key path
// (App.Server.HTTP.Port) and its value a text; an etcd document is read by its key's extension.
// The merged map is decrypted (decrypt.h) with the key of key.h, then merged into the loader's
// settings store and the whole store is decoded into the record (decode.h).
//
// Loading runs once at start-up, before any other task; a Loader is not meant for concurrent use.
#pragma once

#include "kit/config/config.h"
#include "kit/config/decode.h"
#include "kit/config/decrypt.h"
#include "kit/config/key.h"
#include "kit/config/source.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>

namespace kit::config {

struct LoadOptions {
  // The decryption key; without one it is read from the environment (key.h) at each load.
  std::optional<std::string> key;
  // The variables of the environment layer; without them, the process's.
  std::optional<Environment> environment;
};

class Loader {
 public:
  Loader() = default;
  explicit Loader(LoadOptions options) : options_(std::move(options)) {}

  template <kit::json::Record T>
  void ScanFile(const std::string& path, T& record) {
    MergeIntoStore(LoadLocal(path), "config local merge err, ");
    DecodeStore(record, "config local decode err, ");
  }

  // Without endpoints in etcd, returns at once and changes nothing.
  template <kit::json::Record T>
  void Scan(const std::string& path, const std::string& prefix, const Etcd& etcd, T& record) {
    if (etcd.Endpoints.empty()) return;
    MergeIntoStore(LoadWithEtcd(path, prefix, etcd), "config merge err, ");
    DecodeStore(record, "config decode err, ");
  }

  // The settings store: every load's merged, decrypted map, keys in lower case.
  const nlohmann::json& Store() const { return store_; }

 private:
  nlohmann::json LoadLocal(const std::string& path);
  nlohmann::json LoadWithEtcd(const std::string& path, const std::string& prefix,
                              const Etcd& etcd);
  std::optional<std::string> Key() const;
  Environment Env() const;
  void MergeIntoStore(const nlohmann::json& merged, const std::string& step);

  template <class T>
  void DecodeStore(T& record, const std::string& step) {
    try {
      Decode(store_, record);
    } catch (const std::exception& e) {
      throw Error(step + e.what(), std::current_exception());
    }
  }

  LoadOptions options_;
  nlohmann::json store_ = nlohmann::json::object();
};

// The process's loader, whose settings store the loads below share.
Loader& ProcessLoader();

template <kit::json::Record T>
void ScanFile(const std::string& path, T& record) {
  ProcessLoader().ScanFile(path, record);
}

template <kit::json::Record T>
void Scan(const std::string& path, const std::string& prefix, const Etcd& etcd, T& record) {
  ProcessLoader().Scan(path, prefix, etcd, record);
}

}  // namespace kit::config

/*
 * Reads every etcd key under a prefix as a settings document: it connects with the Etcd section's
 * settings, turns each returned key and value into a Document marked as from etcd, and closes the
 * connection on both the success and the failure path. Connect and read failures become Error with
 * the original exception kept as cause.
 */
#include "kit/config/etcd_layer.h"

#include "kit/contextx/context.h"
#include "kit/etcd/etcd.h"
#include "kit/logger/logger.h"

namespace kit::config {

// Only these four settings are copied; the client's other settings keep their defaults.
kit::etcd::Config EtcdClientConfig(const Etcd& settings) {
  kit::etcd::Config c;
  c.Endpoints = settings.Endpoints;
  c.DialTimeout = settings.DialTimeout;
  c.Username = settings.Username;
  c.Password = settings.Password;
  return c;
}

std::vector<Document> ReadEtcdLayer(const Etcd& settings, const std::string& prefix) {
  // Checked before connecting, so that a bad prefix never waits for a member.
  if (prefix.empty()) throw Error("get etcd config err, invalid path: the key prefix is empty");
  const auto ctx = kit::contextx::Context::Background();
  std::shared_ptr<kit::etcd::Client> client;
  try {
    client = kit::etcd::NewConn(ctx, EtcdClientConfig(settings));
  } catch (const std::exception& e) {
    throw Error(std::string("get etcd config err, ") + e.what(), std::current_exception());
  }
  std::vector<Document> docs;
  try {
    for (auto& kv : client->GetPrefix(ctx, prefix).kvs) {
      Document doc;
      // The format is taken from the key before the key is moved out below.
      doc.format = FormatOf(kv.key);
      doc.key = std::move(kv.key);
      doc.bytes = std::move(kv.value);
      doc.from_etcd = true;
      docs.push_back(std::move(doc));
    }
  } catch (const std::exception& e) {
    // Captured first, so the read failure and not a close failure becomes the Error's cause.
    auto cause = std::current_exception();
    try {
      client->Close();
    } catch (const std::exception& close) {
      logger::Print(logger::Stream::kStderr, std::string("connect close err, ") + close.what());
    }
    throw Error(std::string("get etcd config err, ") + e.what(), cause);
  }
  try {
    client->Close();
  } catch (const std::exception& e) {
    logger::Print(logger::Stream::kStderr, std::string("connect close err, ") + e.what());
  }
  return docs;
}

}  // namespace kit::config

// A lease kept alive in the background, with the keys bound to it: the building block of service
// registration. Made by Client::KeepAlive.
//
// The keeper renews the lease a third of its time to live before it would lapse. When the server
// reports the lease gone (it expired while the keeper could not reach etcd, the cluster was
// rebuilt, someone revoked it) or renewal has failed for a whole time to live, the keeper grants
// a new lease and writes every key it holds again, with back-off between attempts; after
// `max_retry` consecutive failed attempts it gives up (Alive() turns false). A member that
// restarts is found again by the next renewal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kit/contextx/context.h"
#include "kit/etcd/client.h"

namespace kit::etcd {

class LeaseKeeper {
 public:
  // Stops renewing and revokes the lease (bounded by a few seconds), so its keys go at once.
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Writes key bound to the lease and keeps it: it is written again whenever the lease is
  // granted anew. When the lease is lost at that moment, a new one is granted first. A failed
  // write throws and the key is not kept.
  void Put(const contextx::Context& ctx, const std::string& key, const std::string& value);
  // Deletes key and stops keeping it.
  void Delete(const contextx::Context& ctx, const std::string& key);

  // The current lease; 0 while a lost lease has not been granted anew.
  int64_t LeaseID() const;
  // False once the keeper has given up, was stopped, or its client was closed.
  bool Alive() const;

  // Stops renewing and revokes the lease, which deletes its keys. Idempotent. Throws when the
  // revocation fails (the keys then lapse with the lease).
  void Stop(const contextx::Context& ctx);

 private:
  friend class Client;
  LeaseKeeper(std::shared_ptr<Client> client, std::shared_ptr<detail::Conn> conn, KeepAliveOptions options,
              Lease lease);
  void Run();
  void Regrant(const contextx::Context& ctx);
  void RegrantLocked(const contextx::Context& ctx);  // write_mu_ held
  void StopThread();

  std::shared_ptr<Client> client_;
  std::shared_ptr<detail::Conn> conn_;
  KeepAliveOptions options_;

  contextx::Context ctx_;  // ends with Stop() or the client's Close()
  contextx::CancelFunc cancel_;

  std::mutex write_mu_;  // one of: a Put, a Delete, a re-grant with its re-puts
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t lease_id_ = 0;
  int64_t ttl_ = 0;
  bool alive_ = true;
  bool stopped_ = false;
  std::map<std::string, std::string> keys_;

  std::thread thread_;
};

}  // namespace kit::etcd

/*
 * Builds the etcd client: NewConn is Client::Connect, and New adds a clean-up that closes the
 * client and logs a failed close instead of throwing.
 */
#include "kit/etcd/etcd.h"

#include "kit/logger/logger.h"

namespace kit::etcd {

std::shared_ptr<Client> NewConn(const contextx::Context& ctx, const Config& config) {
  return Client::Connect(ctx, config);
}

NewResult New(const contextx::Context& ctx, const Config& config) {
  auto client = NewConn(ctx, config);
  // The captured shared_ptr keeps the client alive as long as the clean-up exists.
  return NewResult{client, [client] {
                     try {
                       client->Close();
                     } catch (const std::exception& e) {
                       logger::Errorf("etcd close error: %s", std::string(e.what()));
                     }
                   }};
}

}  // namespace kit::etcd

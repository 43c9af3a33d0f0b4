// The pending-request tables of a connected service, one per kind of stream: a one-slot
// mailbox per request id that hands the driver's answer to the one sender waiting for it.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "driver/driver.pb.h"
#include "kit/sync/mailbox.h"

namespace drvsvc::model {

template <class Message>
class PendingTable {
 public:
  // The waiter's slot; it removes the id from the table when it goes away, on every way out of
  // its sender. Wait(ctx) gives the answer or throws (see kit::sync::Mailbox).
  using Waiter = typename kit::sync::Mailbox<Message>::Ticket;

  // Opens the slot of a fresh request id, before the request is sent.
  Waiter Add(std::string id) { return box_.Register(std::move(id)); }

  // Hands msg to the waiter of msg.request(). An id nobody waits for, or whose slot holds an
  // answer already, drops msg. Never waits, so a receive loop is never held up.
  void Result(Message msg) {
    std::string id = msg.request();
    box_.Put(id, std::move(msg));
  }

  // Wakes the waiter of id with err (the stream its request was sent on ended).
  void Fail(const std::string& id, std::exception_ptr err) { box_.Fail(id, std::move(err)); }

  bool Contains(const std::string& id) const { return box_.Contains(id); }
  std::size_t Size() const { return box_.Size(); }

 private:
  kit::sync::Mailbox<Message> box_;
};

using SchemaRequest = PendingTable<::driver::SchemaResult>;
using StartRequest = PendingTable<::driver::StartResult>;
using RunRequest = PendingTable<::driver::RunResult>;
using WriteTagRequest = PendingTable<::driver::RunResult>;
using BatchRunRequest = PendingTable<::driver::BatchRunResult>;
using DebugRequest = PendingTable<::driver::Debug>;
using HttpProxyRequest = PendingTable<::driver::HttpProxyResult>;

}  // namespace drvsvc::model

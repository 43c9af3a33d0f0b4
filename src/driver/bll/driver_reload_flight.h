// The configuration reloads of each group, one in flight at a time, without a thread waiting for
// a group. A reload asked for while its group's is in flight joins the group's one pending
// reload, which starts once the flight ends and reads the group and the registry as they are
// then; every request merged into it gets its outcome, or its own Context's error when that ends
// first. So a silent driver holds up its own group's pushes, never a thread of the push lane.
//
//   flights.Request({project, group}, ctx, loc, done,
//                   [&](Done finish) { ...the reload, finish(outcome) once its pushes end... },
//                   [&](const std::string& loc, Done finish) { ...hand a fresh reload to a lane... });
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kit/contextx/context.h"

namespace drvsvc::bll {

class ReloadFlights {
 public:
  // Project id and group id.
  using Key = std::pair<std::string, std::string>;
  // Gets a reload's outcome (null on success) once; it must not wait.
  using Done = std::function<void(std::exception_ptr)>;
  // Starts the reload of the flight on this thread; finish gets its outcome once its pushes end.
  // Must not throw.
  using Now = std::function<void(Done finish)>;
  // Starts a merged reload (of the group as it is then, with the loc given) without waiting, on
  // the thread that ended the flight before it; finish gets its outcome, also when it could not
  // start. Must not throw.
  using Later = std::function<void(const std::string& loc, Done finish)>;

  ReloadFlights() = default;
  ReloadFlights(const ReloadFlights&) = delete;
  ReloadFlights& operator=(const ReloadFlights&) = delete;

  // With no reload of key in flight, now runs at once as key's flight and done gets its outcome.
  // Otherwise the request joins key's pending reload, and this returns at once: done gets the
  // pending reload's outcome, or ctx's error as soon as ctx ends first. The pending reload starts
  // through the later of the request that opened it, once the flight ends, with loc "grpc" when
  // any of its requests has it (else "").
  void Request(const Key& key, const kit::contextx::Context& ctx, const std::string& loc, Done done, Now now,
               Later later);

  // Groups with a reload in flight.
  std::size_t Flying() const;

 private:
  class Pending;
  struct Group {
    std::shared_ptr<Pending> pending;  // merged requests waiting for the flight's end
  };

  // The flight of key ended: its pending reload, if any, becomes the next flight.
  void End(const Key& key);

  mutable std::mutex mu_;
  std::map<Key, Group> groups_;  // a group is here while it has a reload in flight
};

}  // namespace drvsvc::bll

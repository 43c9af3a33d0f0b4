// The registry of the drivers connected at this moment: one Service per project and service id,
// holding that service's open streams (one slot per kind) and, per kind, the table of requests
// waiting for an answer. Nothing of it is stored.
//
// Locks: the registry's lock is taken before a service's, never the other way round; no lock is
// held while a sender waits for a driver. A service's tables and Meta never change after it is
// made and are read without a lock.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "driver/driver.pb.h"
#include "driver/entity/connected_driver.h"
#include "driver/grpc/metadata/metadata.h"
#include "driver/model/registry_pending.h"
#include "driver/model/registry_stream.h"
#include "kit/errors/errors.h"

namespace drvsvc::model {

enum class StreamKind { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug, kHttpProxy };

// The messages of each kind: the request the service sends and the result the driver answers.
template <StreamKind K>
struct StreamTraits;
template <>
struct StreamTraits<StreamKind::kSchema> {
  using Request = ::driver::SchemaRequest;
  using Result = ::driver::SchemaResult;
};
template <>
struct StreamTraits<StreamKind::kStart> {
  using Request = ::driver::StartRequest;
  using Result = ::driver::StartResult;
};
template <>
struct StreamTraits<StreamKind::kRun> {
  using Request = ::driver::RunRequest;
  using Result = ::driver::RunResult;
};
template <>
struct StreamTraits<StreamKind::kWriteTag> {
  using Request = ::driver::RunRequest;
  using Result = ::driver::RunResult;
};
template <>
struct StreamTraits<StreamKind::kBatchRun> {
  using Request = ::driver::BatchRunRequest;
  using Result = ::driver::BatchRunResult;
};
template <>
struct StreamTraits<StreamKind::kDebug> {
  using Request = ::driver::Debug;
  using Result = ::driver::Debug;
};
template <>
struct StreamTraits<StreamKind::kHttpProxy> {
  using Request = ::driver::HttpProxyRequest;
  using Result = ::driver::HttpProxyResult;
};

template <StreamKind K>
using StreamOf = StreamHandle<typename StreamTraits<K>::Request>;
template <StreamKind K>
using TableOf = PendingTable<typename StreamTraits<K>::Result>;

using SchemaStream = StreamOf<StreamKind::kSchema>;
using StartStream = StreamOf<StreamKind::kStart>;
using RunStream = StreamOf<StreamKind::kRun>;
using WriteTagStream = StreamOf<StreamKind::kWriteTag>;
using BatchRunStream = StreamOf<StreamKind::kBatchRun>;
using DebugStream = StreamOf<StreamKind::kDebug>;
using HttpProxyStream = StreamOf<StreamKind::kHttpProxy>;

// 400, 130010012, "未找到运行的驱动服务": no such service is connected. One shared value.
const kit::errors::ResponseError& ErrServiceNotFound();

// One connected driver service.
class Service {
 public:
  explicit Service(metadata::MetaData meta);  // all slots empty, all tables empty
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The identity of the stream that created the entry; later streams do not change it.
  const metadata::MetaData Meta;

  // Per kind: put a stream into the slot (replacing the one there) and get the kind's table;
  // the stream in the slot or null; the table; empty the slot.
  template <StreamKind K>
  TableOf<K>& AddStream(std::shared_ptr<StreamOf<K>> stream) {
    std::unique_lock lk(lock_);
    Lane<K>().stream = std::move(stream);
    return Lane<K>().table;
  }
  template <StreamKind K>
  std::shared_ptr<StreamOf<K>> Stream() const {
    std::shared_lock lk(lock_);
    return Lane<K>().stream;
  }
  template <StreamKind K>
  TableOf<K>& Table() {
    return Lane<K>().table;
  }
  template <StreamKind K>
  void DeleteStream() {
    std::unique_lock lk(lock_);
    Lane<K>().stream.reset();
  }

  SchemaRequest& AddSchemaStreamServer(std::shared_ptr<SchemaStream> s) {
    return AddStream<StreamKind::kSchema>(std::move(s));
  }
  StartRequest& AddStartStreamServer(std::shared_ptr<StartStream> s) {
    return AddStream<StreamKind::kStart>(std::move(s));
  }
  RunRequest& AddRunStreamServer(std::shared_ptr<RunStream> s) {
    return AddStream<StreamKind::kRun>(std::move(s));
  }
  WriteTagRequest& AddWriteTagStreamServer(std::shared_ptr<WriteTagStream> s) {
    return AddStream<StreamKind::kWriteTag>(std::move(s));
  }
  BatchRunRequest& AddBatchRunStreamServer(std::shared_ptr<BatchRunStream> s) {
    return AddStream<StreamKind::kBatchRun>(std::move(s));
  }
  DebugRequest& AddDebugStreamServer(std::shared_ptr<DebugStream> s) {
    return AddStream<StreamKind::kDebug>(std::move(s));
  }
  HttpProxyRequest& AddHttpProxyStreamServer(std::shared_ptr<HttpProxyStream> s) {
    return AddStream<StreamKind::kHttpProxy>(std::move(s));
  }

  std::shared_ptr<SchemaStream> GetSchemaStreamServer() const {
    return Stream<StreamKind::kSchema>();
  }
  std::shared_ptr<StartStream> GetStartStreamServer() const { return Stream<StreamKind::kStart>(); }
  std::shared_ptr<RunStream> GetRunStreamServer() const { return Stream<StreamKind::kRun>(); }
  std::shared_ptr<WriteTagStream> GetWriteTagStreamServer() const {
    return Stream<StreamKind::kWriteTag>();
  }
  std::shared_ptr<BatchRunStream> GetBatchRunStreamServer() const {
    return Stream<StreamKind::kBatchRun>();
  }
  std::shared_ptr<DebugStream> GetDebugStreamServer() const { return Stream<StreamKind::kDebug>(); }
  std::shared_ptr<HttpProxyStream> GetHttpProxyStreamServer() const {
    return Stream<StreamKind::kHttpProxy>();
  }

  SchemaRequest& GetSchemaRequest() { return Table<StreamKind::kSchema>(); }
  StartRequest& GetStartRequest() { return Table<StreamKind::kStart>(); }
  RunRequest& GetRunRequest() { return Table<StreamKind::kRun>(); }
  WriteTagRequest& GetWriteTagRequest() { return Table<StreamKind::kWriteTag>(); }
  BatchRunRequest& GetBatchRunRequest() { return Table<StreamKind::kBatchRun>(); }
  DebugRequest& GetDebugRequest() { return Table<StreamKind::kDebug>(); }
  HttpProxyRequest& GetHttpProxyRequest() { return Table<StreamKind::kHttpProxy>(); }

  void DeleteSchemaStreamServer() { DeleteStream<StreamKind::kSchema>(); }
  void DeleteStartStreamServer() { DeleteStream<StreamKind::kStart>(); }
  void DeleteRunStreamServer() { DeleteStream<StreamKind::kRun>(); }
  void DeleteWriteTagStreamServer() { DeleteStream<StreamKind::kWriteTag>(); }
  void DeleteBatchRunStreamServer() { DeleteStream<StreamKind::kBatchRun>(); }
  void DeleteDebugStreamServer() { DeleteStream<StreamKind::kDebug>(); }
  void DeleteHttpProxyStreamServer() { DeleteStream<StreamKind::kHttpProxy>(); }

  // True while stream is in one of the slots.
  bool Holds(const StreamBase& stream) const;

 private:
  template <StreamKind K>
  struct LaneOf {
    std::shared_ptr<StreamOf<K>> stream;  // guarded by lock_
    TableOf<K> table;
  };
  template <StreamKind K>
  LaneOf<K>& Lane() {
    return std::get<static_cast<std::size_t>(K)>(lanes_);
  }
  template <StreamKind K>
  const LaneOf<K>& Lane() const {
    return std::get<static_cast<std::size_t>(K)>(lanes_);
  }

  mutable std::shared_mutex lock_;
  std::tuple<LaneOf<StreamKind::kSchema>, LaneOf<StreamKind::kStart>, LaneOf<StreamKind::kRun>,
             LaneOf<StreamKind::kWriteTag>, LaneOf<StreamKind::kBatchRun>,
             LaneOf<StreamKind::kDebug>, LaneOf<StreamKind::kHttpProxy>>
      lanes_;
};

// Where a service sits in the registry: instance ids are chosen by callers and may repeat across
// projects, so the project is part of the key.
struct ServiceKey {
  std::string ProjectId;
  std::string ServiceId;
  friend auto operator<=>(const ServiceKey&, const ServiceKey&) = default;
};

// The registry, one per process.
class DriverService {
 public:
  DriverService() = default;  // empty
  DriverService(const DriverService&) = delete;
  DriverService& operator=(const DriverService&) = delete;

  // Finds or makes the service of meta's project and service id and puts the stream into the
  // slot of its kind.
  template <StreamKind K>
  std::shared_ptr<Service> AddStream(const metadata::MetaData& meta,
                                     std::shared_ptr<StreamOf<K>> stream) {
    std::unique_lock lk(lock_);
    auto& svc = services_[meta.ProjectId][meta.ServiceId];
    if (!svc) svc = std::make_shared<Service>(meta);
    svc->AddStream<K>(std::move(stream));
    return svc;
  }

  std::shared_ptr<Service> AddSchemaStreamServer(const metadata::MetaData& m,
                                                 std::shared_ptr<SchemaStream> s) {
    return AddStream<StreamKind::kSchema>(m, std::move(s));
  }
  std::shared_ptr<Service> AddStartStreamServer(const metadata::MetaData& m,
                                                std::shared_ptr<StartStream> s) {
    return AddStream<StreamKind::kStart>(m, std::move(s));
  }
  std::shared_ptr<Service> AddRunStreamServer(const metadata::MetaData& m,
                                              std::shared_ptr<RunStream> s) {
    return AddStream<StreamKind::kRun>(m, std::move(s));
  }
  std::shared_ptr<Service> AddWriteTagStreamServer(const metadata::MetaData& m,
                                                   std::shared_ptr<WriteTagStream> s) {
    return AddStream<StreamKind::kWriteTag>(m, std::move(s));
  }
  std::shared_ptr<Service> AddBatchRunStreamServer(const metadata::MetaData& m,
                                                   std::shared_ptr<BatchRunStream> s) {
    return AddStream<StreamKind::kBatchRun>(m, std::move(s));
  }
  std::shared_ptr<Service> AddDebugStreamServer(const metadata::MetaData& m,
                                                std::shared_ptr<DebugStream> s) {
    return AddStream<StreamKind::kDebug>(m, std::move(s));
  }
  std::shared_ptr<Service> AddHttpProxyStreamServer(const metadata::MetaData& m,
                                                    std::shared_ptr<HttpProxyStream> s) {
    return AddStream<StreamKind::kHttpProxy>(m, std::move(s));
  }

  // The service of that project and id; throws ErrServiceNotFound().
  std::shared_ptr<Service> GetServiceById(const std::string& projectId,
                                          const std::string& serviceId) const;
  // The service of that id in whichever project holds one (the first by project id), for callers
  // that know no project; throws ErrServiceNotFound().
  std::shared_ptr<Service> GetServiceByIdInAnyProject(const std::string& serviceId) const;
  // Some service of that project whose driver type is driverId; throws ErrServiceNotFound().
  std::shared_ptr<Service> GetService(const std::string& projectId,
                                      const std::string& driverId) const;
  // One entry per service of the project, in no defined order; empty when none.
  std::vector<entity::Driver> Drivers(const std::string& projectId) const;
  // A copy to walk without the lock; the services in it are the live ones.
  std::map<ServiceKey, std::shared_ptr<Service>> ServiceMap() const;
  // Which of ids are connected services of the project, read under one lock: a group's view of
  // the registry without copying all of it (a reload per connecting driver would be quadratic).
  std::unordered_set<std::string> Connected(const std::string& projectId, const std::vector<std::string>& ids) const;
  // The ids of the project's services whose driver type is driverId.
  std::vector<std::string> ServiceIdsOf(const std::string& projectId, const std::string& driverId) const;
  std::vector<ServiceKey> Services() const;

  // Removes the whole entry; nothing when absent.
  void DeleteService(const std::string& projectId, const std::string& serviceId);
  // The end of a stream: removes the entry only while ended is still in one of its slots, so the
  // end of a stream that a newer one replaced removes nothing. True when it removed the entry.
  bool DeleteService(const std::string& projectId, const std::string& serviceId,
                     const StreamBase& ended);

 private:
  using ProjectServices = std::unordered_map<std::string, std::shared_ptr<Service>>;
  std::shared_ptr<Service> Find(const std::string& projectId, const std::string& serviceId) const;

  mutable std::shared_mutex lock_;
  std::map<std::string, ProjectServices> services_;  // project id -> service id -> service
};

// The errors waiting for each service's next health check.
class DriverError {
 public:
  // Appends err to the list of that service.
  void Set(const std::string& projectId, const std::string& serviceId, ::driver::Error err);
  // The list of that service, oldest first, leaving an empty one in its place; empty when none.
  std::vector<::driver::Error> Get(const std::string& projectId, const std::string& serviceId);
  // Drops the list of a service that left: no health check of it would ever read it.
  void Delete(const std::string& projectId, const std::string& serviceId);

 private:
  std::mutex lock_;
  std::map<ServiceKey, std::vector<::driver::Error>> errors_;
};

}  // namespace drvsvc::model

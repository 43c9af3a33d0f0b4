// The settings of the driver service: the kit's whole record under App, beside it the operation
// service's address and key and the switches of the driver operations.
//
//   drvsvc::config::MustLoad(path);   // once, at the very start of the process
//   drvsvc::config::PrintWithJSON();  // when App.PrintConfig is set
//   ... drvsvc::config::C.Service.Timeout ...
//
// C is written only by the first MustLoad, before any server or task starts, and read without a
// lock afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "kit/config/config.h"
#include "kit/config/loader.h"
#include "kit/json/fields.h"

namespace drvsvc::config {

// Where and how the calls to the platform's operation service go.
struct Operation {
  std::string Schema;      // URL scheme; empty means "http" (EffectiveSchema)
  std::string Host;        // "host:port"; empty means the operation service's default address
  std::string PrivateKey;  // secret: PEM block of the PKCS#1 RSA key every call is signed with

  static constexpr const char* kDefaultSchema = "http";
  static constexpr const char* kDefaultHost = "operation:10088";
  std::string EffectiveSchema() const { return Schema.empty() ? kDefaultSchema : Schema; }
  std::string EffectiveHost() const { return Host.empty() ? kDefaultHost : Host; }

  KIT_FIELDS(Operation,
             KIT_FIELD(Schema, "Schema"),
             KIT_FIELD(Host, "Host"),
             KIT_FIELD(PrivateKey, "PrivateKey"))
};

// One lane of background work: the cap of its threads and of its queue; 0 takes the lane's
// default. A full lane refuses new work at once.
struct Lane {
  int64_t Threads = 0;
  int64_t Queue = 0;

  KIT_FIELDS(Lane, KIT_FIELD(Threads, "Threads"), KIT_FIELD(Queue, "Queue"))
};

// Each kind of background work on a lane of its own, so that one kind can saturate only itself:
// stream admissions, configuration pushes, batch records, event flows, archive moves.
struct Lanes {
  Lane Admission;
  Lane Push;
  Lane Batch;
  Lane Event;
  Lane Archive;

  KIT_FIELDS(Lanes,
             KIT_FIELD(Admission, "Admission"),
             KIT_FIELD(Push, "Push"),
             KIT_FIELD(Batch, "Batch"),
             KIT_FIELD(Event, "Event"),
             KIT_FIELD(Archive, "Archive"))
};

// The switches and the time bound of the driver operations.
struct ServiceSettings {
  int64_t Timeout = 0;               // seconds of each automatic-reload run; loading turns 0 into 60
  bool CloseLogWithService = false;  // no operation log for runs triggered by "service"
  bool CloseDriverInstruct = false;  // no instruction records, relations or status reports
  int64_t TriggerTimeout = 0;        // seconds one flow trigger of a command may wait; 0 or less: 3
  ::drvsvc::config::Lanes Lanes;     // the background lanes' caps

  KIT_FIELDS(ServiceSettings,
             KIT_FIELD(Timeout, "Timeout"),
             KIT_FIELD(CloseLogWithService, "CloseLogWithService"),
             KIT_FIELD(CloseDriverInstruct, "CloseDriverInstruct"),
             KIT_FIELD(TriggerTimeout, "TriggerTimeout"),
             KIT_FIELD(Lanes, "Lanes"))
};

struct Config {
  kit::config::Config App;
  ::drvsvc::config::Operation Operation;
  ServiceSettings Service;

  static constexpr int64_t kDefaultTimeoutSeconds = 60;

  bool IsDebugMode() const { return App.RunMode == "debug"; }

  KIT_FIELDS(Config,
             KIT_FIELD(App, "App"),
             KIT_FIELD(Operation, "Operation"),
             KIT_FIELD(Service, "Service"))
};

// The one record of the process: zero values until the first MustLoad.
extern Config C;

// Loads cfg through loader: the file and the environment, then, when App.Etcd names endpoints,
// etcd, the file and the environment again (the later source winning); a Timeout of 0 becomes
// 60. Throws kit::config::Error. MustLoad runs it on C with the process's loader.
void Load(kit::config::Loader& loader, const std::string& path, Config& cfg);

// Loads C on the first call only (later callers wait for it and return, whatever path they
// pass). A failure is written to standard error and ends the process with status 1.
void MustLoad(const std::string& path);

// cfg as JSON indented by one blank per level, every secret set masked (kit/config/print.h).
// Throws what the encoder throws.
std::string MaskedJSON(const Config& cfg);

// When App.PrintConfig of C is set, writes MaskedJSON(C) and a line feed to standard output, or
// "[CONFIG] JSON marshal error: " and the cause when it cannot be encoded.
void PrintWithJSON();

}  // namespace drvsvc::config

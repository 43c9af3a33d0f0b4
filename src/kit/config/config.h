// The service configuration record of the kit: one plain record with a section per facility.
//
// It is filled once at start-up by the loader (loader.h) from etcd, a file and the environment,
// and then only read: readers take a copy or read the shared record without writing to it.
//
// There are no defaults inside the record: an absent key leaves the zero value (empty text, 0,
// false, empty list or map). Where a reader gives a zero value a meaning ("0 means 16 MiB"), the
// section has a small accessor that says so (e.g. GRPC::MaxMessageBytes()), so that every reader
// applies the same rule. Every map key inside the record is lower case (the loader lowers them).
//
// Several sections hold settings of facilities this system does not run (captcha, access policy,
// rate limiting, file server, message queue, time-series database, flow-engine endpoint); they are
// accepted, kept and printed, and read by nothing.
//
// Secret fields (never logged, masked by PrintConfig): every Password, JWTAuth::SigningKey, API::SK,
// MinioConfig::SecretAccessKey and Influx2::Token; the printer masks by name, see print.h.
//
// Member names are the configuration keys (matched without regard to case). A member whose type
// has the same name as the member is declared with the qualified type name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::config {

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// ---- etcd connection (section Etcd) --------------------------------------------------------------
struct Etcd {
  StringList Endpoints;     // "host:port" of the etcd members
  int64_t DialTimeout = 0;  // seconds the connection may take; 0: wait until connected
  std::string Username;
  std::string Password;  // secret
};

// ---- HTTP server (Server.HTTP) --------------------------------------------------------------------
struct HTTP {
  std::string Host;  // listen host; empty: all interfaces
  int64_t Port = 0;
  uint64_t Timeout = 0;  // request deadline in seconds; 0: none
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;  // carries a default annotation of 4096 that nothing applies
};

// ---- gRPC server (Server.GRPC) --------------------------------------------------------------------
struct GRPC {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;  // deadline of a unary call in seconds; 0: none
  int64_t Limit = 0;    // message size limit in MiB, both directions; 0: 16

  static constexpr int64_t kDefaultLimitMiB = 16;
  int64_t LimitMiB() const { return Limit != 0 ? Limit : kDefaultLimitMiB; }
  int64_t MaxMessageBytes() const { return LimitMiB() * 1024 * 1024; }
};

struct Server {
  StringMap Metadata;  // metadata of the service's registration in etcd (keys lower case)
  ::kit::config::HTTP HTTP;
  ::kit::config::GRPC GRPC;
};

// An extra advertised address. An entry with an empty host is skipped by the registrar.
struct Endpoint {
  StringMap Metadata;
  std::string Host;
};

// The user id put into project tokens issued in exchange for a platform token.
struct Root {
  std::string UserName;
};

// ---- tokens (section JWTAuth) ---------------------------------------------------------------------
struct JWTAuth {
  bool Enable = false;          // read by nothing
  std::string SigningMethod;    // "HS256", "HS384"; anything else means HS512
  std::string SigningKey;       // secret; a deployment setting, required at start-up
  int64_t Expired = 0;          // token lifetime in seconds
  std::string Store;            // read by nothing
  std::string FilePath;         // read by nothing
  int64_t RedisDB = 0;          // read by nothing
  std::string RedisPrefix;      // prefix of the Redis keys of revoked tokens

  // "HS256" or "HS384" as written, else "HS512".
  std::string_view EffectiveSigningMethod() const;
};

// ---- Redis (section Redis) ------------------------------------------------------------------------
struct Redis {
  std::string Type;    // "CLUSTER" in any letter case for a cluster, else one node
  StringList Addrs;    // "host:port"; one node uses the first only
  std::string Password;  // secret
  int64_t PoolSize = 0;

  bool IsCluster() const;
};

// ---- logging (section Log) ------------------------------------------------------------------------
// Hook is a text of type LogHook; IsGorm/IsMongo below are its tests.
struct Log {
  int64_t Level = 0;  // 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace
  std::string Format;  // "json" for JSON entries, anything else text entries
  std::string Output;  // "stdout", "stderr" or "file"; anything else: standard error
  std::string OutputFile;  // base name of the log files when Output is "file"
  int64_t MaxAge = 0;        // minutes a rotated file stays
  int64_t RotationTime = 0;  // minutes between rotations
  int64_t RotationSize = 0;  // bytes after which a file is rotated early; 0: no size rotation
  uint64_t RotationCount = 0;  // files kept
  bool EnableHook = false;     // read by nothing
  StringList HookLevels;       // read by nothing
  std::string Hook;            // read by nothing
  int64_t HookMaxThread = 0;   // read by nothing
  int64_t HookMaxBuffer = 0;   // read by nothing
};
using LogHook = std::string;
bool IsGorm(std::string_view hook);   // hook is "gormdb"
bool IsMongo(std::string_view hook);  // hook is "mongo"

// ---- SQL store (section Gorm) ---------------------------------------------------------------------
struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;  // secret
  std::string DBName;
  std::string Parameters;

  // "%s:%s@tcp(%s:%d)/%s?%s": user, password, host, port, database, parameters. Holds the
  // password: never log it.
  std::string DSN() const;
};

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;  // secret
  std::string DBName;
  std::string SSLMode;

  // "host=%s port=%d user=%s dbname=%s password=%s sslmode=%s". Holds the password.
  std::string DSN() const;
};

struct Sqlite3 {
  std::string Path;  // the database file; its directory is created when missing

  std::string DSN() const { return Path; }
};

struct DBConfig {
  bool Debug = false;        // the store logs every statement
  int64_t LogLevel = 0;      // 1 silent, 2 error, 3 warning, 4 info; 0 means 3
  std::string DBType;        // "mysql", "postgres" or "sqlite3"
  int64_t MaxLifetime = 0;   // seconds a pooled connection may live
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::string TablePrefix;   // read by nothing
  bool EnableAutoMigrate = false;  // read by nothing
  int64_t QueryMaxLength = 0;      // 1000 when not above 0
  ::kit::config::MySQL MySQL;
  ::kit::config::Postgres Postgres;
  ::kit::config::Sqlite3 Sqlite3;

  static constexpr int64_t kDefaultLogLevel = 3;
  static constexpr int64_t kDefaultQueryMaxLength = 1000;
  int64_t EffectiveLogLevel() const { return LogLevel != 0 ? LogLevel : kDefaultLogLevel; }
  int64_t EffectiveQueryMaxLength() const {
    return QueryMaxLength > 0 ? QueryMaxLength : kDefaultQueryMaxLength;
  }
};

// ---- platform API client (section API) ------------------------------------------------------------
// These fields have JSON names of their own ("etcdConfig", "metadata", ...), used when the record
// is written as JSON; as configuration keys they match either spelling (case is ignored).
struct Service {
  StringMap Metadata;  // "metadata": registry metadata required of that service's nodes
};

using KeyType = std::string;  // "tenant" or "project"

struct API {
  std::string EtcdConfig;  // "etcdConfig": etcd key of the platform's shared configuration
  StringMap Metadata;      // "metadata": registry metadata a service node must carry
  std::map<std::string, Service> Services;  // "services": per-service settings, by service name
  KeyType Type;            // "type": kind of the service credentials
  std::string ProjectId;   // "projectId"
  std::string AK;          // "ak": access key of the service credentials
  std::string SK;          // "sk": secret key, secret
  uint64_t Timeout = 0;    // "timeout": call time-out in seconds; 0 means 60

  static constexpr uint64_t kDefaultTimeoutSeconds = 60;
  uint64_t EffectiveTimeout() const { return Timeout != 0 ? Timeout : kDefaultTimeoutSeconds; }
};

// ---- flow-engine endpoint (section Flow), read by nothing -----------------------------------------
struct Flow {
  std::string Host;
  int64_t Port = 0;
  int64_t WriteTimeout = 0;
};

// ---- HTTP side settings ---------------------------------------------------------------------------
struct CORS {
  bool Enable = false;
  StringList AllowOrigins;
  StringList AllowMethods;
  StringList AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;  // seconds
};

struct GZIP {
  bool Enable = false;
  StringList ExcludedExtentions;  // spelled so; extensions with their dot
  StringList ExcludedPaths;       // path prefixes
};

struct Captcha {  // read by nothing
  std::string Store;
  int64_t Length = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};

struct Casbin {  // read by nothing
  bool Enable = false;
  bool Debug = false;
  std::string Model;
  bool AutoLoad = false;
  int64_t AutoLoadInternal = 0;
};

struct RateLimiter {  // read by nothing
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};

// ---- file server (section FileServer), read by nothing --------------------------------------------
struct MinioConfig {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;  // secret
  bool UseSSl = false;          // spelled so
  int64_t ExpireIn = 0;
};

struct FileServerConfig {
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  ::kit::config::MinioConfig MinioConfig;
};

// ---- message queue (section MQ), read by nothing --------------------------------------------------
struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;  // secret
  uint64_t KeepAlive = 0;        // default annotation 60, not applied
  uint64_t ConnectTimeout = 0;   // default annotation 20, not applied
  uint64_t ProtocolVersion = 0;  // default annotation 4, not applied
  bool Order = false;
  std::string ClientIdPrefix;

  std::string DNS() const;  // "tcp://%s:%d"
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;  // secret
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  std::string DNS() const;  // "amqp://%s:%s@%s:%d/%s"; holds the password
};

struct MQ {
  std::string MQType;
  bool EnableSubShare = false;
  MQTTConfig MQTT;
  RabbitMQConfig RabbitMQ;
};

// ---- time-series database (section TSDB), read by nothing -----------------------------------------
struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string HttpAddr;
  std::string Username;
  std::string Password;  // secret
  bool Sharding = false;
  std::string CreateDatabaseSql;
  std::string RetentionPolicy;
};

struct Influx2 {
  std::string Addr;
  std::string Token;  // secret
  std::string Org;
  std::string Bucket;
  std::string Username;
  std::string Password;  // secret
  // Absent when not given.
  std::optional<bool> UseGZip;
  std::optional<uint64_t> LogLevel;
  std::optional<uint64_t> MaxRetries;
  std::optional<uint64_t> MaxIdleConns;
  std::optional<uint64_t> MaxIdleConnsPerHost;
  std::optional<uint64_t> IdleConnTimeout;
  std::optional<uint64_t> DialTimeout;
  std::optional<uint64_t> TLSHandshakeTimeout;
};

struct TDengine {
  std::string DriverName;
  std::string Addr;
  int64_t WriteBatchSize = 0;
};

struct Cassandra {
  StringList Addrs;
  std::string Username;
  std::string Password;  // secret
  std::string Consistency;
};

struct TSDB {
  std::string DBType;
  std::string DBName;
  int64_t Timeout = 0;
  int64_t MaxConn = 0;
  ::kit::config::Influx Influx;
  ::kit::config::Influx2 Influx2;
  ::kit::config::TDengine TDengine;
  ::kit::config::Cassandra Cassandra;
};

// ---- separate profiling server, used only when the service has no HTTP router ---------------------
struct Pprof {
  bool Enable = false;
  std::string Prefix;
  std::string Host;
  int64_t Port = 0;
};

// ---- the record -----------------------------------------------------------------------------------
using Platform = std::string;  // platform kind; no values are defined

struct Config {
  std::string Version;
  std::string ServerName;  // the name under which the service registers in etcd; required
  std::string RunMode;     // "debug", "release" or "test"; empty means "debug"
  std::string EtcdConfig;  // etcd key prefix of the service's configuration documents
  std::string Platform;
  ::kit::config::Etcd Etcd;
  bool PrintConfig = false;  // write the merged record, secrets masked, at start-up
  bool Swagger = false;      // serve the API documentation page
  ::kit::config::Captcha Captcha;
  ::kit::config::Log Log;
  DBConfig Gorm;
  ::kit::config::JWTAuth JWTAuth;
  ::kit::config::Redis Redis;
  ::kit::config::Server Server;
  std::vector<Endpoint> Endpoints;  // extra advertised addresses
  std::string LocaleDir;  // directory of the message catalogues, one YAML file per language
  ::kit::config::Root Root;
  ::kit::config::CORS CORS;
  ::kit::config::GZIP GZIP;
  ::kit::config::Casbin Casbin;
  ::kit::config::RateLimiter RateLimiter;
  ::kit::config::API API;
  ::kit::config::Flow Flow;
  FileServerConfig FileServer;
  ::kit::config::MQ MQ;
  ::kit::config::TSDB TSDB;
  ::kit::config::Pprof Pprof;

  static constexpr std::string_view kDefaultRunMode = "debug";
  // RunMode, or "debug" when empty.
  std::string_view Mode() const { return RunMode.empty() ? kDefaultRunMode : RunMode; }
};

}  // namespace kit::config

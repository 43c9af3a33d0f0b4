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

#include "kit/json/fields.h"

namespace kit::config {

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// ---- etcd connection (section Etcd) --------------------------------------------------------------
struct Etcd {
  StringList Endpoints;     // "host:port" of the etcd members
  int64_t DialTimeout = 0;  // seconds the connection may take; 0: wait until connected
  std::string Username;
  std::string Password;  // secret

  KIT_FIELDS(Etcd,
             KIT_FIELD(Endpoints, "Endpoints"),
             KIT_FIELD(DialTimeout, "DialTimeout"),
             KIT_FIELD(Username, "Username"),
             KIT_FIELD(Password, "Password"))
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
  int64_t MaxHeaderLength = 0;       // bound of a request head in bytes; 0: the server's default
  int64_t MaxHeaderFieldLength = 0;  // bound of one header field in bytes; 0: the server's default

  KIT_FIELDS(HTTP,
             KIT_FIELD(Host, "Host"),
             KIT_FIELD(Port, "Port"),
             KIT_FIELD(Timeout, "Timeout"),
             KIT_FIELD(CertFile, "CertFile"),
             KIT_FIELD(KeyFile, "KeyFile"),
             KIT_FIELD(ShutdownTimeout, "ShutdownTimeout"),
             KIT_FIELD(MaxContentLength, "MaxContentLength"),
             KIT_FIELD(MaxLoggerLength, "MaxLoggerLength"),
             KIT_FIELD(MaxHeaderLength, "MaxHeaderLength"),
             KIT_FIELD(MaxHeaderFieldLength, "MaxHeaderFieldLength"))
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

  KIT_FIELDS(GRPC,
             KIT_FIELD(Host, "Host"),
             KIT_FIELD(Port, "Port"),
             KIT_FIELD(Timeout, "Timeout"),
             KIT_FIELD(Limit, "Limit"))
};

struct Server {
  StringMap Metadata;  // metadata of the service's registration in etcd (keys lower case)
  ::kit::config::HTTP HTTP;
  ::kit::config::GRPC GRPC;

  KIT_FIELDS(Server,
             KIT_FIELD(Metadata, "Metadata"),
             KIT_FIELD(HTTP, "HTTP"),
             KIT_FIELD(GRPC, "GRPC"))
};

// An extra advertised address. An entry with an empty host is skipped by the registrar.
struct Endpoint {
  StringMap Metadata;
  std::string Host;

  KIT_FIELDS(Endpoint,
             KIT_FIELD(Metadata, "Metadata"),
             KIT_FIELD(Host, "Host"))
};

// The user id put into project tokens issued in exchange for a platform token.
struct Root {
  std::string UserName;

  KIT_FIELDS(Root,
             KIT_FIELD(UserName, "UserName"))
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

  KIT_FIELDS(JWTAuth,
             KIT_FIELD(Enable, "Enable"),
             KIT_FIELD(SigningMethod, "SigningMethod"),
             KIT_FIELD(SigningKey, "SigningKey"),
             KIT_FIELD(Expired, "Expired"),
             KIT_FIELD(Store, "Store"),
             KIT_FIELD(FilePath, "FilePath"),
             KIT_FIELD(RedisDB, "RedisDB"),
             KIT_FIELD(RedisPrefix, "RedisPrefix"))
};

// ---- Redis (section Redis) ------------------------------------------------------------------------
struct Redis {
  std::string Type;    // "CLUSTER" in any letter case for a cluster, else one node
  StringList Addrs;    // "host:port"; one node uses the first only
  std::string Password;  // secret
  int64_t PoolSize = 0;

  bool IsCluster() const;

  KIT_FIELDS(Redis,
             KIT_FIELD(Type, "Type"),
             KIT_FIELD(Addrs, "Addrs"),
             KIT_FIELD(Password, "Password"),
             KIT_FIELD(PoolSize, "PoolSize"))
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

  KIT_FIELDS(Log,
             KIT_FIELD(Level, "Level"),
             KIT_FIELD(Format, "Format"),
             KIT_FIELD(Output, "Output"),
             KIT_FIELD(OutputFile, "OutputFile"),
             KIT_FIELD(MaxAge, "MaxAge"),
             KIT_FIELD(RotationTime, "RotationTime"),
             KIT_FIELD(RotationSize, "RotationSize"),
             KIT_FIELD(RotationCount, "RotationCount"),
             KIT_FIELD(EnableHook, "EnableHook"),
             KIT_FIELD(HookLevels, "HookLevels"),
             KIT_FIELD(Hook, "Hook"),
             KIT_FIELD(HookMaxThread, "HookMaxThread"),
             KIT_FIELD(HookMaxBuffer, "HookMaxBuffer"))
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

  KIT_FIELDS(MySQL,
             KIT_FIELD(Host, "Host"),
             KIT_FIELD(Port, "Port"),
             KIT_FIELD(User, "User"),
             KIT_FIELD(Password, "Password"),
             KIT_FIELD(DBName, "DBName"),
             KIT_FIELD(Parameters, "Parameters"))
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

  KIT_FIELDS(Postgres,
             KIT_FIELD(Host, "Host"),
             KIT_FIELD(Port, "Port"),
             KIT_FIELD(User, "User"),
             KIT_FIELD(Password, "Password"),
             KIT_FIELD(DBName, "DBName"),
             KIT_FIELD(SSLMode, "SSLMode"))
};

struct Sqlite3 {
  std::string Path;  // the database file; its directory is created when missing

  std::string DSN() const { return Path; }

  KIT_FIELDS(Sqlite3,
             KIT_FIELD(Path, "Path"))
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

  KIT_FIELDS(DBConfig,
             KIT_FIELD(Debug, "Debug"),
             KIT_FIELD(LogLevel, "LogLevel"),
             KIT_FIELD(DBType, "DBType"),
             KIT_FIELD(MaxLifetime, "MaxLifetime"),
             KIT_FIELD(MaxOpenConns, "MaxOpenConns"),
             KIT_FIELD(MaxIdleConns, "MaxIdleConns"),
             KIT_FIELD(TablePrefix, "TablePrefix"),
             KIT_FIELD(EnableAutoMigrate, "EnableAutoMigrate"),
             KIT_FIELD(QueryMaxLength, "QueryMaxLength"),
             KIT_FIELD(MySQL, "MySQL"),
             KIT_FIELD(Postgres, "Postgres"),
             KIT_FIELD(Sqlite3, "Sqlite3"))
};

// ---- platform API client (section API) ------------------------------------------------------------
// These fields have JSON names of their own ("etcdConfig", "metadata", ...), used when the record
// is written as JSON; as configuration keys they match either spelling (case is ignored).
struct Service {
  StringMap Metadata;  // "metadata": registry metadata required of that service's nodes

  KIT_FIELDS(Service,
             KIT_FIELD(Metadata, "metadata"))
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

  KIT_FIELDS(API,
             KIT_FIELD(EtcdConfig, "etcdConfig"),
             KIT_FIELD(Metadata, "metadata"),
             KIT_FIELD(Services, "services"),
             KIT_FIELD(Type, "type"),
             KIT_FIELD(ProjectId, "projectId"),
             KIT_FIELD(AK, "ak"),
             KIT_FIELD(SK, "sk"),
             KIT_FIELD(Timeout, "timeout"))
};

// ---- flow-engine endpoint (section Flow), read by nothing -----------------------------------------
struct Flow {
  std::string Host;
  int64_t Port = 0;
  int64_t WriteTimeout = 0;

  KIT_FIELDS(Flow,
             KIT_FIELD(Host, "Host"),
             KIT_FIELD(Port, "Port"),
             KIT_FIELD(WriteTimeout, "WriteTimeout"))
};

// ---- HTTP side settings ---------------------------------------------------------------------------
struct CORS {
  bool Enable = false;
  StringList AllowOrigins;
  StringList AllowMethods;
  StringList AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;  // seconds

  KIT_FIELDS(CORS,
             KIT_FIELD(Enable, "Enable"),
             KIT_FIELD(AllowOrigins, "AllowOrigins"),
             KIT_FIELD(AllowMethods, "AllowMethods"),
             KIT_FIELD(AllowHeaders, "AllowHeaders"),
             KIT_FIELD(AllowCredentials, "AllowCredentials"),
             KIT_FIELD(MaxAge, "MaxAge"))
};

struct GZIP {
  bool Enable = false;
  StringList ExcludedExtentions;  // spelled so; extensions with their dot
  StringList ExcludedPaths;       // path prefixes

  KIT_FIELDS(GZIP,
             KIT_FIELD(Enable, "Enable"),
             KIT_FIELD(ExcludedExtentions, "ExcludedExtentions"),
             KIT_FIELD(ExcludedPaths, "ExcludedPaths"))
};

struct Captcha {  // read by nothing
  std::string Store;
  int64_t Length = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t RedisDB = 0;
  std::string RedisPrefix;

  KIT_FIELDS(Captcha,
             KIT_FIELD(Store, "Store"),
             KIT_FIELD(Length, "Length"),
             KIT_FIELD(Width, "Width"),
             KIT_FIELD(Height, "Height"),
             KIT_FIELD(RedisDB, "RedisDB"),
             KIT_FIELD(RedisPrefix, "RedisPrefix"))
};

struct Casbin {  // read by nothing
  bool Enable = false;
  bool Debug = false;
  std::string Model;
  bool AutoLoad = false;
  int64_t AutoLoadInternal = 0;

  KIT_FIELDS(Casbin,
             KIT_FIELD(Enable, "Enable"),
             KIT_FIELD(Debug, "Debug"),
             KIT_FIELD(Model, "Model"),
             KIT_FIELD(AutoLoad, "AutoLoad"),
             KIT_FIELD(AutoLoadInternal, "AutoLoadInternal"))
};

struct RateLimiter {  // read by nothing
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;

  KIT_FIELDS(RateLimiter,
             KIT_FIELD(Enable, "Enable"),
             KIT_FIELD(Count, "Count"),
             KIT_FIELD(RedisDB, "RedisDB"))
};

// ---- file server (section FileServer), read by nothing --------------------------------------------
struct MinioConfig {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;  // secret
  bool UseSSl = false;          // spelled so
  int64_t ExpireIn = 0;

  KIT_FIELDS(MinioConfig,
             KIT_FIELD(Endpoint, "Endpoint"),
             KIT_FIELD(AccessKeyID, "AccessKeyID"),
             KIT_FIELD(SecretAccessKey, "SecretAccessKey"),
             KIT_FIELD(UseSSl, "UseSSl"),
             KIT_FIELD(ExpireIn, "ExpireIn"))
};

struct FileServerConfig {
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  ::kit::config::MinioConfig MinioConfig;

  KIT_FIELDS(FileServerConfig,
             KIT_FIELD(FileServerType, "FileServerType"),
             KIT_FIELD(FileServer, "FileServer"),
             KIT_FIELD(MediaLibraryPath, "MediaLibraryPath"),
             KIT_FIELD(SystemDefaultMediaLibrary, "SystemDefaultMediaLibrary"),
             KIT_FIELD(SystemDefaultMediaLibraryMod, "SystemDefaultMediaLibraryMod"),
             KIT_FIELD(UserFilesPath, "UserFilesPath"),
             KIT_FIELD(MinioConfig, "MinioConfig"))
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

  KIT_FIELDS(MQTTConfig,
             KIT_FIELD(Host, "Host"),
             KIT_FIELD(Port, "Port"),
             KIT_FIELD(Username, "Username"),
             KIT_FIELD(Password, "Password"),
             KIT_FIELD(KeepAlive, "KeepAlive"),
             KIT_FIELD(ConnectTimeout, "ConnectTimeout"),
             KIT_FIELD(ProtocolVersion, "ProtocolVersion"),
             KIT_FIELD(Order, "Order"),
             KIT_FIELD(ClientIdPrefix, "ClientIdPrefix"))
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

  KIT_FIELDS(RabbitMQConfig,
             KIT_FIELD(Host, "Host"),
             KIT_FIELD(Port, "Port"),
             KIT_FIELD(Username, "Username"),
             KIT_FIELD(Password, "Password"),
             KIT_FIELD(VHost, "VHost"),
             KIT_FIELD(Exchange, "Exchange"),
             KIT_FIELD(Queue, "Queue"))
};

struct MQ {
  std::string MQType;
  bool EnableSubShare = false;
  MQTTConfig MQTT;
  RabbitMQConfig RabbitMQ;

  KIT_FIELDS(MQ,
             KIT_FIELD(MQType, "MQType"),
             KIT_FIELD(EnableSubShare, "EnableSubShare"),
             KIT_FIELD(MQTT, "MQTT"),
             KIT_FIELD(RabbitMQ, "RabbitMQ"))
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

  KIT_FIELDS(Influx,
             KIT_FIELD(Protocol, "Protocol"),
             KIT_FIELD(Addr, "Addr"),
             KIT_FIELD(HttpAddr, "HttpAddr"),
             KIT_FIELD(Username, "Username"),
             KIT_FIELD(Password, "Password"),
             KIT_FIELD(Sharding, "Sharding"),
             KIT_FIELD(CreateDatabaseSql, "CreateDatabaseSql"),
             KIT_FIELD(RetentionPolicy, "RetentionPolicy"))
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

  KIT_FIELDS(Influx2,
             KIT_FIELD(Addr, "Addr"),
             KIT_FIELD(Token, "Token"),
             KIT_FIELD(Org, "Org"),
             KIT_FIELD(Bucket, "Bucket"),
             KIT_FIELD(Username, "Username"),
             KIT_FIELD(Password, "Password"),
             KIT_FIELD(UseGZip, "UseGZip"),
             KIT_FIELD(LogLevel, "LogLevel"),
             KIT_FIELD(MaxRetries, "MaxRetries"),
             KIT_FIELD(MaxIdleConns, "MaxIdleConns"),
             KIT_FIELD(MaxIdleConnsPerHost, "MaxIdleConnsPerHost"),
             KIT_FIELD(IdleConnTimeout, "IdleConnTimeout"),
             KIT_FIELD(DialTimeout, "DialTimeout"),
             KIT_FIELD(TLSHandshakeTimeout, "TLSHandshakeTimeout"))
};

struct TDengine {
  std::string DriverName;
  std::string Addr;
  int64_t WriteBatchSize = 0;

  KIT_FIELDS(TDengine,
             KIT_FIELD(DriverName, "DriverName"),
             KIT_FIELD(Addr, "Addr"),
             KIT_FIELD(WriteBatchSize, "WriteBatchSize"))
};

struct Cassandra {
  StringList Addrs;
  std::string Username;
  std::string Password;  // secret
  std::string Consistency;

  KIT_FIELDS(Cassandra,
             KIT_FIELD(Addrs, "Addrs"),
             KIT_FIELD(Username, "Username"),
             KIT_FIELD(Password, "Password"),
             KIT_FIELD(Consistency, "Consistency"))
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

  KIT_FIELDS(TSDB,
             KIT_FIELD(DBType, "DBType"),
             KIT_FIELD(DBName, "DBName"),
             KIT_FIELD(Timeout, "Timeout"),
             KIT_FIELD(MaxConn, "MaxConn"),
             KIT_FIELD(Influx, "Influx"),
             KIT_FIELD(Influx2, "Influx2"),
             KIT_FIELD(TDengine, "TDengine"),
             KIT_FIELD(Cassandra, "Cassandra"))
};

// ---- separate profiling server, used only when the service has no HTTP router ---------------------
struct Pprof {
  bool Enable = false;
  std::string Prefix;
  std::string Host;
  int64_t Port = 0;

  KIT_FIELDS(Pprof,
             KIT_FIELD(Enable, "Enable"),
             KIT_FIELD(Prefix, "Prefix"),
             KIT_FIELD(Host, "Host"),
             KIT_FIELD(Port, "Port"))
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

  KIT_FIELDS(Config,
             KIT_FIELD(Version, "Version"),
             KIT_FIELD(ServerName, "ServerName"),
             KIT_FIELD(RunMode, "RunMode"),
             KIT_FIELD(EtcdConfig, "EtcdConfig"),
             KIT_FIELD(Platform, "Platform"),
             KIT_FIELD(Etcd, "Etcd"),
             KIT_FIELD(PrintConfig, "PrintConfig"),
             KIT_FIELD(Swagger, "Swagger"),
             KIT_FIELD(Captcha, "Captcha"),
             KIT_FIELD(Log, "Log"),
             KIT_FIELD(Gorm, "Gorm"),
             KIT_FIELD(JWTAuth, "JWTAuth"),
             KIT_FIELD(Redis, "Redis"),
             KIT_FIELD(Server, "Server"),
             KIT_FIELD(Endpoints, "Endpoints"),
             KIT_FIELD(LocaleDir, "LocaleDir"),
             KIT_FIELD(Root, "Root"),
             KIT_FIELD(CORS, "CORS"),
             KIT_FIELD(GZIP, "GZIP"),
             KIT_FIELD(Casbin, "Casbin"),
             KIT_FIELD(RateLimiter, "RateLimiter"),
             KIT_FIELD(API, "API"),
             KIT_FIELD(Flow, "Flow"),
             KIT_FIELD(FileServer, "FileServer"),
             KIT_FIELD(MQ, "MQ"),
             KIT_FIELD(TSDB, "TSDB"),
             KIT_FIELD(Pprof, "Pprof"))
};

}  // namespace kit::config

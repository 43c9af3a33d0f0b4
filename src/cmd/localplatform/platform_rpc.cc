/*
 * Answers every gRPC method of the linked-in schemas through one generic handler. The method path
 * is resolved to a descriptor in the generated pool and the request is decoded by reflection. The
 * answer is written into whichever of the reply type's fields it has: status, code, info, detail,
 * result, count, job or http_code. GetToken hands out random tokens for the configured access key
 * pair, and every other call must present one of them in "authorization". Those calls are routed
 * by service and rpc name, either to special cases or to generic record operations on the shared
 * Records of the project named in "x-request-project". Each call gets its own Call reactor, which
 * reads one message and writes one reply; the token map is shared across calls under mu_.
 */
#include "localplatform/platform_rpc.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include "kit/logger/logger.h"
#include "kit/util/ids/encoding.h"
#include "kit/util/ids/ids.h"

namespace localplatform {
namespace {

namespace pb = google::protobuf;

// Tokens expire two hours after issue. Expired ones are pruned only when a new token is issued.
constexpr auto kTokenLifetime = std::chrono::hours(2);
// Sent in the reply's code field for missing records; the gRPC status itself stays OK.
constexpr int kNotFound = 100030002;
constexpr int kBadRequest = 400;

// What one call answers: the fields of api.Response, or those the method's own reply type has.
struct Answer {
  // The defaults describe a successful answer with an empty object as its result.
  bool status = true;
  int code = 200;
  std::string info;
  Json result = Json::object();
  std::int64_t count = 0;
  std::string job;  // the flow engine's run
};

Answer Fail(int code, std::string info) {
  Answer a;
  a.status = false;
  a.code = code;
  a.info = std::move(info);
  // A failed answer's result encodes as the text "null".
  a.result = nullptr;
  return a;
}

// A text or bytes field of the request by name; "" when the type has none.
std::string Field(const pb::Message& m, const char* name) {
  // Returns "" when the field is absent, repeated or neither string nor bytes, so a request type
  // without the field reads the same as an empty field.
  const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  if (!f || f->is_repeated() ||
      (f->type() != pb::FieldDescriptor::TYPE_STRING && f->type() != pb::FieldDescriptor::TYPE_BYTES))
    return {};
  return m.GetReflection()->GetString(m, f);
}

// A JSON field of the request; null when empty. Throws std::invalid_argument for bad JSON.
Json JsonField(const pb::Message& m, const char* name) {
  std::string text = Field(m, name);
  // An empty field gives null: Create with no data passes null on to Records::Create.
  if (text.empty()) return nullptr;
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) throw std::invalid_argument(std::string("the request's ") + name + " is not JSON");
  return v;
}

void SetIfPresent(pb::Message& m, const char* name, const std::function<void(const pb::Reflection&,
                                                                             const pb::FieldDescriptor*)>& set) {
  // Reply types differ, so a field the output type lacks is skipped without error.
  if (const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name)) set(*m.GetReflection(), f);
}

// The reply message of the method with the answer's fields that it has.
std::string Encode(const pb::MethodDescriptor& method, const Answer& a) {
  std::unique_ptr<pb::Message> out(pb::MessageFactory::generated_factory()->GetPrototype(method.output_type())->New());
  SetIfPresent(*out, "status", [&](auto& r, auto* f) { r.SetBool(out.get(), f, a.status); });
  SetIfPresent(*out, "code", [&](auto& r, auto* f) { r.SetInt32(out.get(), f, a.code); });
  SetIfPresent(*out, "info", [&](auto& r, auto* f) { r.SetString(out.get(), f, a.info); });
  // A reply with "detail" gets the same text as "info".
  SetIfPresent(*out, "detail", [&](auto& r, auto* f) { r.SetString(out.get(), f, a.info); });
  // The result travels as JSON text in a string field.
  SetIfPresent(*out, "result", [&](auto& r, auto* f) { r.SetString(out.get(), f, a.result.dump()); });
  SetIfPresent(*out, "count", [&](auto& r, auto* f) { r.SetInt64(out.get(), f, a.count); });
  SetIfPresent(*out, "job", [&](auto& r, auto* f) { r.SetString(out.get(), f, a.job); });
  // http_code follows status alone: 200 on success and 404 on any failure, whatever the code.
  SetIfPresent(*out, "http_code", [&](auto& r, auto* f) { r.SetInt32(out.get(), f, a.status ? 200 : 404); });
  return out->SerializeAsString();
}

// The collection a service's records live in: "core.UserService" -> "user"; the table data
// service keeps one collection per table.
std::string CollectionOf(const std::string& service, const std::string& table) {
  // With no dot, find gives npos and npos + 1 wraps to 0, so the whole name is kept.
  // "core.TableDataService" becomes "TableData", which maps to "data/" plus the request's table.
  std::string name = service.substr(service.find('.') + 1);
  // The length check needs more than seven characters, so a service named just "Service" keeps its
  // name.
  if (name.size() > 7 && name.compare(name.size() - 7, 7, "Service") == 0) name.resize(name.size() - 7);
  if (name == "TableSchema") return "table";
  if (name == "TableData") return "data/" + table;
  if (name == "Warn") return "warning";
  // Only the first letter is lowered: "core.UserService" gives "user".
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// The records of a table with their device settings, as a group's configuration lists them.
Json TablesOf(const Records& db, const std::string& project, const std::string& driver, const std::string& group) {
  // Selects the project's tables whose device settings name this driver and group. Each copy gets
  // "devices" holding all of that table's records.
  Json filter = {{"device.driver", driver}, {"device.groupId", group}};
  Json out = Json::array();
  for (Json table : db.Query(project, "table", {{"filter", filter}}).first) {
    Json devices = Json::array();
    // A table without a text "id" throws here; Handle turns that into a failed answer.
    for (const Json& r : db.Query(project, "data/" + table["id"].get<std::string>(), Json::object()).first)
      devices.push_back(r);
    table["devices"] = std::move(devices);
    out.push_back(std::move(table));
  }
  return out;
}

// The command definitions of one record (the table's own, then the record's), each naming the
// table and the record.
Json CommandsOf(const Json& table, const Json& record) {
  Json out = Json::array();
  // The table's commands come first, then the record's. For example, 2 on the table and 1 on the
  // record give 3 entries, each tagged with both ids.
  for (const Json* holder : {&table, &record}) {
    const Json* cmds = holder->contains("device") ? &(*holder)["device"] : nullptr;
    // A holder without a device object holding a commands array adds nothing. Non-object commands
    // are skipped below.
    if (!cmds || !cmds->is_object() || !cmds->contains("commands") || !(*cmds)["commands"].is_array()) continue;
    for (Json c : (*cmds)["commands"]) {
      if (!c.is_object()) continue;
      c["tableId"] = table.value("id", "");
      c["tableDataId"] = record.value("id", "");
      out.push_back(std::move(c));
    }
  }
  return out;
}

Answer List(std::pair<std::vector<Json>, std::int64_t> rows) {
  Answer a;
  a.result = Json(std::move(rows.first));
  // count takes Records::Query's second value as it is.
  a.count = rows.second;
  return a;
}

Answer One(std::optional<Json> doc, const std::string& what, const std::string& id) {
  // A missing document becomes a failure reading "<collection> [<id>] not found".
  if (!doc) return Fail(kNotFound, what + " [" + id + "] not found");
  Answer a;
  a.result = std::move(*doc);
  return a;
}

// The common record operations of every service.
Answer Crud(Records& db, const std::string& project, const std::string& coll, const std::string& rpc,
            const pb::Message& req) {
  const std::string id = Field(req, "id");
  // These three rpc names share the query path. A request without a query passes null to
  // Records::Query.
  if (rpc == "Query" || rpc == "QueryByTableId" || rpc == "GetQuery") return List(db.Query(project, coll, JsonField(req, "query")));
  if (rpc == "Get") return One(db.Get(project, coll, id), coll, id);
  if (rpc == "Create" || rpc == "CreateMany" || rpc == "BatchCreate") {
    Json data = JsonField(req, "data");
    Answer a;
    // Array data creates one record per element, and count is the number created. Any other value,
    // null included, creates a single record.
    if (data.is_array()) {
      a.result = Json::array();
      for (Json& d : data) a.result.push_back(db.Create(project, coll, std::move(d)));
      a.count = static_cast<std::int64_t>(a.result.size());
    } else {
      a.result = db.Create(project, coll, std::move(data));
      a.count = 1;
    }
    return a;
  }
  if (rpc == "Update") return One(db.Update(project, coll, id, JsonField(req, "data")), coll, id);
  if (rpc == "Replace") return One(db.Replace(project, coll, id, JsonField(req, "data")), coll, id);
  if (rpc == "Delete") {
    if (!db.Delete(project, coll, id)) return Fail(kNotFound, coll + " [" + id + "] not found");
    Answer a;
    a.result = {{"id", id}};
    a.count = 1;
    return a;
  }
  if (rpc == "DeleteMany" || rpc == "UpdateMany") {
    Json query = JsonField(req, "query");
    // The query may be {"filter": ...} or the filter itself; both select by the same filter.
    Json filter = query.is_object() && query.contains("filter") ? query["filter"] : query;
    Answer a;
    a.count = rpc == "DeleteMany" ? db.DeleteMany(project, coll, filter)
                                  : db.UpdateMany(project, coll, filter, JsonField(req, "data"));
    a.result = {{"count", a.count}};
    return a;
  }
  // Any rpc name not listed above is refused in the reply, not by gRPC status.
  return Fail(kBadRequest, "the local platform does not serve " + rpc);
}

}  // namespace

PlatformRpc::PlatformRpc(Records& records, KeyPair keys) : records_(records), keys_(std::move(keys)) {}

grpc::Status PlatformRpc::IssueToken(const std::string& ak, const std::string& sk, Json* token) {
  // Both compared in full whatever the first gives, in constant time.
  auto same = [](const std::string& a, const std::string& b) {
    // CRYPTO_memcmp takes the same time whatever bytes differ. A length mismatch returns before
    // it.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  };
  // Both comparisons run before the check, so the time taken does not show which half of the pair
  // was wrong.
  const bool akOk = same(ak, keys_.ak);
  const bool skOk = same(sk, keys_.sk);
  if (!akOk || !skOk) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown access key pair");
  unsigned char raw[32];
  // 32 random bytes give a 64-character hex token.
  if (RAND_bytes(raw, sizeof raw) != 1) return grpc::Status(grpc::StatusCode::INTERNAL, "no random bytes");
  const std::string value = kit::ids::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  const auto expires = std::chrono::system_clock::now() + kTokenLifetime;
  {
    std::lock_guard lock(mu_);
    // The map holds the tokens still live plus those that expired since the last issue.
    std::erase_if(tokens_, [now = std::chrono::system_clock::now()](const auto& t) { return t.second < now; });
    tokens_[value] = expires;
  }
  *token = {{"tokenType", "service"},
            {"expiresAt", std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count()},
            {"accessToken", value}};
  return grpc::Status::OK;
}

bool PlatformRpc::KnownToken(const std::string& token) {
  // "Bearer " is seven characters. The bare token is accepted too.
  std::string value = token.rfind("Bearer ", 0) == 0 ? token.substr(7) : token;
  std::lock_guard lock(mu_);
  auto it = tokens_.find(value);
  // A token counts only while its expiry is still ahead.
  return it != tokens_.end() && it->second > std::chrono::system_clock::now();
}

grpc::Status PlatformRpc::Handle(const std::string& method, const std::multimap<std::string, std::string>& metadata,
                                 const std::string& request, std::string* reply) {
  // "/pkg.Service/Rpc"
  const size_t slash = method.rfind('/');
  // For "/core.UserService/Get" the last slash splits out service "core.UserService" and rpc
  // "Get". A path without a leading slash, without a second slash, or with only "/x" is refused.
  if (method.empty() || method[0] != '/' || slash == 0 || slash == std::string::npos)
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no method " + method);
  const std::string service = method.substr(1, slash - 1);
  const std::string rpc = method.substr(slash + 1);
  // The pool lookup needs the full name "pkg.Service.Rpc", so only methods of the linked schemas
  // are found.
  const pb::MethodDescriptor* desc = pb::DescriptorPool::generated_pool()->FindMethodByName(service + "." + rpc);
  if (!desc) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "the local platform has no method " + method);
  std::unique_ptr<pb::Message> req(pb::MessageFactory::generated_factory()->GetPrototype(desc->input_type())->New());
  // A request that does not decode as the method's input type is refused before any work is done.
  if (!req->ParseFromString(request)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "undecodable request");

  // Takes the first value of a key; a missing key reads as "".
  auto first = [&](const char* key) {
    auto it = metadata.find(key);
    return it == metadata.end() ? std::string() : it->second;
  };
  Answer a;
  // GetToken is matched by rpc name alone, on any service, and it is the only call that needs no
  // token.
  if (rpc == "GetToken") {
    Json token;
    grpc::Status st = IssueToken(Field(*req, "ak"), Field(*req, "sk"), &token);
    if (!st.ok()) return st;
    a.result = std::move(token);
    *reply = Encode(*desc, a);
    return grpc::Status::OK;
  }
  if (!KnownToken(first("authorization")))
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "a token of the local platform is required");

  std::string project = first("x-request-project");
  // Calls without a project header work on the "default" project.
  if (project.empty()) project = "default";
  try {
    if (service == "spm.ProjectService") {
      if (rpc == "Query") {
        std::vector<Json> all = records_.Projects();
        Json filter = JsonField(*req, "query");
        // Only a "filter" inside the query is used. Otherwise a null filter goes to Matches.
        filter = filter.is_object() && filter.contains("filter") ? filter["filter"] : Json();
        std::vector<Json> rows;
        for (Json& p : all)
          if (Matches(p, filter)) rows.push_back(std::move(p));
        const auto n = static_cast<std::int64_t>(rows.size());
        a = List({std::move(rows), n});
      } else if (rpc == "Get") {
        const std::string id = Field(*req, "id");
        std::optional<Json> found;
        // Linear scan over the seeded projects; with duplicate ids the last one wins.
        for (Json& p : records_.Projects())
          if (p.value("id", "") == id) found = std::move(p);
        a = One(std::move(found), "project", id);
      } else {
        // Projects cannot be created or changed; they are fixed by the seed file.
        a = Fail(kBadRequest, "the local platform's projects come from its seed file");
      }
    } else if (service == "core.TableSchemaService" && rpc == "QueryDeviceByDriverAndGroup") {
      a.result = TablesOf(records_, project, Field(*req, "driver"), Field(*req, "group"));
    } else if (rpc == "FindCommandByID") {
      // The table data service looks up one record's commands, the table schema service those
      // of every record of a table.
      const bool oneRecord = service == "core.TableDataService";
      // The table data service sends the table in "table" and the record in "id". The schema
      // service sends the table itself in "id".
      const std::string tableId = oneRecord ? Field(*req, "table") : Field(*req, "id");
      auto table = records_.Get(project, "table", tableId);
      if (!table) {
        a = Fail(kNotFound, "table [" + tableId + "] not found");
      } else if (oneRecord) {
        const std::string id = Field(*req, "id");
        auto record = records_.Get(project, "data/" + tableId, id);
        a = record ? Answer{} : Fail(kNotFound, "record [" + id + "] not found");
        if (record) a.result = CommandsOf(*table, *record);
      } else {
        a.result = Json::array();
        // Collects the commands of every record of the table, record by record.
        for (const Json& r : records_.Query(project, "data/" + tableId, Json::object()).first)
          for (Json& c : CommandsOf(*table, r)) a.result.push_back(std::move(c));
      }
    } else if (rpc == "FindTagByID") {
      auto table = records_.Get(project, "table", Field(*req, "table"));
      // Answers the table's device tags, or an empty array when the table or its tags are missing.
      a.result = table && table->contains("device") && (*table)["device"].contains("tags") ? (*table)["device"]["tags"]
                                                                                            : Json::array();
    } else if (rpc == "GetWarningFilterIDs" || rpc == "FindTableDataDeptByDeptIDs" || rpc == "PostLatest" ||
               rpc == "PostQuery" || rpc == "StatsQuery" || rpc == "QueryEmulator") {
      // These calls always succeed with an empty list.
      a.result = Json::array();
    } else if (rpc == "AdminRoleCheck") {
      // Every caller passes the admin check.
      a.result = true;
    } else if (rpc == "GetCurrentUserInfo") {
      a = Fail(kBadRequest, "the local platform keeps no logins");
    } else if (service == "engine.EngineService") {
      // A flow run is taken and ends at once: the local platform runs no flows.
      a.job = kit::ids::NewObjectID();
      kit::logger::Infof("flow engine %s of project %s: job %s", rpc, project, a.job);
    } else if (service == "dataService.DataService") {
      a = Fail(kNotFound, "the local platform has no data interfaces");
    } else {
      // Every other call maps to a collection by its service name and runs the common record
      // operations on it.
      a = Crud(records_, project, CollectionOf(service, Field(*req, "table")), rpc, *req);
    }
  } catch (const std::exception& e) {
    // Any exception, including bad request JSON, becomes a failed answer inside an OK gRPC reply.
    a = Fail(kBadRequest, e.what());
  }
  *reply = Encode(*desc, a);
  return grpc::Status::OK;
}

namespace {

// One call of any method: reads its request, answers it at once. gRPC owns the reactor from
// CreateReactor until OnDone, which frees it.
class Call : public grpc::ServerGenericBidiReactor {
 public:
  // The read starts as soon as gRPC creates the reactor; exactly one request message is read.
  Call(PlatformRpc& rpc, grpc::GenericCallbackServerContext* ctx) : rpc_(rpc), ctx_(ctx) { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    // No message arrived, because the client closed without sending or the call ended.
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    std::vector<grpc::Slice> slices;
    std::string bytes;
    // If Dump fails, bytes stays empty, which decodes as a message with every field unset.
    if (in_.Dump(&slices).ok())
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    std::multimap<std::string, std::string> md;
    // Metadata is copied as it is, duplicates included; Handle reads only the first value of each
    // key.
    for (const auto& [k, v] : ctx_->client_metadata()) md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    std::string reply;
    grpc::Status st = rpc_.Handle(ctx_->method(), md, bytes, &reply);
    if (!st.ok()) {
      Finish(st);
      return;
    }
    // out_ is a member so the buffer outlives the asynchronous write.
    grpc::Slice slice(reply);
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }
  // OnDone is the last callback, so the reactor frees itself here.
  void OnDone() override { delete this; }

 private:
  PlatformRpc& rpc_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer in_, out_;
};

}  // namespace

// gRPC calls this once per incoming call. The Call it returns is freed by its own OnDone.
grpc::ServerGenericBidiReactor* PlatformRpc::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new Call(*this, ctx);
}

}  // namespace localplatform

/*
 * Builds the platform API facade and the call helpers its operations share. CompleteSettings fills
 * the caller's config from the etcd shared documents, the environment and the settings store's
 * app.api section, keeping every value the caller set. NewClient then makes one registry, one
 * token client and one credential, and hands the same dial option and HTTP middleware to the nine
 * sub-clients; spm and core are wired back into the token client. The call functions build project
 * metadata, check arguments, encode and decode JSON and turn failed answers into errors for the
 * templates of call.h.
 */
#include "apiclient/call.h"

#include <exception>
#include <utility>
#include <vector>

#include "apiclient/apitransport/apitransport.h"
#include "kit/config/loader.h"
#include "kit/json/copy.h"

namespace apiclient {

namespace {

using nlohmann::json;

// Must run inside a catch block: it rethrows the exception being handled. A std::exception becomes
// a config Error whose text is step plus its message, with the original kept as cause; any other
// exception leaves unchanged.
[[noreturn]] void Fail(const std::string& step) {
  try {
    throw;
  } catch (const std::exception& e) {
    throw kit::config::Error(step + e.what(), std::current_exception());
  }
}

// A setting counts as unset when it holds the zero value of its kind.
bool IsUnset(const json& v) {
  // Zero values by kind: null, "", 0 or 0.0, false, {} and [] are unset; "0", true and a non-empty
  // map are set.
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

// Lays src under dst: an entry of src is taken only where dst has none or an unset one; two maps
// merge entry by entry. Keys match without regard to case, since the settings store holds them in
// lower case while the settings' own names have capitals (etcdConfig, projectId); so a value the
// caller set is kept for every setting alike.
void MergeUnset(json& dst, const json& src) {
  // An exact key match is tried first, then a case-blind scan. With dst {"Timeout":0} and src
  // {"timeout":30}, Timeout becomes 30; with {"Timeout":5} it stays 5.
  for (const auto& [key, value] : src.items()) {
    auto it = dst.find(key);
    if (it == dst.end()) {
      for (auto i = dst.begin(); i != dst.end(); ++i)
        if (kit::json::detail::EqualFold(i.key(), key)) {
          it = i;
          break;
        }
    }
    if (it == dst.end()) {
      // A key dst lacks in every spelling is added under src's spelling.
      dst[key] = value;
    } else if (it->is_object() && value.is_object()) {
      MergeUnset(*it, value);
    } else if (IsUnset(*it)) {
      *it = value;
    }
  }
}

// The documents under the prefix, with the environment laid over them.
json LoadShared(const std::shared_ptr<kit::etcd::Client>& cli, const std::string& prefix,
                const NewClientOptions& options) {
  // The read is bounded by options.readTimeout; the context is cancelled as soon as the range is
  // in.
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context::Background(), options.readTimeout);
  kit::etcd::RangeResult range = cli->GetPrefix(ctx, prefix);
  cancel();
  std::vector<kit::config::Document> docs;
  docs.reserve(range.kvs.size());
  for (auto& kv : range.kvs) {
    kit::config::Document d;
    d.key = kv.key;
    // Each document's format comes from its key name.
    d.format = kit::config::FormatOf(kv.key);
    d.bytes = std::move(kv.value);
    d.from_etcd = true;
    docs.push_back(std::move(d));
  }
  json merged = kit::config::MergeDocuments(docs);
  const kit::config::Environment env =
      options.environment ? *options.environment : kit::config::ProcessEnvironment();
  kit::config::MergeInto(merged, kit::config::EnvironmentMap(env, false));
  return merged;
}

// Keys here match exactly, unlike MergeUnset. A missing key or a step that is not a map gives
// nullptr, which the caller treats like an empty section.
const json* Section(const json& store, std::initializer_list<const char*> path) {
  const json* at = &store;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

}  // namespace

config::Config CompleteSettings(const std::shared_ptr<kit::etcd::Client>& cli, const config::Config& cfg,
                                const NewClientOptions& options) {
  config::Config settings = cfg;
  // The default prefix applies before the client check, so the error below is the same either way.
  if (settings.EtcdConfig.empty()) settings.EtcdConfig = kDefaultEtcdConfig;

  if (!cli) throw kit::config::Error("查询配置中心错误, etcd client is absent");

  json shared;
  try {
    shared = LoadShared(cli, settings.EtcdConfig, options);
  } catch (...) {
    Fail("加载配置中心错误, ");
  }
  if (!shared.is_object()) throw kit::config::Error("配置解析错误, the shared configuration is not a map");

  // The shared configuration laid over the service's own settings store; only App.API is read from
  // the result, and nothing reads the store after this.
  json store;
  try {
    // A store that is not a map is replaced by an empty one, so the merge below always has a map
    // to write into.
    store = options.store ? *options.store : kit::config::ProcessLoader().Store();
    if (!store.is_object()) store = json::object();
    kit::config::MergeInto(store, shared);
  } catch (...) {
    Fail("合并配置错误, ");
  }

  const json* section = Section(store, {"app", "api"});
  // Only a non-empty map is merged; otherwise the settings go on as the caller gave them.
  if (section && section->is_object() && !section->empty()) {
    json own;
    try {
      // The merge runs on JSON: settings out, section laid under them, settings back in. Each step
      // has its own error prefix, so a failure names where it happened.
      kit::json::CopyByJson(&own, &settings);
    } catch (...) {
      Fail("复制配置错误, ");
    }
    try {
      MergeUnset(own, *section);
    } catch (...) {
      Fail("合并配置错误, ");
    }
    try {
      kit::json::CopyByJson(&settings, &own);
    } catch (...) {
      Fail("复制结构配置错误, ");
    }
  }
  // A Timeout still 0 after the merge, set by neither the caller nor the store, takes the default.
  if (settings.Timeout == 0) settings.Timeout = kDefaultTimeoutSeconds;
  return settings;
}

NewClientResult NewClient(std::shared_ptr<kit::etcd::Client> cli, const config::Config& cfg,
                          const NewClientOptions& options) {
  // Settings are completed before anything is built, so a settings failure leaves no connections
  // behind.
  config::Config settings = CompleteSettings(cli, cfg, options);

  auto registry = std::make_shared<conn::Registry>(cli, options.registryPrefix);
  auto tokens = auth::NewClient(settings);
  auto cred = auth::NewCustomCredential([w = std::weak_ptr(tokens)] { return w.lock(); });
  conn::DialOption dial = conn::WithPerRPCCredentials(cred);
  conn::HttpMiddleware http = cred->HttpToken();

  auto spmC = spm::NewClient(settings, registry, dial, http);
  auto coreC = core::NewClient(settings, registry, dial, http);
  // spm and core must exist before the token client can fetch through them; this wiring comes
  // before the facade is returned, so before any call can ask for a token.
  tokens->SetClient(spmC.client, coreC.client);
  auto flowC = flow::NewClient(settings, registry, dial, http);
  auto warningC = warning::NewClient(settings, registry, dial, http);
  auto driverC = driver::NewClient(settings, registry, dial, http);
  auto dataC = dataservice::NewClient(settings, registry, dial, http);
  auto engineC = engine::NewClient(settings, registry, dial, http);
  auto reportC = report::NewClient(settings, registry, dial, http);
  auto liveC = live::NewClient(settings, registry, dial, http);

  std::vector<std::function<void()>> cleanups = {spmC.cleanup,    coreC.cleanup,  flowC.cleanup,
                                                 warningC.cleanup, driverC.cleanup, dataC.cleanup,
                                                 engineC.cleanup,  reportC.cleanup, liveC.cleanup};
  NewClientResult r;
  r.client = std::make_shared<Client>(spmC.client, coreC.client, flowC.client, warningC.client, driverC.client,
                                      dataC.client, engineC.client, reportC.client, liveC.client, tokens);
  // The lambda holds tokens strongly, so the token client lives as long as the cleanup does, even
  // after the facade is gone.
  r.cleanup = [tokens, cleanups = std::move(cleanups)] {
    tokens->Stop();  // a token fetch under way ends before the connections it uses are closed
    for (const auto& c : cleanups) c();
  };
  return r;
}

// Uses the default options: process environment, process settings store and default registry
// prefix.
NewClientResult InitAPIClient(std::shared_ptr<kit::etcd::Client> cli, const kit::config::Config& app) {
  return NewClient(std::move(cli), app.API);
}

Client::Client(std::shared_ptr<spm::Client> spmClient, std::shared_ptr<core::Client> coreClient,
               std::shared_ptr<flow::Client> flowClient, std::shared_ptr<warning::Client> warningClient,
               std::shared_ptr<driver::Client> driverClient, std::shared_ptr<dataservice::Client> dataServiceClient,
               std::shared_ptr<engine::Client> flowEngineClient, std::shared_ptr<report::Client> reportClient,
               std::shared_ptr<live::Client> liveClient, std::shared_ptr<auth::Client> tokens)
    : SpmClient(std::move(spmClient)),
      CoreClient(std::move(coreClient)),
      FlowClient(std::move(flowClient)),
      WarningClient(std::move(warningClient)),
      DriverClient(std::move(driverClient)),
      DataServiceClient(std::move(dataServiceClient)),
      FlowEngineClient(std::move(flowEngineClient)),
      ReportClient(std::move(reportClient)),
      LiveClient(std::move(liveClient)),
      tokens_(std::move(tokens)) {}

namespace call {

std::map<std::string, std::string> ProjectMetadata(const std::string& projectId) {
  return {{"x-request-project", projectId.empty() ? "default" : projectId}};
}

Context ProjectContext(const Context& ctx, const std::string& projectId, const std::string* token) {
  std::map<std::string, std::string> md = ProjectMetadata(projectId);
  // A null token adds no authorization; a given token, even empty, is put in as it is.
  if (token) md["authorization"] = *token;
  return apicontext::GetGrpcContext(ctx, md);
}

void CheckId(const std::string& id) {
  if (id.empty()) throw errors::NewMsg("id为空");
}

void CheckText(const std::string& value, std::string_view msg) {
  if (value.empty()) throw errors::NewMsg("%s", msg);
}

void CheckPresent(const JsonArg& value, std::string_view msg) {
  if (value.Absent()) throw errors::NewMsg("%s", msg);
}

std::string EncodeWithCause(const JsonArg& value, std::string_view prefix) {
  try {
    return value.Encode();
  } catch (const std::exception& e) {
    throw errors::NewMsg("%s%s", prefix, e.what());
  }
}

std::string EncodeQuery(const JsonArg& query) { return EncodeWithCause(query, "序列化查询参数为空, "); }

// Unlike EncodeWithCause, the encoder's own message is dropped, so msg is the whole error text.
std::string EncodeData(const JsonArg& data, std::string_view msg) {
  try {
    return data.Encode();
  } catch (const std::exception&) {
    throw errors::NewMsg("%s", msg);
  }
}

namespace {

template <class Answer>
void CheckAnswerOf(const Answer& resp, FailForm form) {
  // A true status is success. kCode throws a 400-style error carrying the service's code; kInfo
  // throws a ResponseError whose message is the service's info and whose cause holds the detail.
  if (resp.status()) return;
  if (form == FailForm::kCode) throw kit::errors::Wrap400Response(nullptr, resp.code(), "响应不成功, %s", resp.detail());
  kit::errors::ResponseFields f;
  f.Message = resp.info();  // as the service wrote it, never a format
  f.ERR = std::make_exception_ptr(errors::NewMsg("响应不成功, %s", resp.detail()));
  throw kit::errors::ResponseError(std::move(f));
}

}  // namespace

void CheckAnswer(const ::api::Response& resp, FailForm form) { CheckAnswerOf(resp, form); }
void CheckAnswer(const ::dataService::ProxyResponse& resp, FailForm form) { CheckAnswerOf(resp, form); }

void Decode(const std::string& bytes, const JsonResult& result) {
  // With no result to fill, the answer's bytes are never parsed, so malformed bytes do not fail
  // the call.
  if (result.Absent()) return;
  try {
    result.Decode(bytes);
  } catch (const std::exception& e) {
    throw errors::NewMsg("解析请求结果错误, %s", e.what());
  }
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes per input byte is the worst case (%XX), so the string never grows again.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble, then low: '/' (0x2F) gives "%2F", so "a b/c" becomes "a+b%2Fc".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void RestQuery(const Context& ctx, const std::function<std::shared_ptr<conn::RestClient>()>& rest,
               std::string path, const JsonArg& query, const std::map<std::string, std::string>& headers,
               const JsonResult& result) {
  // Example: query {"a":1} gives path?query=%7B%22a%22%3A1%7D. An absent query leaves the path
  // bare.
  if (!query.Absent()) path += "?query=" + QueryEscape(EncodeQuery(query));
  auto client = rest();
  apitransport::Transport tr;
  // Caller headers travel in the transport's ReqHeader, not in req.Headers; the middleware puts
  // them on the request.
  for (const auto& [k, v] : headers) tr.ReqHeader[k] = v;
  conn::HttpRequest req;
  req.Method = "GET";
  req.Path = std::move(path);
  req.Headers["Accept"] = "application/json";
  req.Headers["Content-Type"] = "application/json";
  // A GET still sends the body {}.
  req.Body = "{}";
  conn::HttpReply reply = client->Do(apitransport::NewClientContext(ctx, tr), std::move(req));
  // The body itself, not an untyped copy, so typed results keep every digit; an empty body is null.
  result.Decode(reply.Body.empty() ? std::string_view("null") : std::string_view(reply.Body));
}

}  // namespace call

}  // namespace apiclient

/*
 * Implements the operation-service client on libcurl. Each public call fills a Request (method,
 * escaped path, extra query values, optional JSON body) and passes it to Call, or to Send when no
 * record is wanted. Send signs the fixed text, adds plainText and signature to the query and makes
 * one blocking exchange on its own curl handle. For 200 to 204 it returns the Answer; for any
 * other status it turns the body into a 400 error with the caller's codes. Call decodes a JSON
 * success body into the record type. The process-wide curl setup runs once, through GlobalInit.
 */
#include "driver/bll/operation.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "kit/errors/errors.h"
#include "kit/json/codec.h"
#include "kit/util/rsa/rsa.h"

namespace drvsvc::bll {

// method goes to CURLOPT_CUSTOMREQUEST as it is; path is appended to BaseURL() unchanged, so each
// caller escapes it first.
struct OperationService::Request {
  const char* method = "GET";
  std::string path;  // escaped already
  std::vector<std::pair<std::string, std::string>> query;  // besides plainText and signature
  std::optional<std::string> json_body;
};

struct OperationService::Answer {
  long status = 0;
  std::string content_type;
  std::string body;
  std::string what;  // "GET \"http://host/path\"", for error texts (no query: it holds the signature)
};

namespace {

namespace errors = kit::errors;

// call_once keeps curl_global_init to a single run even when several Sends start at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Appends each chunk to the std::string given as WRITEDATA. Returning the full size tells libcurl
// the chunk was taken; any other value would stop the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// ASCII only, whatever the process's locale says of other bytes.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Each byte that is not kept becomes '%' and its two uppercase hex digits: a space gives "%20",
// and the UTF-8 bytes C3 A9 give "%C3%A9". escape_dots turns '.' into "%2E".
std::string PercentEscape(std::string_view value, bool escape_dots) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (Unreserved(c) && !(escape_dots && c == '.')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

// The form encoding of a URL query, keys in byte order.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  // The sort is stable, so repeated keys keep their call order. {("b","1"),("a","x y")} encodes as
  // "a=x%20y&b=1", with a space as %20, not '+'.
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += PercentEscape(k, false);
    out.push_back('=');
    out += PercentEscape(v, false);
  }
  return out;
}

// Drops parameters after ';', trims spaces and tabs, then compares case-insensitively:
// "Application/JSON; charset=utf-8" matches, while "application/problem+json" and "" do not.
bool IsJSONContentType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  constexpr std::string_view kJSON = "application/json";
  return media.size() == kJSON.size() &&
         std::equal(media.begin(), media.end(), kJSON.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// With a transport code the OperationTransportError becomes a 400 of that code; without one the
// plain cause is rethrown. Both paths throw.
[[noreturn]] void ThrowTransport(const OperationCodes& codes, const std::string& text) {
  auto cause = std::make_exception_ptr(OperationTransportError(text));
  if (codes.transport) throw errors::Wrap400Err(cause, *codes.transport);
  std::rethrow_exception(cause);
}

}  // namespace

std::string EscapePathSegment(std::string_view value) {
  // ".", ".." and "..." count as dots only and become %2E runs; "a.b" keeps its dot, and "" stays
  // empty.
  bool dots_only = !value.empty() && value.find_first_not_of('.') == std::string_view::npos;
  return PercentEscape(value, dots_only);
}

std::string ContainerName(std::string_view run_env, std::string_view project_id,
                          std::string_view instance_id, std::string_view driver_type,
                          std::string_view instance_name) {
  // A '-' is added only after text already exists, so empty leading parts leave no separator:
  // project "", instance "i", type "t" gives "i-t".
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
      if (!out.empty()) out.push_back('-');
      out.append(p);
    }
    return out;
  };
  if (run_env == "docker" || run_env == "k3s") return join({project_id, instance_id, driver_type});
  if (run_env == "windows") return join({instance_id, driver_type});
  return std::string(instance_name);
}

OperationService::OperationService(config::Operation settings, std::chrono::milliseconds timeout)
    : settings_(std::move(settings)), timeout_(timeout) {}

// No '/' is added; each request path brings its own leading one.
std::string OperationService::BaseURL() const {
  return settings_.EffectiveSchema() + "://" + settings_.EffectiveHost();
}

OperationService::Answer OperationService::Send(const Request& req,
                                                const OperationCodes& codes) const {
  std::string signature;
  // Signing runs before any network work; its failure carries codes.sign.
  try {
    signature = kit::rsa::SignatureRSA(kOperationPlainText, settings_.PrivateKey);
  } catch (...) {
    throw errors::Wrap400Err(std::current_exception(), codes.sign);
  }

  Answer answer;
  std::string address = BaseURL() + req.path;
  // what is made before the query is attached, so the signature never reaches an error text.
  answer.what = std::string(req.method) + " \"" + address + "\"";
  // req is const, so the signed values are added to a copy of its query.
  auto query = req.query;
  query.emplace_back("plainText", std::string(kOperationPlainText));
  query.emplace_back("signature", std::move(signature));
  std::string url = address + "?" + EncodeQuery(std::move(query));

  GlobalInit();
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) ThrowTransport(codes, answer.what + ": cannot make a request handle");
  // An "Expect:" header with no value keeps libcurl from sending "Expect: 100-continue" with a
  // body.
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Expect:"));
  // The error buffer and the header list must live until curl_easy_perform returns; both are
  // locals of Send.
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The path is escaped here; curl must not take dot segments out of it.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters when several Sends
  // run on different threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method);
  if (req.json_body) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    // libcurl does not copy POSTFIELDS, so the body is read from req during the perform below.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.json_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.json_body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // curl's own error text is preferred when it wrote one; otherwise the generic text of rc is
    // used.
    ThrowTransport(codes, answer.what + ": " +
                              (error_text[0] != 0 ? error_text : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  // The content-type text belongs to the handle, so it is copied before the handle is freed.
  if (content_type != nullptr) answer.content_type = content_type;

  if (answer.status >= 200 && answer.status <= 204) return answer;
  // Any other status, 205 to 299 included, carries an error answer.
  ErrorResult result;
  try {
    // An error body that does not decode carries codes.decode instead of the remote message.
    kit::json::Unmarshal(answer.body, result);
  } catch (...) {
    throw errors::Wrap400Err(std::current_exception(), codes.decode);
  }
  // The message goes through "%s", so a '%' in the service's text is not read as a format.
  throw errors::New400Response(codes.remote, "%s", result.error.message);
}

// The call's answer record: decoded from a JSON body, empty for 204 and other content types.
template <class T>
T OperationService::Call(const Request& req, const OperationCodes& codes) const {
  Answer a = Send(req, codes);
  T record{};
  // A 204 answer or a non-JSON type gives a value-initialised record, for example an empty list
  // from QueryDrivers.
  if (a.status == 204 || !IsJSONContentType(a.content_type)) return record;
  try {
    kit::json::Unmarshal(a.body, record);
  } catch (const std::exception& e) {
    // Only std::exception decode failures are caught; they count as transport failures, with
    // codes.transport when the table has one.
    ThrowTransport(codes, "decoding the answer of " + a.what + ": " + e.what());
  }
  return record;
}

std::vector<DriverInfo> OperationService::QueryDrivers(const std::string& project_id) const {
  Request req;
  req.path = "/api/backend/driver";
  // projectId is escaped by EncodeQuery in Send, not here.
  req.query.emplace_back("projectId", project_id);
  return Call<std::vector<DriverInfo>>(req, kDriverOperationCodes);
}

InstallInfo OperationService::GetInstallInfo(const std::string& install_id) const {
  Request req;
  // The id stays one segment: "../x" becomes "..%2Fx".
  req.path = "/api/backend/installInfo/" + EscapePathSegment(install_id);
  return Call<InstallInfo>(req, kDriverOperationCodes);
}

IDResult OperationService::InstallDriver(const DriverInstallParam& param) const {
  Request req;
  req.method = "POST";
  req.path = "/api/backend/driver/install";
  req.json_body = kit::json::Marshal(param);
  return Call<IDResult>(req, kDriverOperationCodes);
}

ServiceInfo OperationService::QueryServices() const {
  Request req;
  req.path = "/api/backend/service";
  // kInstanceQueryCodes has no transport code, so a failed exchange reaches the caller as an
  // OperationTransportError.
  return Call<ServiceInfo>(req, kInstanceQueryCodes);
}

void OperationService::DeleteDriver(const std::string& project_id, const std::string& instance_id,
                                    const std::string& driver_type) const {
  Request req;
  req.method = "DELETE";
  // The removal names the driver in the project-instance-type form in every run environment.
  req.path = "/api/backend/driver/" +
             EscapePathSegment(ContainerName("docker", project_id, instance_id, driver_type, {}));
  // The answer is dropped; the call returns normally for 200 to 204 and throws otherwise.
  Send(req, kInstanceDeleteCodes);
}

}  // namespace drvsvc::bll

#include "kit/ginx/ginx.h"

#include "kit/errors/stack.h"
#include "kit/json/writer.h"
#include "kit/logger/logger.h"

namespace kit::ginx {

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t last = 0;
  while (pos != std::string::npos) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
    pos = s.find(from, last);
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The text as it stands inside a JSON string (quotes left off), so that a project id written
// into a reply can never end the string it is written into.
std::string JSONInner(std::string_view s) {
  std::string quoted;
  json::AppendString(quoted, s);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

void SetLocalization(Context& c, Localization loc) {
  c.Set(std::string(kLocalizationKey), std::move(loc));
}

const Localization* GetLocalization(const Context& c) {
  return c.GetAs<Localization>(kLocalizationKey);
}

std::string GetToken(const Context& c) {
  std::string auth = c.GetHeader(kAuthorizationHeader);
  if (!auth.empty()) {
    return StartsWith(auth, kBearerPrefix) ? auth.substr(kBearerPrefix.size()) : std::string();
  }
  std::string q = c.Query(kTokenQuery);
  if (StartsWith(q, kBearerPrefix)) return q.substr(kBearerPrefix.size());
  return q;
}

std::string GetProjectID(const Context& c) {
  std::string p = c.GetHeader(kProjectHeader);
  if (!p.empty()) return p;
  p = c.Query(kProjectHeader);
  if (!p.empty()) return p;
  return std::string(kDefaultProject);
}

void SetCount(Context& c, std::int64_t total) { c.Header(kCountHeader, std::to_string(total)); }

namespace detail {

void ThrowParse(std::string_view msg, std::string_view text) {
  throw errors::Wrap400Response(std::current_exception(), errors::code::kRequestParse, msg,
                                std::string(text));
}

std::string DecoderText(const std::exception& e, std::string_view body) {
  // An empty body ends the input before any value, which decoders report as "EOF".
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return "EOF";
  return e.what();
}

bool SubstituteRequest(const Context& c, std::string& text) {
  const std::string& path = c.Path();
  std::string_view method = c.Method();
  bool write = method == "POST" || method == "PUT" || method == "PATCH";
  bool core_data = StartsWith(path, "/core/data");
  if (write && ((StartsWith(path, "/core") && !core_data) || StartsWith(path, "/report") ||
                StartsWith(path, "/warning"))) {
    ReplaceAll(text, GetProjectName(c), kProjectPlaceholder);
  }
  if (core_data) return false;
  ReplaceAll(text, "'", kQuoteSubstitute);
  return true;
}

void WriteJSON(Context& c, int status, std::string bytes) {
  if (c.Method() == "GET") ReplaceAll(bytes, kProjectPlaceholder, JSONInner(GetProjectName(c)));
  ReplaceAll(bytes, kQuoteSubstitute, "'");
  c.Set(std::string(kResBodyKey), bytes);
  // A status the transport cannot send keeps the default, as HTTP frameworks do.
  if (status < 100 || status > 999) status = 200;
  c.Data(status, kJSONContentType, std::move(bytes));
  c.Abort();
}

}  // namespace detail

void ResOK(Context& c) { ResSuccess(c, schema::StatusResult{schema::OKStatus}); }

void ResError(Context& c, const std::exception_ptr& err, std::optional<std::int64_t> status) {
  // 1. The record to report; the shared records are only read.
  errors::ResponseError rec;
  if (!err) {
    rec = errors::ErrInternalServer;
  } else if (auto r = errors::UnWrapResponse(err)) {
    rec = *r;
  } else {
    errors::ResponseFields f = errors::ErrBadRequest.Fields();
    f.ERR = err;
    f.Message = errors::Text(err);
    rec = errors::ResponseError(std::move(f));
  }

  // 2. The reply status; a record that names none is a bad request, never a success.
  std::int64_t st = status.value_or(rec.StatusCode());
  if (st == 0) st = 400;
  if (st < 100 || st > 999) st = 500;

  // 3. The record's message, and the log entry for records with a cause.
  std::string message = rec.Message();
  if (message.empty() && rec.Cause()) message = errors::Text(rec.Cause());
  logger::LogResponseError(c.Ctx(), rec, st);

  // 4. The reply message, localised by code.
  std::string reply;
  if (const Localization* loc = GetLocalization(c); loc != nullptr && loc->catalogues) {
    if (auto text = loc->catalogues->Lookup(loc->language, std::to_string(rec.Code()), rec.Data())) {
      reply = std::move(*text);
    }
  }
  // 5. The detail: the text of the error handed in.
  std::string detail = err ? errors::Text(err) : errors::ErrInternalServer.Error();
  if (reply.empty()) reply = message;
  if (reply.empty()) reply = detail;

  // 6. The body.
  if (!rec.Field().empty()) {
    nlohmann::json body = nlohmann::json::object();
    body["code"] = rec.Code();
    body["message"] = reply;
    body["detail"] = detail;
    body[rec.Field()] = reply;
    detail::WriteJSON(c, static_cast<int>(st), json::Marshal(body));
  } else {
    schema::ErrorItem item{rec.Code(), std::move(reply), "", std::move(detail)};
    detail::WriteJSON(c, static_cast<int>(st), json::Marshal(item));
  }
}

void ResError(Context& c, const errors::ResponseError& err, std::optional<std::int64_t> status) {
  ResError(c, std::make_exception_ptr(err), status);
}

void InstallErrorHandler(httpserver::Engine& engine) {
  engine.SetErrorHandler([](Context& c, std::exception_ptr err) { ResError(c, err); });
}

}  // namespace kit::ginx

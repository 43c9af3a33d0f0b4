// UnaryError: handler errors as a normal api.Response with a localised message.
#include <exception>
#include <memory>
#include <string>

#include "api/api.pb.h"
#include "kit/errors/errors.h"
#include "kit/errors/stack.h"
#include "kit/grpcserver/middleware.h"
#include "kit/httpserver/panic.h"
#include "kit/i18n/catalogue.h"
#include "kit/logger/logger.h"

namespace kit::grpcserver {
namespace {

// The record an error is reported as: a ResponseError itself, anything else a copy of
// ErrBadRequest with the error as cause and its text as message (the shared record is left as
// it is).
errors::ResponseError RecordOf(const std::exception_ptr& err) {
  if (auto rec = errors::UnWrapResponse(err)) return *rec;
  errors::ResponseFields f = errors::ErrBadRequest.Fields();
  f.ERR = err;
  f.Message = errors::Text(err);
  return errors::ResponseError(std::move(f));
}

std::string MessageOf(const errors::ResponseError& rec) {
  if (!rec.Message().empty() || !rec.Cause()) return rec.Message();
  return errors::Text(rec.Cause());
}

// The call's language: the first "lang" value of its request header, else Chinese.
std::string LanguageOf(const Context& ctx) {
  const Transport* tr = FromServerContext(ctx);
  if (tr != nullptr) {
    if (auto it = tr->RequestHeader.find("lang"); it != tr->RequestHeader.end() && !it->second.empty()) {
      return it->second;
    }
  }
  return std::string(i18n::kDefaultLanguage);
}

void RestoreQuotes(std::string& s) {
  static constexpr std::string_view kEscaped = "u+0027";
  std::size_t pos = s.find(kEscaped);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (; pos != std::string::npos; pos = s.find(kEscaped, from)) {
    out.append(s, from, pos - from);
    out += '\'';
    from = pos + kEscaped.size();
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

}  // namespace

Middleware UnaryError(const std::string& locale_dir) {
  std::shared_ptr<const i18n::Catalogues> cats = i18n::Catalogues::LoadDir(locale_dir);
  return [cats](UnaryHandler next) -> UnaryHandler {
    return [cats, next = std::move(next)](const Context& ctx, const Message& req) -> Reply {
      Reply reply;
      try {
        reply = next(ctx, req);
      } catch (...) {
        std::exception_ptr err = std::current_exception();
        // A crash goes on to the recovery outside this wrapper.
        if (httpserver::IsPanic(err)) throw;

        const errors::ResponseError rec = RecordOf(err);
        const std::string message = MessageOf(rec);
        logger::LogResponseError(ctx, rec, rec.StatusCode());

        auto res = std::make_shared<api::Response>();
        res->set_status(false);
        res->set_detail(errors::Text(err));
        const std::string lang = LanguageOf(ctx);
        if (cats->HasCatalogue(lang)) {
          res->set_code(static_cast<std::int32_t>(rec.Code()));
          // Only the call's own language: a missing entry keeps the record's message.
          auto text = cats->LookupExact(lang, std::to_string(rec.Code()), rec.Data());
          res->set_info(text && !text->empty() ? *text : message);
        } else {
          res->set_code(400);
          res->set_info(message);
        }
        return res;
      }
      if (auto* res = dynamic_cast<api::Response*>(reply.get()); res != nullptr && !res->result().empty()) {
        RestoreQuotes(*res->mutable_result());
      }
      return reply;
    };
  };
}

}  // namespace kit::grpcserver

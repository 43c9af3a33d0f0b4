// The functions through which HTTP handlers read their caller and write their reply:
//
//   std::string token = ginx::GetToken(c), project = ginx::GetProjectID(c);
//   Form f; ginx::ParseJSON(c, f);             // throws the 100020001 ResponseError
//   ginx::ResSuccess(c, schema::NewInsertedIDResult(id));
//   ginx::ResError(c, std::current_exception());
//
// Two substitutions hold for the whole API: request bodies read by ParseJSON have every "'"
// turned into "u+0027" (and, for writes to "/core", "/report" and "/warning", the caller's
// project id into "__project_id__"); replies written by ResJSON have "u+0027" turned back into
// "'" and, for GET, "__project_id__" into the caller's project.
//
// A handler that throws an error instead of answering it gets the same reply: the engine hands
// the error to ResError (see httpserver::Engine::SetErrorHandler and InstallErrorHandler).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "kit/errors/catalogue.h"
#include "kit/errors/errors.h"
#include "kit/ginx/schema.h"
#include "kit/httpserver/context.h"
#include "kit/httpserver/panic.h"
#include "kit/httpserver/router.h"
#include "kit/i18n/catalogue.h"
#include "kit/json/codec.h"

namespace kit::ginx {

using httpserver::Context;

inline constexpr std::string_view kProjectPlaceholder = "__project_id__";
inline constexpr std::string_view kQuoteSubstitute = "u+0027";
inline constexpr std::string_view kResBodyKey = "service/res-body";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kTokenQuery = "token";
inline constexpr std::string_view kProjectHeader = "x-request-project";
inline constexpr std::string_view kDefaultProject = "default";
inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
// The reply header that carries a list's total.
inline constexpr std::string_view kCountHeader = "Count";

// The language chosen for a request by the localisation middleware, with the catalogues.
struct Localization {
  std::shared_ptr<const i18n::Catalogues> catalogues;
  std::string language;  // the selected catalogue key ("en", "zh" ...)
};
inline constexpr std::string_view kLocalizationKey = "kit/i18n";
void SetLocalization(Context& c, Localization loc);
// None when localisation is off.
const Localization* GetLocalization(const Context& c);

// The text after "Bearer " of the Authorization header (none without that prefix); without the
// header, the "token" query value, a leading "Bearer " cut off.
std::string GetToken(const Context& c);
// The "x-request-project" header, else the query value of that name, else "default".
std::string GetProjectID(const Context& c);
inline std::string GetProjectName(const Context& c) { return GetProjectID(c); }

// Sets the Count header to a list's total, in decimal.
void SetCount(Context& c, std::int64_t total);

namespace detail {
// Step texts of ParseJSON: the body decoded, re-encoded, substituted; see ParseJSON.
[[noreturn]] void ThrowParse(std::string_view msg, std::string_view text);
std::string DecoderText(const std::exception& e, std::string_view body);
// Applies the project and quote substitutions to the re-encoded body; false when the path is
// under "/core/data", where the first decoding stands.
bool SubstituteRequest(const Context& c, std::string& text);
// Writes JSON bytes as the reply (the reply substitutions, the stored body, the headers) and
// ends the chain.
void WriteJSON(Context& c, int status, std::string bytes);

// Moves into after every member of a record (nested records member by member) whose key text
// does not hold.
template <class T>
void KeepOmitted(const nlohmann::json& text, T& before, T& after) {
  if constexpr (json::Record<T>) {
    if (!text.is_object()) return;
    json::ForEachField<T>([&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Member;
      if constexpr (json::Record<M>) {
        if (field.is_embedded()) {
          KeepOmitted(text, field.Get(before), field.Get(after));
          return;
        }
      }
      if (field.skipped()) return;
      auto it = text.find(std::string(field.key));
      if (it == text.end())
        field.Get(after) = std::move(field.Get(before));
      else
        KeepOmitted(*it, field.Get(before), field.Get(after));
    });
  }
}
}  // namespace detail

// Decodes the request body into target, with the substitutions above. Throws a ResponseError
// (400, 100020001) when the body cannot be decoded, re-encoded or decoded after substitution;
// an empty body fails with "EOF" as the decoder's text.
template <class T>
void ParseJSON(Context& c, T& target) {
  const std::string& body = c.Body();
  try {
    json::Unmarshal(body, target);
  } catch (const std::exception& e) {
    detail::ThrowParse(errors::msg::kRequestParse, detail::DecoderText(e, body));
  }
  std::string text;
  try {
    text = json::Marshal(target);
  } catch (const std::exception& e) {
    detail::ThrowParse(errors::msg::kRequestImageProject, e.what());
  }
  const std::string encoded = text;
  if (!detail::SubstituteRequest(c, text)) return;
  // Decoding the same text into the same target again changes nothing.
  if (text == encoded) return;
  // Decoded into a fresh value, so that no map key from before the substitution survives beside
  // its substituted form; the members the text leaves out (empty ones) then keep what the first
  // decoding gave them, as they do when the target is decoded again: an empty list stays a list.
  T fresh{};
  nlohmann::json value;
  try {
    json::ParseOptions po;
    po.keep_integers = true;
    value = json::Parse(text, po);
    json::FromValue(value, fresh);
  } catch (const std::exception& e) {
    detail::ThrowParse(errors::msg::kRequestQuote, e.what());
  }
  detail::KeepOmitted(value, target, fresh);
  target = std::move(fresh);
}

// Encodes value as the JSON reply with status and ends the handler chain. A value that cannot be
// encoded is a Panic (answered 500 by the recovery middleware).
template <class T>
void ResJSON(Context& c, int status, const T& value) {
  std::string bytes;
  try {
    bytes = json::Marshal(value);
  } catch (const std::exception& e) {
    throw httpserver::Panic(e.what());
  }
  detail::WriteJSON(c, status, std::move(bytes));
}

template <class T>
void ResSuccess(Context& c, const T& value) {
  ResJSON(c, 200, value);
}

// {"status":"OK"} with status 200.
void ResOK(Context& c);

// The error reply: the record of err (no error: ErrInternalServer; a ResponseError: itself; any
// other error: ErrBadRequest with err as cause and its text as message), with the given status
// or the record's own (0 is answered as 400); message localised by code when a catalogue has
// it; body {"code","message","field","detail"} or, when the record names a field,
// {"code","detail",<field>,"message"}. Records with a cause are logged by status.
void ResError(Context& c, const std::exception_ptr& err,
              std::optional<std::int64_t> status = std::nullopt);
void ResError(Context& c, const errors::ResponseError& err,
              std::optional<std::int64_t> status = std::nullopt);

// Makes the engine answer errors thrown by handlers through ResError.
void InstallErrorHandler(httpserver::Engine& engine);

}  // namespace kit::ginx

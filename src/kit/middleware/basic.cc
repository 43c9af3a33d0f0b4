// Skippers, the no-route answer, trace ids, panic recovery and localisation.
#include <exception>

#include "kit/contextx/values.h"
#include "kit/errors/catalogue.h"
#include "kit/ginx/ginx.h"
#include "kit/httpserver/panic.h"
#include "kit/i18n/catalogue.h"
#include "kit/logger/logger.h"
#include "kit/middleware/middleware.h"

namespace kit::middleware {

// Stops at the first skipper that returns true; null entries are passed over, and an empty list
// never skips.
bool SkipHandler(const Context& c, const std::vector<SkipperFunc>& skippers) {
  for (const auto& s : skippers) {
    if (s && s(c)) return true;
  }
  return false;
}

namespace {
// compare(0, p.size(), p) matches a plain text prefix, so "/api" matches both "/api/x" and
// "/apix", and an empty prefix matches every path.
bool HasPrefix(const std::string& path, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (path.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}
}  // namespace

// The prefixes are moved into the closure once, and every request served by the returned function
// reads that one list.
SkipperFunc AllowPathPrefixSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Context& c) { return HasPrefix(c.Path(), prefixes); };
}

SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Context& c) { return !HasPrefix(c.Path(), prefixes); };
}

// A function-local static, built on the first call; every later call returns the same object.
const errors::ResponseError& ErrTooManyRequests() {
  static const errors::ResponseError err = errors::NewResponse(
      429, errors::code::kTooManyRequests, std::nullopt, errors::msg::kTooManyRequests);
  return err;
}

HandlerFunc NoRouteHandler() {
  return [](Context& c) {
    ginx::ResError(c, errors::NewResponse(404, errors::code::kNoRoute, nlohmann::json::object(),
                                          errors::msg::kNoRoute));
  };
}

HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers) {
  return [skippers = std::move(skippers)](Context& c) {
    // A skipped request gets no trace header and keeps its context unchanged.
    if (SkipHandler(c, skippers)) return c.Next();
    std::string id = c.GetHeader(kRequestIDHeader);
    // A client's X-Request-Id is reused as the trace id as it stands; only an absent or empty one
    // gets a fresh id.
    if (id.empty()) id = logger::NewTraceID();
    c.Header(kTraceIDHeader, id);
    c.SetCtx(logger::NewTraceIDContext(c.Ctx(), std::move(id)));
    c.Next();
  };
}

HandlerFunc RecoveryMiddleware() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (...) {
      // Inside catch(...) the exception's type is unknown, so it is captured as an exception_ptr
      // to feed both the logged stack and the message text.
      std::exception_ptr err = std::current_exception();
      logger::WithContext(c.Ctx())
          .WithField("stack", httpserver::PanicStack(err))
          .Errorf("[panic]: %v", errors::Text(err));
      ginx::ResError(c, errors::ErrInternalServer);
      // The error answer is written first, then the context is marked aborted.
      c.Abort();
    }
  };
}

HandlerFunc GinI18nLocalize(const std::string& locale_dir) {
  // Loaded once when the middleware is built; every request shares these catalogues through the
  // pointer.
  std::shared_ptr<const i18n::Catalogues> cats = i18n::Catalogues::LoadDir(locale_dir);
  return [cats](Context& c) {
    std::string lang = c.Query("lang");
    if (lang.empty()) lang = c.GetHeader("x-request-locale");
    if (lang.empty()) {
      std::string accept = c.GetHeader("Accept-Language");
      if (!accept.empty()) lang = cats->MatchAcceptLanguage(accept);
    }
    // Select receives whatever the three sources left, possibly an empty string, and the context
    // and the localisation both get its choice.
    std::string selected = cats->Select(lang);
    c.SetCtx(contextx::WithLanguage(c.Ctx(), selected));
    ginx::SetLocalization(c, ginx::Localization{cats, std::move(selected)});
    c.Next();
  };
}

}  // namespace kit::middleware

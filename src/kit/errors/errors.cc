/*
 * Builds ResponseError records, decodes them from JSON bodies, creates or wraps them with a
 * captured call stack, and tests error identity through cause chains. The header's templated
 * builders all end in MakeNew or MakeWrap, which fill a ResponseFields and hand it to the
 * constructor. The constructor fixes the record's text once and then freezes the record. Is()
 * walks Wrapper::Unwrap links with a shared bounded loop and compares either exception pointers or
 * shared records. The shared values at the end are built during static initialisation through
 * these same builders.
 */
#include "kit/errors/errors.h"

#include <cctype>

namespace kit::errors {

// An empty field set has no cause, so the record's text is its empty Message.
ResponseError::ResponseError() : ResponseError(ResponseFields{}) {}

ResponseError::ResponseError(ResponseFields fields) {
  auto rec = std::make_shared<Record>();
  // The text is taken before fields is moved into the record, because moving first would leave ERR
  // and Message empty here.
  rec->text = fields.ERR ? Text(fields.ERR) : fields.Message;
  rec->f = std::move(fields);
  // The record becomes const only once it is complete. Copies share it, which is what SameRecord
  // compares.
  rec_ = std::move(rec);
}

namespace {

// The compare is ASCII-only and ignores case. The unsigned char cast keeps tolower defined for
// bytes above 127.
bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

std::int64_t IntOf(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Non-integral numbers are truncated toward zero, so 400.9 becomes 400. Strings, booleans and
  // null give 0.
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

// The exact key first, then any key equal without regard to case.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view name) {
  // An exact key wins, so with both "Code" and "code" present the first is used.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (KeyIs(it.key(), name)) return &*it;
  }
  return nullptr;
}

}  // namespace

ResponseError ResponseErrorFromJSON(const nlohmann::json& body) {
  ResponseFields f;
  // A body that is not an object yields an empty record rather than an error.
  if (!body.is_object()) return ResponseError(std::move(f));
  if (const auto* v = Find(body, "Code")) f.Code = IntOf(*v);
  if (const auto* v = Find(body, "Message"); v && v->is_string()) f.Message = v->get<std::string>();
  if (const auto* v = Find(body, "StatusCode")) f.StatusCode = IntOf(*v);
  if (const auto* v = Find(body, "Field"); v && v->is_string()) f.Field = v->get<std::string>();
  // A JSON null counts as no data, the same rule NormalizeData applies.
  if (const auto* v = Find(body, "Data"); v && !v->is_null()) f.Data = *v;
  return ResponseError(std::move(f));
}

namespace detail {

// A cause is always set here, so the record's text comes from that cause and not directly from
// Message.
ResponseError MakeNew(std::int64_t status, std::string field, std::int64_t code,
                      std::optional<nlohmann::json> data, std::string message) {
  ResponseFields f;
  f.Code = code;
  f.StatusCode = status;
  f.Field = std::move(field);
  f.Data = std::move(data);
  // Server errors keep where they were made, for the logger's stack field.
  f.ERR = status >= 500
              ? std::make_exception_ptr(StackError(message, CallStack::Capture()))
              : std::make_exception_ptr(PlainError(message));
  // Message is moved only after the cause has been built from it; moving it earlier would give the
  // cause an empty text.
  f.Message = std::move(message);
  return ResponseError(std::move(f));
}

ResponseError MakeWrap(std::exception_ptr err, std::int64_t status, std::string field,
                       std::int64_t code, std::optional<nlohmann::json> data,
                       std::string message) {
  ResponseFields f;
  f.Code = code;
  f.Message = std::move(message);
  f.StatusCode = status;
  f.Field = std::move(field);
  f.Data = std::move(data);
  // With a null err there is no cause, and the text falls back to Message. Otherwise the text is
  // err's, which is what Wrap400Err relies on when it passes an empty message.
  if (err) f.ERR = std::make_exception_ptr(WithStack(std::move(err), CallStack::Capture()));
  return ResponseError(std::move(f));
}

}  // namespace detail

std::optional<ResponseError> UnWrapResponse(const std::exception_ptr& err) {
  // Only the outermost error is checked, and the result shares its record.
  if (const auto* r = dynamic_cast<const ResponseError*>(Peek(err))) return *r;
  return std::nullopt;
}

const ResponseError* UnWrapResponse(const std::exception& err) noexcept {
  return dynamic_cast<const ResponseError*>(&err);
}

namespace {

// Walks err's chain; match decides for each link. A ResponseError ends the walk.
template <class Match>
bool Walk(const std::exception* e, std::exception_ptr cur, Match match) {
  // The 64-link cap ends a cyclic or very long chain with false instead of looping.
  for (int depth = 0; depth < 64; ++depth) {
    // match runs before the null check, so MatchPtr can still compare cur when e is null.
    if (match(e, cur)) return true;
    if (e == nullptr) return false;
    const auto* w = dynamic_cast<const Wrapper*>(e);
    // A ResponseError stops the walk even though it holds a cause, so an error sitting inside its
    // Cause is never found.
    if (w == nullptr || dynamic_cast<const ResponseError*>(e) != nullptr) return false;
    cur = w->Unwrap();
    if (!cur) return false;
    e = Peek(cur);
  }
  return false;
}

bool MatchRecord(const std::exception* e, const ResponseError& target) {
  const auto* r = dynamic_cast<const ResponseError*>(e);
  // Identity is by shared record: two thrown copies of ErrNotFound match, but a new record with
  // equal fields does not.
  return r != nullptr && r->SameRecord(target);
}

bool MatchPtr(const std::exception* e, const std::exception_ptr& cur,
              const std::exception_ptr& target) {
  if (cur && cur == target) return true;
  // The same record thrown twice makes two exception objects that still are one error.
  if (const auto* t = dynamic_cast<const ResponseError*>(Peek(target))) return MatchRecord(e, *t);
  return e != nullptr && e == Peek(target);
}

}  // namespace

bool Is(const std::exception_ptr& err, const std::exception_ptr& target) {
  // Two nulls count as equal; a single null never matches.
  if (!err || !target) return !err && !target;
  return Walk(Peek(err), err, [&](const std::exception* e, const std::exception_ptr& cur) {
    return MatchPtr(e, cur, target);
  });
}

bool Is(const std::exception_ptr& err, const ResponseError& target) {
  if (!err) return false;
  return Walk(Peek(err), err, [&](const std::exception* e, const std::exception_ptr&) {
    return MatchRecord(e, target);
  });
}

bool Is(const std::exception& err, const ResponseError& target) {
  // There is no exception_ptr for the first link, so cur starts null and only record or address
  // matches can succeed there.
  return Walk(&err, nullptr, [&](const std::exception* e, const std::exception_ptr&) {
    return MatchRecord(e, target);
  });
}

bool Is(const std::exception& err, const std::exception_ptr& target) {
  if (!target) return false;
  return Walk(&err, nullptr, [&](const std::exception* e, const std::exception_ptr& cur) {
    return MatchPtr(e, cur, target);
  });
}

// The shared values. The eight 400 values have an empty map as data; ErrNotFound wraps a plain
// error with its call stack.
const ResponseError ErrBadRequest = New400Response(400, "请求发生错误");
const ResponseError ErrInvalidParent = New400Response(400, "无效的父级节点");
const ResponseError ErrNotAllowDeleteWithChild = New400Response(400, "含有子级，不能删除");
const ResponseError ErrNotAllowDelete = New400Response(400, "资源不允许删除");
const ResponseError ErrInvalidUserName = New400Response(400, "无效的用户名");
const ResponseError ErrInvalidPassword = New400Response(400, "无效的密码");
const ResponseError ErrInvalidUser = New400Response(400, "无效的用户");
const ResponseError ErrUserDisable = New400Response(400, "用户被禁用，请联系管理员");
const ResponseError ErrNoPerm = NewResponse(401, 401, std::nullopt, "无访问权限");
const ResponseError ErrInvalidToken = NewResponse(401, 401, std::nullopt, "令牌失效");
const ResponseError ErrNotToken = NewResponse(401, 401, std::nullopt, "未找到令牌");
// Its code equals code::kNotFound. Unlike the others, it has a cause wrapped with the stack
// captured at start-up.
const ResponseError ErrNotFound =
    WrapResponseWithField(New("资源不存在"), 400, {}, 100030002, std::nullopt, "资源不存在");
const ResponseError ErrMethodNotAllow = NewResponse(405, 405, std::nullopt, "方法不被允许");
const ResponseError ErrTooManyRequests = NewResponse(429, 429, std::nullopt, "请求过于频繁");
// Its status of 500 makes MakeNew capture a call stack during static initialisation.
const ResponseError ErrInternalServer = NewResponse(500, 500, std::nullopt, "服务器发生错误");

}  // namespace kit::errors

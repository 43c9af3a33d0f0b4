#pragma once

// ResponseError: the one error value that crosses layers. It carries what a reply needs (HTTP
// status, business code, message, offending field, template data of the localised message) and
// optionally its cause. Failures are thrown:
//
//   throw errors::New400Response(130030011, "驱动实例编号为空");
//   throw errors::Wrap400Err(std::current_exception(), 130010007);
//
// A ResponseError is a handle to an immutable record: copies share the record, so a shared value
// such as ErrNotFound keeps its identity however often it is copied, thrown and caught, and Is()
// compares records, never texts. To make a variant (another status, a cause, a message), build a
// new record from Fields().
//
// Message formats use Go verbs (%s %d %v %x %+v %%); foreign text (an error's text, input) is
// always an argument, never the format.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/errors/format.h"
#include "kit/errors/stack.h"

namespace kit::errors {

// The fields of a record, in the order the error value declares them.
struct ResponseFields {
  std::int64_t Code = 0;                // business code; 0 when none was set
  std::string Message;                  // for people; may be empty
  std::int64_t StatusCode = 0;          // HTTP status of the reply; 0 when none was set
  std::exception_ptr ERR;               // the cause, or null
  std::string Field;                    // input field the error is about; "" when none
  std::optional<nlohmann::json> Data;   // template data of the localised message
};

class ResponseError : public std::exception {
 public:
  ResponseError();  // an empty record: no code, message, status or cause
  explicit ResponseError(ResponseFields fields);

  std::int64_t Code() const noexcept { return rec_->f.Code; }
  const std::string& Message() const noexcept { return rec_->f.Message; }
  std::int64_t StatusCode() const noexcept { return rec_->f.StatusCode; }
  const std::exception_ptr& Cause() const noexcept { return rec_->f.ERR; }
  const std::string& Field() const noexcept { return rec_->f.Field; }
  const std::optional<nlohmann::json>& Data() const noexcept { return rec_->f.Data; }

  // The cause's text when there is a cause, else Message. Stacks are never part of it.
  const std::string& Error() const noexcept { return rec_->text; }
  const char* what() const noexcept override { return rec_->text.c_str(); }

  // A copy of the fields, for building a variant record.
  ResponseFields Fields() const { return rec_->f; }

  // True when both handles refer to the same record.
  bool SameRecord(const ResponseError& other) const noexcept { return rec_ == other.rec_; }

 private:
  struct Record {
    ResponseFields f;
    std::string text;
  };
  std::shared_ptr<const Record> rec_;
};

// A record decoded from a JSON error body: keys match the field names without regard to case
// ("code", "message", "field", "statusCode", "data"); numbers may be doubles.
ResponseError ResponseErrorFromJSON(const nlohmann::json& body);

namespace detail {

template <class... A>
std::string Message(std::string_view msg, const A&... args) {
  if (msg.empty()) return {};
  return Format(msg, args...);
}

// A JSON null counts as no data, so nullptr can be passed for "none".
inline std::optional<nlohmann::json> NormalizeData(std::optional<nlohmann::json> d) {
  if (d && d->is_null()) return std::nullopt;
  return d;
}

ResponseError MakeNew(std::int64_t status, std::string field, std::int64_t code,
                      std::optional<nlohmann::json> data, std::string message);
ResponseError MakeWrap(std::exception_ptr err, std::int64_t status, std::string field,
                       std::int64_t code, std::optional<nlohmann::json> data,
                       std::string message);

}  // namespace detail

using Data = std::optional<nlohmann::json>;

// Status, code, data and message from the arguments; no field; the cause is a plain error with
// the formatted message (with its call stack for statuses of 500 and above).
template <class... A>
ResponseError NewResponse(std::int64_t statusCode, std::int64_t code, Data data,
                          std::string_view msg, const A&... args) {
  return detail::MakeNew(statusCode, {}, code, detail::NormalizeData(std::move(data)),
                         detail::Message(msg, args...));
}

// As NewResponse, with Field set.
template <class... A>
ResponseError NewResponseWithField(std::int64_t statusCode, std::string field, std::int64_t code,
                                   Data data, std::string_view msg, const A&... args) {
  return detail::MakeNew(statusCode, std::move(field), code,
                         detail::NormalizeData(std::move(data)), detail::Message(msg, args...));
}

// Status, field, code, data and message from the arguments; the cause is err with the call stack
// at the point of wrapping; no cause when err is null.
template <class... A>
ResponseError WrapResponseWithField(std::exception_ptr err, std::int64_t statusCode,
                                    std::string field, std::int64_t code, Data data,
                                    std::string_view msg, const A&... args) {
  return detail::MakeWrap(std::move(err), statusCode, std::move(field), code,
                          detail::NormalizeData(std::move(data)), detail::Message(msg, args...));
}

template <class... A>
ResponseError Wrap400ResponseWithField(std::exception_ptr err, std::string field,
                                       std::int64_t code, Data data, std::string_view msg,
                                       const A&... args) {
  return WrapResponseWithField(std::move(err), 400, std::move(field), code, std::move(data), msg,
                               args...);
}

template <class... A>
ResponseError Wrap400ErrResponse(std::exception_ptr err, std::int64_t code, Data data,
                                 std::string_view msg, const A&... args) {
  return WrapResponseWithField(std::move(err), 400, {}, code, std::move(data), msg, args...);
}

template <class... A>
ResponseError Wrap400Response(std::exception_ptr err, std::int64_t code, std::string_view msg,
                              const A&... args) {
  return WrapResponseWithField(std::move(err), 400, {}, code, std::nullopt, msg, args...);
}

// Status 400, empty message: the record's text is the cause's.
inline ResponseError Wrap400Err(std::exception_ptr err, std::int64_t code) {
  return WrapResponseWithField(std::move(err), 400, {}, code, std::nullopt, {});
}

inline ResponseError Wrap400ErrWithField(std::exception_ptr err, std::string field,
                                         std::int64_t code) {
  return WrapResponseWithField(std::move(err), 400, std::move(field), code, std::nullopt, {});
}

template <class... A>
ResponseError New400ErrResponseWithField(std::string field, std::int64_t code, Data data,
                                         std::string_view msg, const A&... args) {
  return NewResponseWithField(400, std::move(field), code, std::move(data), msg, args...);
}

// Status 400 with an empty map as data.
template <class... A>
ResponseError New400ResponseWithField(std::string field, std::int64_t code, std::string_view msg,
                                      const A&... args) {
  return NewResponseWithField(400, std::move(field), code, nlohmann::json::object(), msg,
                              args...);
}

template <class... A>
ResponseError New400ErrResponse(std::int64_t code, Data data, std::string_view msg,
                                const A&... args) {
  return NewResponseWithField(400, {}, code, std::move(data), msg, args...);
}

// Status 400, no field, an empty map as data.
template <class... A>
ResponseError New400Response(std::int64_t code, std::string_view msg, const A&... args) {
  return NewResponseWithField(400, {}, code, nlohmann::json::object(), msg, args...);
}

// The ResponseError that err holds, or none when err is null or of another kind. Causes are not
// looked into.
std::optional<ResponseError> UnWrapResponse(const std::exception_ptr& err);
const ResponseError* UnWrapResponse(const std::exception& err) noexcept;

// True when err, or an error it wraps (followed through Wrapper::Unwrap), is target: the same
// exception object, or for records the same record. A ResponseError exposes no cause to this walk.
bool Is(const std::exception_ptr& err, const std::exception_ptr& target);
bool Is(const std::exception_ptr& err, const ResponseError& target);
bool Is(const std::exception& err, const ResponseError& target);
bool Is(const std::exception& err, const std::exception_ptr& target);

// The shared error values, built once at start-up and never changed. Do not copy them into
// other namespace-scope statics (their order of construction across files is unspecified).
extern const ResponseError ErrBadRequest;               // 400, 400, "请求发生错误"
extern const ResponseError ErrInvalidParent;            // 400, 400, "无效的父级节点"
extern const ResponseError ErrNotAllowDeleteWithChild;  // 400, 400, "含有子级，不能删除"
extern const ResponseError ErrNotAllowDelete;           // 400, 400, "资源不允许删除"
extern const ResponseError ErrInvalidUserName;          // 400, 400, "无效的用户名"
extern const ResponseError ErrInvalidPassword;          // 400, 400, "无效的密码"
extern const ResponseError ErrInvalidUser;              // 400, 400, "无效的用户"
extern const ResponseError ErrUserDisable;              // 400, 400, "用户被禁用，请联系管理员"
extern const ResponseError ErrNoPerm;                   // 401, 401, "无访问权限"
extern const ResponseError ErrInvalidToken;             // 401, 401, "令牌失效"
extern const ResponseError ErrNotToken;                 // 401, 401, "未找到令牌"
extern const ResponseError ErrNotFound;                 // 400, 100030002, "资源不存在"
extern const ResponseError ErrMethodNotAllow;           // 405, 405, "方法不被允许"
extern const ResponseError ErrTooManyRequests;          // 429, 429, "请求过于频繁"
extern const ResponseError ErrInternalServer;           // 500, 500, "服务器发生错误"

}  // namespace kit::errors

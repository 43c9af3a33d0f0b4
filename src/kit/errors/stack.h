#pragma once

// Plain errors, errors that keep the call stack where they were made, and the walk along a
// chain of causes.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace kit::errors {

// The frames of a call stack, captured cheaply; symbols are resolved only when printed.
class CallStack {
 public:
  // Captures the caller's stack, leaving out `skip` frames above the caller (frames of this
  // package at the top are left out when printed anyway).
  static std::shared_ptr<const CallStack> Capture(int skip = 0);
  // One frame a line: "function at file:line" where known, else the address.
  std::string ToString() const;
  // The printed first frame (the function that made the error), "" when none.
  std::string Top() const;
  ~CallStack();

 private:
  struct Impl;
  explicit CallStack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An error that wraps another. Is() follows Unwrap() along the chain.
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  virtual std::exception_ptr Unwrap() const noexcept = 0;
};

// An error that carries the call stack of the point where it was made.
class StackCarrier {
 public:
  virtual ~StackCarrier() = default;
  virtual const CallStack* Stack() const noexcept = 0;
};

// A plain error: a text and nothing else.
class PlainError : public std::exception {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A plain error with the call stack where it was made (see New()).
class StackError : public PlainError, public StackCarrier {
 public:
  StackError(std::string text, std::shared_ptr<const CallStack> stack)
      : PlainError(std::move(text)), stack_(std::move(stack)) {}
  const CallStack* Stack() const noexcept override { return stack_.get(); }

 private:
  std::shared_ptr<const CallStack> stack_;
};

// A cause together with the call stack at the point of wrapping; its text is the cause's.
class WithStack : public std::exception, public Wrapper, public StackCarrier {
 public:
  WithStack(std::exception_ptr cause, std::shared_ptr<const CallStack> stack);
  const char* what() const noexcept override { return text_.c_str(); }
  std::exception_ptr Unwrap() const noexcept override { return cause_; }
  const CallStack* Stack() const noexcept override { return stack_.get(); }

 private:
  std::exception_ptr cause_;
  std::shared_ptr<const CallStack> stack_;
  std::string text_;
};

// A plain error with text and the call stack at the point of creation.
std::exception_ptr New(std::string text);

// The text of any error: what() of a std::exception, "unknown error" for anything else, "" for
// null.
std::string Text(const std::exception_ptr& err);

// The exception object an exception_ptr holds, or null when it holds no std::exception. The
// pointer stays valid as long as err (or any copy) lives.
const std::exception* Peek(const std::exception_ptr& err) noexcept;

// The error's text followed by the call stacks found along its chain of causes (the
// innermost first), as the logger prints a server error; just the text when none has a stack.
std::string TextWithStack(const std::exception_ptr& err);

}  // namespace kit::errors

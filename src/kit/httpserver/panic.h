// Crash-type failures inside a request. A handler that finds a programming fault throws Panic
// (it keeps the call stack of the throw); the recovery middleware answers it with the internal
// server error and logs the stack. Other errors a handler throws are answered by the reply
// writer where they were thrown (see Engine::SetErrorHandler).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace kit::httpserver {

class Panic : public std::runtime_error {
 public:
  // Captures the call stack of the caller.
  explicit Panic(const std::string& what);
  // Program counters of the frames, the thrower's first.
  const std::vector<const void*>& Frames() const noexcept { return frames_; }

 private:
  std::vector<const void*> frames_;
};

// True for failures that are crashes rather than errors to answer: Panic, anything not derived
// from std::exception, std::logic_error and its kin (out_of_range, invalid_argument ...), and
// the language's own failures (bad_alloc, bad_cast, bad_any_cast, bad_optional_access,
// bad_variant_access, bad_function_call, bad_typeid).
bool IsPanic(const std::exception_ptr& err) noexcept;

// The call stack text of the recovery log: one frame a block, "%s:%d (0x%x)\n" with the source
// file and line ("???" and 0 where unknown) and, when the function's name is known,
// "\t%s: %s\n" with the name and the source line's text ("???" when the source cannot be read).
std::string FormatFrames(const std::vector<const void*>& frames);

// The frames of the caller's call stack, leaving out skip frames above the caller.
std::vector<const void*> CaptureFrames(int skip = 0);

// The stack text of a crash, for the recovery log (HTTP and gRPC alike): the thrower's frames
// when it kept them (Panic, or an error that carries its stack), else those of the caller.
std::string PanicStack(const std::exception_ptr& err);

}  // namespace kit::httpserver

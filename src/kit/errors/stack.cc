/*
 * Captures call stacks cheaply when an error is made and prints them later, dropping the error
 * package's own frames from the top. New builds a StackError that holds a fresh CallStack. Peek
 * rethrows an exception_ptr to reach the object inside it, and Text and TextWithStack build on
 * Peek. TextWithStack follows Wrapper and ResponseError links from the outer error inward,
 * collects the stack of each StackCarrier it meets, and prints those stacks innermost first after
 * the outer text.
 */
#include "kit/errors/stack.h"

#include <boost/stacktrace.hpp>
#include <sstream>
#include <vector>

#include "kit/errors/errors.h"

namespace kit::errors {

struct CallStack::Impl {
  boost::stacktrace::stacktrace frames;
};

CallStack::CallStack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallStack::~CallStack() = default;

// With skip 0, the one frame left out is Capture itself, so the stack starts at its caller. At
// most 64 frames are kept.
std::shared_ptr<const CallStack> CallStack::Capture(int skip) {
  // Leave out Capture itself; max depth keeps deep recursion from costing much.
  auto impl = std::make_unique<Impl>(
      Impl{boost::stacktrace::stacktrace(static_cast<std::size_t>(skip) + 1, 64)});
  return std::shared_ptr<const CallStack>(new CallStack(std::move(impl)));
}

namespace {
// Falls back to the frame's address when no symbol name is found. The source position is added
// only when the file is known.
std::string FrameText(const boost::stacktrace::frame& f) {
  std::string name = f.name();
  if (name.empty()) {
    std::ostringstream os;
    os << f.address();
    name = os.str();
  }
  std::string file = f.source_file();
  if (!file.empty()) name += " at " + file + ":" + std::to_string(f.source_line());
  return name;
}
}  // namespace

namespace {
// The function's qualified name: the text before its parameter list, without a return type.
std::string_view QualifiedName(std::string_view frame) {
  // Example: "std::string kit::errors::New(std::string)" is cut to "std::string kit::errors::New",
  // then after its last space to "kit::errors::New".
  frame = frame.substr(0, frame.find('('));
  auto space = frame.rfind(' ');
  return space == std::string_view::npos ? frame : frame.substr(space + 1);
}

bool IsOwnFrame(std::string_view frame) {
  auto name = QualifiedName(frame);
  // rfind(x, 0) == 0 tests for a prefix. std::make_exception_ptr counts as an own frame because
  // New calls it.
  return name.rfind("kit::errors::", 0) == 0 || name.rfind("std::make_exception_ptr", 0) == 0;
}

// The frames of the error package itself (constructors, capture) are left out at the top, so
// that a stack begins with the function that made the error, however much got inlined.
std::vector<std::string> Frames(const boost::stacktrace::stacktrace& st) {
  std::vector<std::string> out;
  bool top = true;
  for (const auto& f : st) {
    std::string text = FrameText(f);
    // Only leading own frames are dropped. After the first foreign frame every frame is kept, even
    // one of this package.
    if (top && IsOwnFrame(text)) continue;
    top = false;
    out.push_back(std::move(text));
  }
  return out;
}
}  // namespace

std::string CallStack::ToString() const {
  std::string out;
  for (auto& f : Frames(impl_->frames)) {
    out += f;
    out += '\n';
  }
  return out;
}

std::string CallStack::Top() const {
  auto frames = Frames(impl_->frames);
  return frames.empty() ? std::string() : frames.front();
}

namespace {
std::string TextOf(const std::exception_ptr& cause) { return Text(cause); }
}  // namespace

WithStack::WithStack(std::exception_ptr cause, std::shared_ptr<const CallStack> stack)
    : cause_(std::move(cause)), stack_(std::move(stack)), text_(TextOf(cause_)) {}

std::exception_ptr New(std::string text) {
  return std::make_exception_ptr(StackError(std::move(text), CallStack::Capture()));
}

const std::exception* Peek(const std::exception_ptr& err) noexcept {
  if (!err) return nullptr;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

std::string Text(const std::exception_ptr& err) {
  if (!err) return {};
  const std::exception* e = Peek(err);
  return e ? std::string(e->what()) : std::string("unknown error");
}

std::string TextWithStack(const std::exception_ptr& err) {
  std::string out = Text(err);
  std::vector<const CallStack*> stacks;
  std::exception_ptr cur = err;
  // The walk stops after 32 links. Stacks are gathered from the outermost error inward.
  for (int depth = 0; cur && depth < 32; ++depth) {
    const std::exception* e = Peek(cur);
    if (e == nullptr) break;
    if (const auto* sc = dynamic_cast<const StackCarrier*>(e); sc && sc->Stack()) {
      stacks.push_back(sc->Stack());
    }
    if (const auto* w = dynamic_cast<const Wrapper*>(e)) {
      cur = w->Unwrap();
    } else if (const auto* r = dynamic_cast<const ResponseError*>(e)) {
      cur = r->Cause();  // the stack of a record is its cause's
    } else {
      cur = nullptr;
    }
  }
  // The reverse order prints the innermost stack first. The trailing newlines that each ToString
  // leaves are stripped afterwards.
  for (auto it = stacks.rbegin(); it != stacks.rend(); ++it) {
    out += '\n';
    out += (*it)->ToString();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kit::errors

/*
 * Captures, classifies and prints the call stacks of crash-type failures. A Panic stores raw
 * program counters when it is built. IsPanic rethrows an exception against a fixed list of types
 * to tell a crash from an answerable error. PanicStack picks the thrower's kept frames or the
 * current ones, and FormatFrames names them with Boost.Stacktrace, reading each frame's source
 * line through a cache that lasts one call.
 */
#include "kit/httpserver/panic.h"

#include <any>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <typeinfo>
#include <variant>

#include <boost/stacktrace.hpp>

#include "kit/errors/stack.h"

namespace kit::httpserver {

std::vector<const void*> CaptureFrames(int skip) {
  // skip + 1 also leaves out this function's own frame. At most 64 frames are kept, so a deeper
  // stack loses its outermost frames.
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip) + 1, 64);
  std::vector<const void*> out;
  out.reserve(st.size());
  for (const auto& f : st) out.push_back(f.address());
  return out;
}

// A skip of 1 leaves out this constructor, so the first frame is the code that threw.
Panic::Panic(const std::string& what) : std::runtime_error(what), frames_(CaptureFrames(1)) {}

// The order of the handlers matters: Panic derives from std::runtime_error, so it must be caught
// before the std::exception handler that answers false. The std::bad_cast handler also catches
// std::bad_any_cast, which derives from it. A null err is not a crash.
bool IsPanic(const std::exception_ptr& err) noexcept {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const Panic&) {
    return true;
  } catch (const std::logic_error&) {
    return true;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::bad_cast&) {  // bad_any_cast too
    return true;
  } catch (const std::bad_typeid&) {
    return true;
  } catch (const std::bad_optional_access&) {
    return true;
  } catch (const std::bad_variant_access&) {
    return true;
  } catch (const std::bad_function_call&) {
    return true;
  } catch (const std::exception&) {
    return false;
  } catch (...) {
    return true;
  }
}

namespace {

// Source lines of one file, read once per formatting.
class SourceCache {
 public:
  std::optional<std::string> Line(const std::string& file, std::size_t line) {
    auto it = files_.find(file);
    if (it == files_.end()) {
      std::optional<std::vector<std::string>> lines;
      std::ifstream in(file);
      if (in) {
        lines.emplace();
        std::string l;
        while (std::getline(in, l)) lines->push_back(l);
      }
      it = files_.emplace(file, std::move(lines)).first;
    }
    if (!it->second || line == 0 || line > it->second->size()) return std::nullopt;
    std::string_view text = (*it->second)[line - 1];
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    return std::string(text);
  }

 private:
  std::map<std::string, std::optional<std::vector<std::string>>> files_;
};

}  // namespace

std::string FormatFrames(const std::vector<const void*>& frames) {
  std::string out;
  SourceCache cache;
  for (const void* pc : frames) {
    boost::stacktrace::frame f(pc);
    std::string file = f.source_file();
    std::size_t line = f.source_line();
    char buf[64];
    std::snprintf(buf, sizeof buf, ":%zu (0x%zx)\n", line, reinterpret_cast<std::size_t>(pc));
    out += file.empty() ? "???" : file;
    out += buf;
    std::string name = f.name();
    if (name.empty() && file.empty()) continue;
    std::optional<std::string> src;
    if (!file.empty()) src = cache.Line(file, line);
    out += "\t";
    out += name.empty() ? "???" : name;
    out += ": ";
    out += src ? *src : "???";
    out += "\n";
  }
  return out;
}

std::string PanicStack(const std::exception_ptr& err) {
  // err must hold an exception, since std::rethrow_exception needs a non-null pointer.
  try {
    std::rethrow_exception(err);
  } catch (const Panic& p) {
    return FormatFrames(p.Frames());
  } catch (const errors::StackCarrier& s) {
    // A carrier with a null stack falls through to the caller's stack, as any other exception
    // does. Skip 1 leaves PanicStack itself out.
    if (s.Stack() != nullptr) return s.Stack()->ToString();
  } catch (...) {
  }
  return FormatFrames(CaptureFrames(1));
}

}  // namespace kit::httpserver

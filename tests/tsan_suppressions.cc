// Linked into every test program of a ThreadSanitizer build.
//
// libstdc++ counts the references of an exception_ptr with atomics inside the library, which is
// not instrumented, so ThreadSanitizer never sees the order they give: freeing an exception shared
// by several threads (a stream's end error, a context's error) after its last reference is gone
// looks like a race with an earlier reader of its text. Only reports whose stack passes through
// that release are dropped.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}

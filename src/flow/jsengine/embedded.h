#pragma once

// The library pack embedded in the binary at build time (js/CMakeLists.txt): the files
// "packages/<name>.js", each a self-contained script that defines one global.

#include <span>
#include <string_view>

namespace jsengine {

struct EmbeddedFile {
  std::string_view path;  // "packages/lodash.js"
  std::string_view data;  // the file's bytes (followed by a NUL outside the view)
};

// Every embedded library file, in the order in which engines run them.
std::span<const EmbeddedFile> EmbeddedPackages();

}  // namespace jsengine

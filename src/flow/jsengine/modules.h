#pragma once

// Internal: where `require` may load files from. Only files inside the configured module folder
// are found; an id that leads outside it (by "..", an absolute path or a symbolic link) is
// refused.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace jsengine::detail {

struct ModuleFile {
  std::string path;  // canonical path of the file
  std::string dir;   // its folder, the base of the module's own relative requires
  std::string source;
  bool json = false;
};

// A refused or missing module; the text is what the script's exception says.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Finds id as Node does for files (exact, .js, .json, package.json "main", index.js,
// index.json), relative ids against from_dir (the module folder when empty), bare ids in the
// folder and its node_modules. Throws ModuleError.
ModuleFile ResolveModule(const std::filesystem::path& root, std::string_view from_dir, std::string_view id);

}  // namespace jsengine::detail

/*
 * Resolves a require id to a file under a module folder and reads it. ResolveModule canonicalises
 * the folder, builds one or two candidate paths from the id, and hands each to a Resolver. The
 * Resolver tries the path as a file, then as a directory (package.json main, then the index
 * files), and checks every candidate and every canonical hit against the folder with Inside. The
 * first hit is read, with a size cap, into a ModuleFile; refusals and misses throw ModuleError
 * with the id in its text.
 */
#include "flow/jsengine/modules.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace jsengine::detail {
namespace fs = std::filesystem;
namespace {

// A module file larger than this is refused rather than read into every engine.
constexpr std::uintmax_t kMaxModuleBytes = 16u << 20;

// Compares whole path components, so root /srv/mods holds /srv/mods/a.js but not /srv/mods2/a.js,
// which a plain string prefix test would accept. The test is purely lexical: callers pass
// canonical or lexically normalised paths.
bool Inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator of root
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

class Resolver {
 public:
  Resolver(fs::path root, std::string_view id) : root_(std::move(root)), id_(id) {}

  [[noreturn]] void Refuse() const {
    throw ModuleError("module '" + id_ + "' is outside the allowed module folder");
  }
  [[noreturn]] void NotFound() const { throw ModuleError("Cannot find module '" + id_ + "'"); }

  // The canonical file behind candidate when it is a regular file; refused when that file is
  // outside the folder (a symbolic link out of it).
  std::optional<fs::path> File(const fs::path& candidate) const {
    std::error_code ec;
    // Links are resolved before the Inside test, so a link that leaves the folder is refused
    // rather than missed; a path that does not exist sets ec and is a miss.
    fs::path canon = fs::canonical(candidate, ec);
    if (ec || !fs::is_regular_file(canon, ec)) return std::nullopt;
    if (!Inside(root_, canon)) Refuse();
    return canon;
  }

  std::optional<fs::path> AsFile(const fs::path& p) const {
    // The empty extension comes first: for lib/a this tries lib/a, then lib/a.js, then lib/a.json.
    for (const char* ext : {"", ".js", ".json"}) {
      if (auto f = File(fs::path(p.string() + ext))) return f;
    }
    return std::nullopt;
  }

  std::optional<fs::path> AsDir(const fs::path& p) const {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return std::nullopt;
    if (auto manifest = File(p / "package.json")) {
      try {
        auto doc = nlohmann::json::parse(Read(*manifest));
        if (doc.is_object() && doc.contains("main") && doc["main"].is_string()) {
          // Checked before any lookup, so a main of ../x is refused even when no such file exists.
          fs::path main = (p / doc["main"].get<std::string>()).lexically_normal();
          if (!Inside(root_, main)) Refuse();
          if (auto f = AsFile(main)) return f;
          if (auto f = AsIndex(main)) return f;
        }
      } catch (const nlohmann::json::exception&) {
        // An unreadable manifest is skipped, as Node does.
      }
    }
    return AsIndex(p);
  }

  std::optional<fs::path> AsIndex(const fs::path& p) const {
    for (const char* name : {"index.js", "index.json"}) {
      if (auto f = File(p / name)) return f;
    }
    return std::nullopt;
  }

  std::optional<fs::path> Find(const fs::path& p) const {
    if (!Inside(root_, p)) Refuse();
    if (auto f = AsFile(p)) return f;
    return AsDir(p);
  }

  std::string Read(const fs::path& p) const {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) NotFound();
    if (size > kMaxModuleBytes) throw ModuleError("module '" + id_ + "' is too large");
    std::ifstream in(p, std::ios::binary);
    if (!in) NotFound();
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path root_;
  std::string id_;
};

}  // namespace

ModuleFile ResolveModule(const fs::path& root_setting, std::string_view from_dir, std::string_view id) {
  Resolver none(fs::path(), id);
  if (root_setting.empty()) none.NotFound();
  std::error_code ec;
  fs::path root = fs::canonical(root_setting, ec);
  if (ec) none.NotFound();
  Resolver r(root, id);

  fs::path rel{std::string(id)};
  fs::path base = from_dir.empty() ? root : fs::path(std::string(from_dir));
  std::vector<fs::path> candidates;
  if (rel.is_absolute()) {
    candidates.push_back(rel.lexically_normal());
  } else if (id.starts_with("./") || id.starts_with("../") || id == "." || id == "..") {
    // For from_dir /m/lib and id ../x the candidate is /m/x; Find refuses it when /m is not under
    // root.
    candidates.push_back((base / rel).lexically_normal());
  } else {
    // A bare id tries the folder first, then its node_modules: id lodash gives root/lodash, then
    // root/node_modules/lodash.
    candidates.push_back((root / rel).lexically_normal());
    candidates.push_back((root / "node_modules" / rel).lexically_normal());
  }
  for (const auto& c : candidates) {
    if (auto f = r.Find(c)) {
      ModuleFile m;
      m.path = f->string();
      m.dir = f->parent_path().string();
      m.source = r.Read(*f);
      m.json = f->extension() == ".json";
      return m;
    }
  }
  r.NotFound();
}

}  // namespace jsengine::detail

// The memory the process may use: the host's, or its container's limit.

#include "flow/jsengine/memory.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace jsengine::detail {
namespace {

// The first line of a limit file as a number; none for "max", an unreadable or a missing file.
std::optional<std::uint64_t> ReadLimit(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = line.data() + line.size();
  auto [ptr, ec] = std::from_chars(line.data(), end, value);
  if (ec != std::errc() || ptr == line.data() || (ptr != end && *ptr != ' ')) return std::nullopt;
  return value;
}

// The lowest limit in the file name of folder (the group's own hierarchy under mount) and of the
// folders above it up to the mount.
std::optional<std::uint64_t> LowestOnPath(const std::filesystem::path& mount, std::string_view group,
                                          const char* name) {
  std::optional<std::uint64_t> lowest;
  std::filesystem::path folder = mount;
  auto take = [&](const std::filesystem::path& f) {
    if (auto v = ReadLimit(f / name); v && (!lowest || *v < lowest)) lowest = v;
  };
  take(folder);
  std::size_t at = 0;
  while (at < group.size()) {
    std::size_t next = group.find('/', at);
    if (next == std::string_view::npos) next = group.size();
    if (next > at) {
      folder /= std::string(group.substr(at, next - at));
      take(folder);
    }
    at = next + 1;
  }
  return lowest;
}

}  // namespace

std::optional<std::uint64_t> CgroupMemoryLimit(const std::filesystem::path& root) {
  // Lines "id:controllers:path": v1 names the memory controller; v2 has one line "0::path".
  std::ifstream in(root / "proc/self/cgroup");
  std::string line, v1_group, v2_group;
  bool v1 = false, v2 = false;
  while (std::getline(in, line)) {
    std::size_t a = line.find(':');
    std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string_view controllers(line.data() + a + 1, b - a - 1);
    std::string group = line.substr(b + 1);
    if (controllers.empty() && line.compare(0, a, "0") == 0) {
      v2 = true;
      v2_group = group;
      continue;
    }
    for (std::size_t at = 0; at <= controllers.size();) {
      std::size_t next = std::min(controllers.find(',', at), controllers.size());
      if (controllers.substr(at, next - at) == "memory") {
        v1 = true;
        v1_group = group;
      }
      at = next + 1;
    }
  }
  const std::filesystem::path mount = root / "sys/fs/cgroup";
  // A hybrid system keeps the memory controller in v1.
  if (v1) return LowestOnPath(mount / "memory", v1_group, "memory.limit_in_bytes");
  if (v2) return LowestOnPath(mount, v2_group, "memory.max");
  return std::nullopt;
}

std::uint64_t UsableMemory(const std::filesystem::path& root) {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t host = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
  std::optional<std::uint64_t> limit = CgroupMemoryLimit(root);
  if (host == 0) return limit.value_or(0);
  return limit ? std::min(host, *limit) : host;
}

}  // namespace jsengine::detail

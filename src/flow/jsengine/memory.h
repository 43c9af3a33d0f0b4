#pragma once

// Internal: the memory the process may use, for the default bound of the scripts' memory.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace jsengine::detail {

// The memory limit of the process's control group, read under root ("/" on a running system):
// cgroup v2's memory.max or v1's memory.limit_in_bytes, the lowest of its group and the groups
// above it that are visible; none where no limit is set or none can be read.
std::optional<std::uint64_t> CgroupMemoryLimit(const std::filesystem::path& root);

// The host's memory, or the control group's limit under root where that is lower.
std::uint64_t UsableMemory(const std::filesystem::path& root = "/");

}  // namespace jsengine::detail

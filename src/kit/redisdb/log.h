// Internal: the client's only log line.
#pragma once

#include <string>

namespace kit::redisdb::detail {

// "redis close error: %s" at error level.
void LogCloseError(const std::string& text);

}  // namespace kit::redisdb::detail

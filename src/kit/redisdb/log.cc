/*
 * Sends the client's close-failure text to the shared logger at error level.
 */
#include "kit/redisdb/log.h"

#include "kit/logger/logger.h"

namespace kit::redisdb::detail {

void LogCloseError(const std::string& text) { logger::Errorf("redis close error: %s", text); }

}  // namespace kit::redisdb::detail

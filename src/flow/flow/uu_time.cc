/*
 * Builds run stamps from a per-process random seed: one random byte for the process and a randomly
 * started atomic counter, both placed below the clock's millisecond.
 */
#include "flow/flow/uu_time.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "kit/logger/logger.h"

namespace flowx::uu_time {
namespace {

struct Seed {
  uint8_t processUnique = 0;
  std::atomic<uint32_t> objectIDCounter{0};

  Seed() {
    unsigned char b[5];
    // If the random bytes cannot be read, the process aborts after a fatal log line.
    if (RAND_bytes(b, sizeof b) != 1) {
      char cause[256];
      ERR_error_string_n(ERR_get_error(), cause, sizeof cause);
      kit::logger::Print(kit::logger::Stream::kStderr,
                         std::string("cannot read the cryptographic random source: ") + cause,
                         kit::logger::Level::kFatal);
      kit::logger::Flush();
      std::abort();
    }
    processUnique = b[0];
    objectIDCounter = uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
  }
};

// Set at process start, before any stamp is taken.
Seed seed;

}  // namespace

int64_t GetFromTimestamp(const kit::timex::Time& t) {
  const uint32_t n = seed.objectIDCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  // Example: millisecond 1000, byte 200 (200 % 99 = 2) and n 12345 (% 9999 = 2346) give
  // 1000022346. The low part tops out at 989998, so it never reaches the next millisecond.
  return t.UnixMilli() * 1000000 + int64_t(seed.processUnique % 99) * 10000 + int64_t(n % 9999);
}

int64_t GetTime() { return GetFromTimestamp(kit::timex::Time::Now()); }

}  // namespace flowx::uu_time

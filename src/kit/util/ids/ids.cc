/*
 * Makes 12-byte object ids and UUID texts. Each object id is built from the current second, five
 * random bytes and a counter, where the random bytes and the counter's start are drawn once per
 * process into the ProcessSeed that Seed() creates on first use. FromHex runs IsValidHex before
 * HexDecode, and Hex and Timestamp read the stored bytes back. NewUUIDv4 draws from a per-thread
 * pool that getrandom refills, while NewUUIDv1 uses libuuid's time-based generator.
 */
#include "kit/util/ids/ids.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>

namespace kit::ids {
namespace {

struct ProcessSeed {
  // Copied into bytes 4 to 8 of every id this process makes.
  std::array<uint8_t, 5> unique{};
  // Only the low 24 bits of each value reach an id, so n = 0x12345678 stores 34 56 78.
  std::atomic<uint32_t> counter{0};
  ProcessSeed() {
    std::random_device rd;
    // Each byte keeps the low 8 bits of its own random_device draw.
    for (auto& b : unique) b = static_cast<uint8_t>(rd());
    counter = rd();
  }
};

// A function-local static, so the seed is built once, even when several threads make their first
// id at the same time.
ProcessSeed& Seed() {
  static ProcessSeed seed;
  return seed;
}

}  // namespace

ObjectID ObjectID::New() {
  ProcessSeed& seed = Seed();
  auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // fetch_add returns the old value, so the first id uses the random start plus one. Atomicity
  // alone gives each caller a different value, and no other memory is ordered by it, so relaxed
  // order is enough.
  uint32_t n = seed.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  std::array<uint8_t, 12> b{};
  // Big-endian, so ids compare and sort by their second first: secs 0x65A1B2C3 gives bytes 65 A1
  // B2 C3.
  b[0] = static_cast<uint8_t>(secs >> 24);
  b[1] = static_cast<uint8_t>(secs >> 16);
  b[2] = static_cast<uint8_t>(secs >> 8);
  b[3] = static_cast<uint8_t>(secs);
  for (int i = 0; i < 5; ++i) b[4 + i] = seed.unique[i];
  b[9] = static_cast<uint8_t>(n >> 16);
  b[10] = static_cast<uint8_t>(n >> 8);
  b[11] = static_cast<uint8_t>(n);
  return ObjectID(b);
}

bool ObjectID::IsValidHex(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

ObjectID ObjectID::FromHex(std::string_view text) {
  if (!IsValidHex(text)) throw std::invalid_argument("the provided hex string is not a valid ObjectID");
  // The text has already passed IsValidHex, so this gives exactly 12 bytes.
  std::string raw = HexDecode(text);
  std::array<uint8_t, 12> b{};
  for (int i = 0; i < 12; ++i) b[i] = static_cast<uint8_t>(raw[i]);
  return ObjectID(b);
}

std::string ObjectID::Hex() const {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

// Reverses the big-endian packing of New; the value is a uint32_t, so it is never negative.
std::time_t ObjectID::Timestamp() const {
  return static_cast<std::time_t>((uint32_t(bytes_[0]) << 24) | (uint32_t(bytes_[1]) << 16) |
                                  (uint32_t(bytes_[2]) << 8) | uint32_t(bytes_[3]));
}

bool ObjectID::IsZero() const {
  for (uint8_t b : bytes_)
    if (b != 0) return false;
  return true;
}

std::string NewObjectID() { return ObjectID::New().Hex(); }

namespace {

// Random bytes of the kernel's source, drawn a few hundred at a time per thread: every request
// sent to a driver takes a fresh id, and one system call per id was most of a request's cost.
void RandomBytes(uint8_t* out, size_t n) {
  // Bytes are served from index pool.size() - left onward; after one 16-byte UUID, left is 496 and
  // the next read starts at 16.
  thread_local std::array<uint8_t, 512> pool;
  thread_local size_t left = 0;
  while (n > 0) {
    if (left == 0) {
      size_t got = 0;
      while (got < pool.size()) {
        // getrandom can return fewer bytes than asked for, or fail with EINTR, so it is called
        // until the whole pool is full.
        ssize_t r = getrandom(pool.data() + got, pool.size() - got, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(r);
      }
      left = pool.size();
    }
    size_t take = std::min(n, left);
    std::memcpy(out, pool.data() + (pool.size() - left), take);
    left -= take;
    out += take;
    n -= take;
  }
}

}  // namespace

std::string NewUUIDv4() {
  uint8_t u[16];
  RandomBytes(u, sizeof u);
  // Sets the high nibble of byte 6 to 4.
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);  // version 4
  // Sets the top two bits of byte 8 to 10.
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[u[i] >> 4];
    text += kDigits[u[i] & 0x0f];
  }
  return text;
}

std::string NewUUIDv1() {
  uuid_t u;
  uuid_generate_time(u);
  // 36 characters plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

}  // namespace kit::ids

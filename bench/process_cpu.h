// The CPU time (user + system) this process has used so far, in seconds; the benchmarks take the
// difference around what they measure.
#pragma once

#include <sys/resource.h>

namespace bench {

inline double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

}  // namespace bench

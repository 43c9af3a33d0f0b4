/*
 * Serves profiling data for the pprof tool: the process command line, a CPU profile taken with
 * gperftools, and addresses named through dladdr. RegisterPprof mounts the handlers on one route
 * group, so they run behind that group's middleware chain. Profile holds its request for the whole
 * sampling period.
 */
#include "kit/httpserver/pprof.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/core/demangle.hpp>
#include <gperftools/profiler.h>

#include "kit/contextx/wait.h"

namespace kit::httpserver {

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Index(Context& c) {
  std::string base = c.Path();
  // The trailing '/' keeps the links below the group: "/driver/pprof" + "profile" would otherwise
  // become "/driver/pprofprofile".
  if (base.empty() || base.back() != '/') base += '/';
  std::string html =
      "<html><head><title>profiles</title></head><body>\n"
      "<p>profiles:</p>\n<table>\n"
      "<tr><td><a href=\"" + base + "cmdline\">cmdline</a></td>"
      "<td>the command line of this process</td></tr>\n"
      "<tr><td><a href=\"" + base + "profile\">profile</a></td>"
      "<td>CPU profile in pprof format; ?seconds=N sets the duration (default 30)</td></tr>\n"
      "<tr><td><a href=\"" + base + "symbol\">symbol</a></td>"
      "<td>program counters to function names (POST addresses)</td></tr>\n"
      "</table>\n</body></html>\n";
  c.Data(200, "text/html; charset=utf-8", std::move(html));
}

void Cmdline(Context& c) {
  c.Header("X-Content-Type-Options", "nosniff");
  std::string args = ReadFile("/proc/self/cmdline");
  // /proc/self/cmdline ends every argument with NUL. Only the last NUL is dropped, so "a\0b\0" is
  // sent as "a\0b".
  if (!args.empty() && args.back() == '\0') args.pop_back();
  c.Data(200, "text/plain; charset=utf-8", std::move(args));
}

void Profile(Context& c) {
  c.Header("X-Content-Type-Options", "nosniff");
  long seconds = 30;
  if (auto s = c.GetQuery("seconds")) {
    char* end = nullptr;
    seconds = std::strtol(s->c_str(), &end, 10);
    // Anything that is not a whole positive decimal, such as "", "5x", "0" or "-3", falls back to
    // 30 seconds.
    if (s->empty() || *end != '\0' || seconds <= 0) seconds = 30;
  }
  auto duration = std::chrono::seconds(seconds);
  // A profile that would outlast the request's deadline is refused at once rather than cut short.
  if (auto left = c.Ctx().Remaining(); left && *left < duration) {
    c.Header("X-Go-Pprof", "1");
    c.String(400, "profile duration exceeds server's WriteTimeout");
    return;
  }
  std::filesystem::path file = std::filesystem::temp_directory_path() /
                               ("driver-cpu-" + std::to_string(::getpid()) + ".prof");
  // ProfilerStart returns 0 when profiling cannot start, including while another profile is
  // running, so only one request profiles at a time.
  if (ProfilerStart(file.c_str()) == 0) {
    c.Header("X-Go-Pprof", "1");
    c.String(500, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  // The request's deadline or the server's stop ends the profile early.
  contextx::SleepFor(c.Ctx(), duration);
  ProfilerStop();
  std::string data = ReadFile(file.string());
  std::error_code ec;
  std::filesystem::remove(file, ec);
  c.Header("Content-Disposition", "attachment; filename=\"profile\"");
  c.Data(200, "application/octet-stream", std::move(data));
}

void Symbol(Context& c) {
  c.Header("X-Content-Type-Options", "nosniff");
  std::string out = "num_symbols: 1\n";
  std::string list = c.Method() == "POST" ? c.Body() : std::string(c.RawQuery());
  // A GET only reports that symbol look-up is available; the address list is read only for a POST,
  // from its body.
  if (c.Method() == "GET") {
    c.Data(200, "text/plain; charset=utf-8", std::move(out));
    return;
  }
  out.clear();
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t plus = list.find('+', pos);
    std::string word = list.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
    pos = plus == std::string::npos ? list.size() : plus + 1;
    char* end = nullptr;
    // Base 0 accepts "0x" hex, leading-0 octal and decimal. A word with trailing junk, or an empty
    // one from "++", is skipped. An address that dladdr cannot name gives no line, so the answer
    // may list fewer addresses than were asked for.
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0') continue;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(pc)), &info) != 0 &&
        info.dli_sname != nullptr) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%#llx ", pc);
      out += buf;
      out += boost::core::demangle(info.dli_sname);
      out += "\n";
    }
  }
  c.Data(200, "text/plain; charset=utf-8", std::move(out));
}

void Unknown(Context& c) {
  c.Header("X-Content-Type-Options", "nosniff");
  c.Header("X-Go-Pprof", "1");
  c.String(404, "Unknown profile");
}

}  // namespace

void RegisterPprof(RouterGroup group) {
  group.GET("/", Index);
  group.GET("/cmdline", Cmdline);
  group.GET("/profile", Profile);
  group.GET("/symbol", Symbol);
  group.POST("/symbol", Symbol);
  // The ":name" parameter catches any other single segment; the static routes above win over it
  // during lookup.
  group.GET("/:name", Unknown);
}

}  // namespace kit::httpserver

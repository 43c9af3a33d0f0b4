/*
 * Copies argv whole, program name included, and adds a second dash only to listed single-dash long
 * flags.
 */
#include "cmd/driver/args.h"

#include <algorithm>

namespace drvsvc::cmd {

std::vector<std::string> GoStyleArgs(int argc, const char* const* argv, const std::vector<std::string>& longNames) {
  std::vector<std::string> out(argv, argv + argc);
  for (std::size_t i = 1; i < out.size(); ++i) {
    std::string& a = out[i];
    if (a == "--") break;
    // A two-character argument such as "-v" is never rewritten, so one-letter names in longNames
    // never match.
    if (a.size() < 3 || a[0] != '-' || a[1] == '-') continue;
    // For "-conf=x" the '=' is at 5, giving length 4 and the name "conf"; without '=' the name is
    // everything after the dash.
    const std::string name = a.substr(1, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 1);
    if (std::find(longNames.begin(), longNames.end(), name) != longNames.end()) a.insert(a.begin(), '-');
  }
  return out;
}

}  // namespace drvsvc::cmd

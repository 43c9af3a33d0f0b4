// The command line as the platform's services accept it: a long flag may be written with one
// dash ("-conf x", "-conf=x") as well as with two. CLI11 would read "-conf" as "-c onf", so such
// arguments get their second dash before parsing.
#pragma once

#include <string>
#include <vector>

namespace drvsvc::cmd {

// argv with every single-dash argument whose name (up to "=") is one of longNames written with
// two dashes; arguments after a lone "--" are left alone.
std::vector<std::string> GoStyleArgs(int argc, const char* const* argv, const std::vector<std::string>& longNames);

}  // namespace drvsvc::cmd

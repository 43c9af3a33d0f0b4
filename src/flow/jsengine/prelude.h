#pragma once

#include <string_view>

namespace jsengine::detail {

// The source of the program every engine runs before the library pack (see prelude.cc).
std::string_view PreludeSource();

}  // namespace jsengine::detail

#pragma once

#include <string_view>

namespace kestrune::app {

// The log target of the start-up module.
inline constexpr std::string_view kStartupTarget = "kestrune_app";

}  // namespace kestrune::app

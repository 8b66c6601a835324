#pragma once
// The log target of the application's child processes.

#include <string_view>

namespace kestrune::app::process {

inline constexpr std::string_view kProcessTarget = "kestrune_app::process";

}  // namespace kestrune::app::process

#pragma once

#include <string_view>

namespace kestrune::app::forward {

// Every forward log line, viewer and host side, under one target.
inline constexpr std::string_view kLogTarget = "kestrune_app::forward";

}  // namespace kestrune::app::forward

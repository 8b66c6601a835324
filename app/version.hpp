#pragma once
// The application's version, as start-up logs it and the page reads it.

#include <string_view>

namespace kestrune::app {

inline constexpr std::string_view kAppVersion = "0.1.72";

}  // namespace kestrune::app

#pragma once
// The served-mode switch of the command line: "--serve-ui 127.0.0.1:PORT".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrune::app::served {

inline constexpr std::string_view kServeUiOption = "--serve-ui";
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
// The exit code of a start refused for its switch.
inline constexpr int kBadSwitchExitCode = 2;

// Nothing when the switch is absent; else the port (0: any free one) or the
// error text for an address other than 127.0.0.1:PORT.
std::optional<Result<std::uint16_t, std::string>> parse_serve_ui(std::span<const std::string> args);

}  // namespace kestrune::app::served

#pragma once
// The scripts that tell a window's page its role before the page's own
// scripts run. Every text that comes from outside is written as a JSON
// string, so that a name with a quote or a line break stays inside its value.

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrune-core/json/value.hpp"

namespace kestrune::app::shell {

inline constexpr std::string_view kAnnotOverlayScript = "window.__ANNOT_OVERLAY__=true;";

// window.__APPROVE__={id:7,peer:"...",pw:"ok"}; with the white space of the
// peer removed (a nine-digit id as it stands).
std::string approve_script(std::uint64_t id, std::string_view peer, std::string_view pw);
// window.__FILES__={"id":7,"peer":"..."};
std::string files_script(std::uint64_t id, std::string_view peer);
// window.__TERMINAL__={"id":7,"peer":"...","standalone":false};
std::string terminal_script(std::uint64_t id, std::string_view peer, bool standalone);
// window.__AGENT_BADGE__=<state>;
std::string agent_badge_script(const core::json::Value& state);

}  // namespace kestrune::app::shell

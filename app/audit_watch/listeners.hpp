#pragma once
// The audit trail's native ears: the UI events the application already sends
// its pages, handed to the audit watch's handlers on the audit port, and the
// one entry a command writes itself (a file sent to a peer).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"

namespace kestrune::app::audit_watch {

inline constexpr std::string_view kFileSentKind = "file_sent";
// In the order they are registered.
inline constexpr std::array<std::string_view, 7> kAuditEvents = {
    "session", "fs-access", "file-recv", "peer-name", "play-privacy", "terminal-access", "play-ended"};

// Registers the listeners once, at setup; they live as long as the application.
void listen_audit_events(const shell::AppHandle& app);

// A file went to the peer of session `sid`; `size` in bytes when known.
void audit_file_sent(const shell::AppHandle& app, std::uint64_t sid, const std::string& name,
                     std::optional<std::uint64_t> size);

}  // namespace kestrune::app::audit_watch

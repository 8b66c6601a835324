#pragma once
// The application's side of opening a pipe: wait for it to be served, then
// make sure the root service from the application's own folder serves it.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"
#include "platform/thread.hpp"

namespace kestrune::desktop_helper::pipe {

inline constexpr std::chrono::seconds kConnectDeadline{5};
inline constexpr std::chrono::milliseconds kConnectRetry{25};
inline constexpr std::string_view kUnexpectedServer = "unexpected desktop-helper server";

// Retries while the pipe is missing, refused (not served yet, or left over
// by a server that ended) or busy, for at most 5 s. With `check_pid` the
// server must be the process `expected_pid` (a worker's, from its endpoint).
Result<Pipe> connect_server(platform::PipeSystem& pipes, const security::System& system, std::string_view name,
                            bool check_pid, std::uint32_t expected_pid,
                            const platform::Clock& clock = platform::system_clock(),
                            platform::Sleeper& sleeper = platform::system_sleeper());

}  // namespace kestrune::desktop_helper::pipe

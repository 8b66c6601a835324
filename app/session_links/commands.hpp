#pragma once
// The pages' session link commands: a new link from the account server with
// a secret made here, what a received link points to, withdrawing one of
// this host's links, and the list.

#include <cstdint>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"
#include "platform/random.hpp"

namespace kestrune::app::session_links {

inline constexpr std::uint64_t kShortestLifetimeS = 300;
inline constexpr std::uint64_t kLongestLifetimeS = 604'800;
inline constexpr std::size_t kSecretBytes = 16;
inline constexpr std::string_view kNoLinkText = "The account server gave no link.";
inline constexpr std::string_view kNotALinkText = "This is not an Kestrune session link.";
inline constexpr std::string_view kNotRevokedLog = "session links: the server did not revoke the link";

// The lifetime asked for, raised or lowered into the allowed range.
std::uint64_t clamp_lifetime(std::uint64_t seconds);

// The random source is the process's unless a test gives its own.
void register_commands(commands::Registry& registry, const shell::AppHandle& app,
                       platform::RandomSource& random = platform::os_random());

}  // namespace kestrune::app::session_links

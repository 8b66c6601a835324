#pragma once
// How a failed connect to a device id reads on the viewer side. The two
// security refusals get texts of their own (the session page recognises the
// prefixes and shows its own message); everything else keeps the node's wording.

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrune-core/connection/connect_error.hpp"

namespace kestrune::app::viewer {

// The host key differs from the pinned one.
inline constexpr std::string_view kIdentityChangedPrefix = "IDENTITY_CHANGED:";
// The host key differs from the one the account lists (there was no pin).
inline constexpr std::string_view kHostKeyMismatchPrefix = "HOST_KEY_MISMATCH:";
inline constexpr std::string_view kDowngradeKey = "err.downgrade";

// `target` is the device id connected to (its grouped form follows the
// prefixes, whatever id the error carries); `account_key` tells whether the
// account supplied the expected key.
std::string connect_error_text(core::connection::ConnectError error, std::uint32_t target, bool account_key);

}  // namespace kestrune::app::viewer

#pragma once
// The client's side of the WebSocket opening handshake on the account link:
// the key it sends and the check of the accept value the server answers.

#include <optional>
#include <string>
#include <string_view>

#include "platform/random.hpp"

namespace kestrune::app::account::link {

inline constexpr std::string_view kBadAcceptText = "the server sent a bad WebSocket accept key";

// A Sec-WebSocket-Key: 16 bytes of `random` in standard Base64.
std::string websocket_key(platform::RandomSource& random);

// The accept value a server must answer for `key`: Base64 of the SHA-1 of
// the key followed by the WebSocket GUID.
std::string expected_accept(std::string_view key);

// True when the server's Sec-WebSocket-Accept (absent: nullopt) holds only
// visible ASCII or tabs and is exactly the value for `key`.
bool accept_matches(const std::optional<std::string_view>& accept, std::string_view key);

}  // namespace kestrune::app::account::link

/*
 * Makes the random key for the WebSocket upgrade and checks the server's answer against it. The
 * check recomputes the answer from the key, so it needs the exact key text that was sent.
 */
#include "app/account/link_handshake.hpp"

#include <array>
#include <cstdint>

#include "common/base64.hpp"
#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::app::account::link {

namespace {
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}

std::string websocket_key(platform::RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  return to_base64(ByteView(bytes.data(), bytes.size()));
}

std::string expected_accept(std::string_view key) {
  std::string input(key);
  input.append(kWebSocketGuid);
  // The hash covers the key's Base64 text, not its 16 raw bytes.
  const core::crypto::Sha1Digest digest = core::crypto::sha1(as_bytes(input));
  return to_base64(ByteView(digest.data(), digest.size()));
}

bool accept_matches(const std::optional<std::string_view>& accept, std::string_view key) {
  if (!accept) return false;
  for (const char c : *accept) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  // Nothing is trimmed, so a value with a tab around it passes the loop but fails here.
  return *accept == expected_accept(key);
}

}  // namespace kestrune::app::account::link

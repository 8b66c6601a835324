#pragma once
// The final keys of a version 6 session, derived once the password proof has
// succeeded.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::core::v6 {

// HKDF info of the session keys; must be the same on every node.
inline constexpr std::string_view kSessionLabel = "kestrune-session-v6";
static_assert(kSessionLabel.size() == 19);

struct SessionKeys {
  crypto::AeadKey initiator_to_responder{};
  crypto::AeadKey responder_to_initiator{};

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();
};

// salt: the handshake hash; the split keys always in the fixed direction order
// (initiator to responder first); extra: the CPace session key.
SessionKeys derive_session_keys(const std::array<std::uint8_t, 32>& salt,
                                const crypto::AeadKey& initiator_to_responder,
                                const crypto::AeadKey& responder_to_initiator, ByteView extra);

}  // namespace kestrune::core::v6

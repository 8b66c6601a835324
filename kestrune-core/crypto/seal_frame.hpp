#pragma once
// Sealing straight into a session datagram, for senders that keep no buffer
// of their own.

#include <cstdint>

#include "common/bytes.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::crypto {

// Seals a copy of the plaintext under (own role, seq) and frames it as Data
// {route.session, seq, sealed}, wrapped in Forward for a relayed route.
proto::SessionDatagram seal_frame(const proto::SessionRoute& route, const SessionCipher& cipher,
                                  std::uint64_t seq, ByteView plaintext);

}  // namespace kestrune::core::crypto

/*
 * Seals a copy of the plaintext with the session's send key and hands it to the datagram encoder.
 */
#include "kestrune-core/crypto/seal_frame.hpp"

namespace kestrune::core::crypto {

proto::SessionDatagram seal_frame(const proto::SessionRoute& route, const SessionCipher& cipher,
                                  std::uint64_t seq, ByteView plaintext) {
  Bytes sealed;
  // Room for the tag spares seal_in_place a reallocation.
  sealed.reserve(plaintext.size() + kAeadTagLen);
  sealed.assign(plaintext.begin(), plaintext.end());
  seal_in_place(cipher, seq, sealed);
  return proto::encode_session_datagram(route, seq, sealed);
}

}  // namespace kestrune::core::crypto

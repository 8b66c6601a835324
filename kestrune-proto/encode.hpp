#pragma once
// Typed encoders of node datagrams. Each makes one allocation of the exact
// encoded size and cannot fail; a failure is fatal ("protocol messages are
// always serializable").

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "kestrune-proto/peer_blob.hpp"

namespace kestrune::proto {

// Register with the smaller of the node's highest version and the version it
// is currently registering with.
Bytes encode_register(std::uint16_t highest_version, std::uint16_t current_version, const PublicKey& pubkey,
                      const std::optional<std::string>& name, const std::optional<RelayAuth>& auth);
Bytes encode_relay_request(const RelayRequest& request);
Bytes encode_keepalive(std::uint32_t id, const RelayToken& token);

// Connect / Answer with the peer blob built from the arguments (see peer_blob.hpp).
Bytes encode_connect(const PublicKey& pubkey, const Salt& salt, const peer_blob::Candidates& endpoints,
                     ByteView extension, std::uint32_t id, const RelayToken& token, std::uint32_t target,
                     std::uint64_t session);
Bytes encode_answer(const PublicKey& pubkey, const Salt& salt, const peer_blob::Candidates& endpoints,
                    ByteView extension, std::uint32_t id, const RelayToken& token, std::uint64_t session);

// How a session's datagrams travel: straight to the peer, or through the relay.
struct RelayPath {
  std::uint32_t id = 0;
  RelayToken token{};
  SocketAddr relay_addr;
};
struct SessionRoute {
  std::uint64_t session = 0;
  SocketAddr peer_addr;
  std::optional<RelayPath> relay;
};
struct SessionDatagram {
  Bytes bytes;
  SocketAddr to;
};
// Data {session, seq, sealed}; for a relayed route wrapped as the `data` of a
// Forward {id, token, session}, still in one allocation.
SessionDatagram encode_session_datagram(const SessionRoute& route, std::uint64_t seq, ByteView sealed);
// The same bytes into `out` (resized to them), for a sender that reuses one
// buffer; answers where they go.
SocketAddr encode_session_datagram_into(const SessionRoute& route, std::uint64_t seq, ByteView sealed, Bytes& out);
// The same datagram with room for a sealed payload of `sealed_size` bytes,
// which ends it, left unwritten: the sender seals into the last
// `sealed_size` bytes of `out`.
SocketAddr encode_session_datagram_room(const SessionRoute& route, std::uint64_t seq, std::size_t sealed_size,
                                        Bytes& out);

Bytes encode_peer_msg(const BorrowedPeerMsg& message);
Bytes encode_announce(const Announce& announce);
// The relay's side (test relay).
Bytes encode_relay_frame(const BorrowedRelayFrame& frame);

}  // namespace kestrune::proto

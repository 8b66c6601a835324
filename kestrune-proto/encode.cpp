/*
 * Turns protocol values into ready-to-send datagrams by handing them to the generic encoder. Where
 * a field is itself a blob or an encoded message, a local view struct carries the fields and
 * AsVariant names the union member it is written as, so the bytes match the owning type without a
 * heap copy in between. The session encoders share one path: build Data, then send it to the peer
 * as it is, or nest it in a Forward addressed to the relay. Nothing is kept between calls.
 */
#include "kestrune-proto/encode.hpp"

#include <algorithm>

namespace kestrune::proto {

namespace {

// Borrowed look-alikes of Connect, Answer and Forward: same fields, the bytes
// field a view, so a request is written from a blob or message in place.
struct ConnectView {
  std::uint32_t id = 0;
  RelayToken token{};
  std::uint32_t target = 0;
  std::uint64_t session = 0;
  ByteView hello;
  // The list gives the wire order and must follow Connect field for field. With a 10-byte hello
  // the datagram is 4 (union index) + 4 + 16 + 4 + 8 + 8 (length) + 10 = 54 bytes.
  KESTRUNE_WIRE_FIELDS(id, token, target, session, hello)
};
struct AnswerView {
  std::uint32_t id = 0;
  RelayToken token{};
  std::uint64_t session = 0;
  ByteView answer;
  KESTRUNE_WIRE_FIELDS(id, token, session, answer)
};
struct ForwardOf {
  std::uint32_t id = 0;
  RelayToken token{};
  std::uint64_t session = 0;
  // Nested writes the inner message as a byte field, length first, so a receiver reads it as the
  // plain `data` of a Forward.
  Nested<AsVariant<BorrowedPeerMsg, Data, Data>> data;
  KESTRUNE_WIRE_FIELDS(id, token, session, data)
};

// Data and the Forward around it with the payload as room.
struct DataRoom {
  std::uint64_t session = 0;
  std::uint64_t seq = 0;
  ByteRoom payload;
  // The payload has to stay the last field: only then is the unwritten gap the tail of the
  // datagram, also when a Forward surrounds it.
  KESTRUNE_WIRE_FIELDS(session, seq, payload)
};
struct ForwardRoomOf {
  std::uint32_t id = 0;
  RelayToken token{};
  std::uint64_t session = 0;
  Nested<AsVariant<BorrowedPeerMsg, Data, DataRoom>> data;
  KESTRUNE_WIRE_FIELDS(id, token, session, data)
};

}  // namespace

Bytes encode_register(std::uint16_t highest_version, std::uint16_t current_version, const PublicKey& pubkey,
                      const std::optional<std::string>& name, const std::optional<RelayAuth>& auth) {
  const RelayRequest req = Register{
      .version = std::min(highest_version, current_version), .pubkey = pubkey, .name = name, .auth = auth};
  return encode(req);
}

Bytes encode_relay_request(const RelayRequest& request) { return encode(request); }

Bytes encode_keepalive(std::uint32_t id, const RelayToken& token) {
  return encode(AsVariant<RelayRequest, Keepalive, Keepalive>{Keepalive{.id = id, .token = token}});
}

Bytes encode_connect(const PublicKey& pubkey, const Salt& salt, const peer_blob::Candidates& endpoints,
                     ByteView extension, std::uint32_t id, const RelayToken& token, std::uint32_t target,
                     std::uint64_t session) {
  ByteArray<peer_blob::kMaxSize> area;
  const std::size_t n = peer_blob::write(area, pubkey, salt, endpoints, extension);
  // The view points into `area`, so encoding has to finish before this function returns; n cuts
  // off the unused end of the buffer.
  const ConnectView v{.id = id, .token = token, .target = target, .session = session, .hello = ByteView(area.data(), n)};
  return encode(AsVariant<RelayRequest, Connect, ConnectView>{v});
}

Bytes encode_answer(const PublicKey& pubkey, const Salt& salt, const peer_blob::Candidates& endpoints,
                    ByteView extension, std::uint32_t id, const RelayToken& token, std::uint64_t session) {
  ByteArray<peer_blob::kMaxSize> area;
  const std::size_t n = peer_blob::write(area, pubkey, salt, endpoints, extension);
  const AnswerView v{.id = id, .token = token, .session = session, .answer = ByteView(area.data(), n)};
  return encode(AsVariant<RelayRequest, Answer, AnswerView>{v});
}

SessionDatagram encode_session_datagram(const SessionRoute& route, std::uint64_t seq, ByteView sealed) {
  const Data data{.session = route.session, .seq = seq, .payload = sealed};
  const AsVariant<BorrowedPeerMsg, Data, Data> msg{data};
  if (!route.relay) return {encode(msg), route.peer_addr};
  // The session is written twice, once for the relay and once inside the sealed peer's Data. An
  // 18-byte payload gives 40 + 28 + 18 = 86 bytes, against 46 when sent directly.
  const ForwardOf fwd{.id = route.relay->id, .token = route.relay->token, .session = route.session, .data = {msg}};
  return {encode(AsVariant<RelayRequest, Forward, ForwardOf>{fwd}), route.relay->relay_addr};
}

SocketAddr encode_session_datagram_into(const SessionRoute& route, std::uint64_t seq, ByteView sealed, Bytes& out) {
  const Data data{.session = route.session, .seq = seq, .payload = sealed};
  const AsVariant<BorrowedPeerMsg, Data, Data> msg{data};
  if (!route.relay) {
    encode_into(msg, out);
    return route.peer_addr;
  }
  const ForwardOf fwd{.id = route.relay->id, .token = route.relay->token, .session = route.session, .data = {msg}};
  encode_into(AsVariant<RelayRequest, Forward, ForwardOf>{fwd}, out);
  return route.relay->relay_addr;
}

SocketAddr encode_session_datagram_room(const SessionRoute& route, std::uint64_t seq, std::size_t sealed_size,
                                        Bytes& out) {
  // Both length prefixes are computed from `sealed_size`, so the caller must fill exactly that
  // many bytes; a shorter seal would leave stale bytes counted as payload.
  const DataRoom data{.session = route.session, .seq = seq, .payload = {.size = sealed_size}};
  const AsVariant<BorrowedPeerMsg, Data, DataRoom> msg{data};
  if (!route.relay) {
    encode_into(msg, out);
    return route.peer_addr;
  }
  const ForwardRoomOf fwd{.id = route.relay->id, .token = route.relay->token, .session = route.session, .data = {msg}};
  encode_into(AsVariant<RelayRequest, Forward, ForwardRoomOf>{fwd}, out);
  return route.relay->relay_addr;
}

Bytes encode_peer_msg(const BorrowedPeerMsg& message) { return encode(message); }

Bytes encode_announce(const Announce& announce) { return encode(announce); }

Bytes encode_relay_frame(const BorrowedRelayFrame& frame) { return encode(frame); }

}  // namespace kestrune::proto

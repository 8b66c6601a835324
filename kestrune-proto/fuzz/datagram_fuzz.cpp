// Relay frames, peer messages, relay requests and beacons from arbitrary
// bytes: no crash, no sanitizer report, no allocation beyond the input, and a
// decoded value encodes back to exactly the bytes it was read from.

#include <cstdlib>
#include <cstring>

#include "common/testing/alloc_limit.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "kestrune-proto/encode.hpp"
#include "kestrune-proto/peer_blob.hpp"
#include "kestrune-proto/v6_extension.hpp"

using namespace kestrune;
using namespace kestrune::proto;

namespace {

// Compares only as many bytes as the value encodes to, because decoders ignore trailing input. The
// size test comes first and keeps memcmp from reading past `in`.
void check_prefix(const Bytes& again, ByteView in) {
  if (again.size() > in.size() || std::memcmp(again.data(), in.data(), again.size()) != 0) std::abort();
}

// Runs each blob reader on bytes of any length, since `hello` and `answer` come out of a frame
// without their layout having been checked.
void read_blob(ByteView blob) {
  fuzz::AllocLimit limit(blob.size());
  (void)peer_blob::read_keys(blob);
  (void)peer_blob::read_endpoints(blob);
  (void)v6_extension::read(blob, v6_extension::Carrier::PeerBlob);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_alloc_limit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  // Declared outside the block so that the decoded value outlives the allocation limit: encoding
  // it again below allocates a buffer that is not part of what is being limited.
  std::optional<Result<BorrowedRelayFrame, DecodeError>> frame;
  {
    fuzz::AllocLimit limit(size);
    frame.emplace(decode_relay_frame(in));
  }
  if (frame->ok()) {
    check_prefix(encode_relay_frame(**frame), in);
    if (const auto* r = std::get_if<Relayed>(&**frame)) {
      // The limit is now the size of the nested field, not of the whole input, so a length inside
      // the inner message cannot justify a larger allocation.
      fuzz::AllocLimit limit(r->data.size());
      (void)decode_peer_msg(r->data);
    }
    if (const auto* i = std::get_if<Incoming>(&**frame)) read_blob(i->hello);
    if (const auto* p = std::get_if<PeerFound>(&**frame)) read_blob(p->answer);
  } else {
    (void)frame->error().message();
  }

  std::optional<Result<BorrowedPeerMsg, DecodeError>> msg;
  {
    fuzz::AllocLimit limit(size);
    msg.emplace(decode_peer_msg(in));
    (void)v6_extension::read(in, v6_extension::Carrier::HelloDatagram);
  }
  if (msg->ok()) check_prefix(encode_peer_msg(**msg), in);

  std::optional<Result<RelayRequest, DecodeError>> req;
  {
    fuzz::AllocLimit limit(size);
    req.emplace(decode_relay_request(in));
  }
  if (req->ok()) check_prefix(encode_relay_request(**req), in);

  std::optional<Announce> beacon;
  {
    fuzz::AllocLimit limit(size);
    // A beacon that decodes but fails the receive filter also comes back empty, and is then not
    // encoded again.
    beacon = read_announce(in);
  }
  if (beacon) check_prefix(encode_announce(*beacon), in);
  return 0;
}

// The viewer's repair state fed arbitrary stored packets and parity payloads
// of both kinds: no crash, no sanitizer report, rebuilt packets of plausible
// length only, and the stores and open groups within their limits.
//
// Input: records of one op byte, a 2-byte big-endian length and that many
// bytes. Op & 3: 0 stores a video packet (sequence number from its bytes 2
// and 3), 1 is XOR parity, 2 is Reed-Solomon parity, 3 stores under the
// record's own first two bytes.

#include <cstdlib>

#include "common/testing/alloc_limit.hpp"
#include "kestrune-core/service/media/receiver.hpp"

using namespace kestrune;
using namespace kestrune::core::service::media;

namespace {
// The largest single allocation a parity payload may cause: a coder's tables
// for the widest group (32 bytes per matrix entry, k x m at most 127 x 128).
constexpr std::size_t kAllocLimit = 1u << 20;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_alloc_limit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MediaReceiver rx;
  const ByteView in(data, size);
  std::size_t at = 0;
  while (at + 3 <= in.size()) {
    const std::uint8_t op = in[at] & 3;
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(in[at + 1] << 8 | in[at + 2]), in.size() - at - 3);
    const ByteView body = in.subspan(at + 3, len);
    at += 3 + len;
    fuzz::AllocLimit limit(kAllocLimit);
    if (op == 0) {
      if (auto seq = rtp_sequence(body)) rx.store(*seq, body);
      continue;
    }
    if (op == 3) {
      if (body.size() >= 2) rx.store(static_cast<std::uint16_t>(body[0] << 8 | body[1]), body.subspan(2));
      continue;
    }
    const auto kind = op == 1 ? MediaFrameType::XorParity : MediaFrameType::RsParity;
    const auto out = rx.on_parity(kind, body);
    for (const auto& p : out.packets) {
      if (!p.packet || p.packet->empty()) std::abort();
      if (kind == MediaFrameType::RsParity && (p.packet->size() < 12 || p.packet->size() + 2 > kMaxShardBytes)) std::abort();
      if (p.packet->size() > body.size()) std::abort();
    }
    if (out.share < 0.0f || out.share > 1.0f) std::abort();
    if (rx.open_groups() > kMaxOpenGroups || rx.rs_store().size() > kRsStoreLimit ||
        rx.xor_store().size() > kXorStoreLimit)
      std::abort();
  }
  return 0;
}

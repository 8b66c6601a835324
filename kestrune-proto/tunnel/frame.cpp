/*
 * Turns frames into tunnel messages and back. The builders all end in make_frame, which writes the
 * type and id and copies the payload; read_frame checks size, type and length before it hands out
 * a view, so the multiplexer can index a payload by type without checking again.
 */
#include "kestrune-proto/tunnel/frame.hpp"

#include <cstring>

#include "common/byte_order.hpp"

namespace kestrune::proto::tunnel {

namespace {

// `n` counts the whole message, header included, so an empty Data frame of 5 bytes is refused.
bool length_fits(FrameType type, std::size_t n) {
  switch (type) {
    case FrameType::Open:
      return n == kFrameHeader + kTargetIdSize;
    case FrameType::OpenAck:
    case FrameType::Fin:
      return n == kFrameHeader;
    case FrameType::Data:
      return n > kFrameHeader;
    case FrameType::Window:
      return n == kFrameHeader + 4;
    case FrameType::Reset:
      return n == kFrameHeader + 1;
  }
  return false;
}

}  // namespace

std::optional<Frame> read_frame(ByteView m) {
  if (m.size() < kFrameHeader || m.size() > kMaxFrame) return std::nullopt;
  if (m[0] < 1 || m[0] > 6) return std::nullopt;
  const auto type = static_cast<FrameType>(m[0]);
  if (!length_fits(type, m.size())) return std::nullopt;
  const auto id = load_be<std::uint32_t>(m, 1);
  return Frame{.type = type, .id = id, .payload = m.subspan(kFrameHeader)};
}

Bytes make_frame(FrameType type, std::uint32_t id, ByteView payload) {
  Bytes out(kFrameHeader + payload.size());
  out[0] = static_cast<std::uint8_t>(type);
  store_be(out.data() + 1, id);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeader, payload.data(), payload.size());
  return out;
}

Bytes make_open(std::uint32_t id, const TargetId& target) { return make_frame(FrameType::Open, id, target); }

Bytes make_window(std::uint32_t id, std::uint32_t grant) {
  std::uint8_t b[4];
  store_be(b, grant);
  return make_frame(FrameType::Window, id, b);
}

Bytes make_reset(std::uint32_t id, std::uint8_t code) { return make_frame(FrameType::Reset, id, ByteView(&code, 1)); }

}  // namespace kestrune::proto::tunnel

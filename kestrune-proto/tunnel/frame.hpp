#pragma once
// Frames of the tunnel stream multiplexer: type byte, stream id (uint32
// big-endian), payload by type. One frame per binary message of the tunnel
// socket; nothing else frames them.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace kestrune::proto::tunnel {

enum class FrameType : std::uint8_t { Open = 1, OpenAck = 2, Data = 3, Window = 4, Fin = 5, Reset = 6 };

inline constexpr std::size_t kFrameHeader = 5;
inline constexpr std::size_t kMaxPayload = 16384;
inline constexpr std::size_t kMaxFrame = kFrameHeader + kMaxPayload;  // 16389
inline constexpr std::size_t kTargetIdSize = 16;

using TargetId = ByteArray<kTargetIdSize>;

// Reset codes.
inline constexpr std::uint8_t kResetShutdown = 0;       // local only, never sent
inline constexpr std::uint8_t kResetUnknownTarget = 1;
inline constexpr std::uint8_t kResetTargetFailed = 2;
inline constexpr std::uint8_t kResetFlowControl = 3;
inline constexpr std::uint8_t kResetOpenRefused = 4;
inline constexpr std::uint8_t kResetLocal = 5;

// A received frame; `payload` borrows the message.
struct Frame {
  FrameType type = FrameType::Data;
  std::uint32_t id = 0;
  ByteView payload;
};

// The frame in one message, or nothing when it is shorter than 5 or longer
// than 16389 bytes, has an unknown type or a length that does not fit its type
// (Open 21, OpenAck 5, Data at least 6, Window 9, Fin 5, Reset 6).
std::optional<Frame> read_frame(ByteView message);

Bytes make_frame(FrameType type, std::uint32_t id, ByteView payload = {});
Bytes make_open(std::uint32_t id, const TargetId& target);
Bytes make_window(std::uint32_t id, std::uint32_t grant);
Bytes make_reset(std::uint32_t id, std::uint8_t code);

}  // namespace kestrune::proto::tunnel

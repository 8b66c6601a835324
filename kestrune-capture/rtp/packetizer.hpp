#pragma once
// The RTP packets of one access unit: single NAL unit packets, H.264 FU-A and
// HEVC FU fragments, and AV1 slices of the temporal unit, each behind its
// payload header. Every packet fits 1200 bytes with its 12-byte RTP header.

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "kestrune-capture/rtp/nal_units.hpp"
#include "kestrune-capture/rtp/video_codec.hpp"

namespace kestrune::capture::rtp {

constexpr std::size_t kRtpHeaderBytes = 12;
constexpr std::size_t kMaxPacketBytes = 1200;
constexpr std::size_t kMaxPayloadBytes = kMaxPacketBytes - kRtpHeaderBytes;  // 1188
constexpr std::size_t kH264FragmentBytes = 1186;
constexpr std::size_t kHevcFragmentBytes = 1185;
constexpr std::size_t kAv1ChunkBytes = 1185;
constexpr std::uint8_t kPayloadType = 96;

struct PacketItem {
  ByteView payload;
  std::array<std::uint8_t, 3> header{};
  std::uint8_t header_length = 0;
  bool marker = false;

  ByteView header_bytes() const { return {header.data(), header_length}; }
};

class Packetizer {
 public:
  Packetizer(ByteView access_unit, const NalUnits& units, VideoCodec codec);
  std::optional<PacketItem> next();

 private:
  enum class Mode : std::uint8_t { Single, Fragment, Av1 };
  enum class First : std::uint8_t { NoUnit, Yes, No };

  bool open_next_unit();

  ByteView au_;
  const NalUnits& units_;
  VideoCodec codec_;
  std::size_t next_unit_ = 0;
  Mode mode_ = Mode::Single;
  std::array<std::uint8_t, 3> stored_{};
  std::uint8_t stored_count_ = 0;
  std::size_t read_ = 0;
  std::size_t remaining_ = 0;
  std::size_t chunk_size_ = 0;
  First first_ = First::NoUnit;
};

// Exactly the number of packets Packetizer yields for these units.
std::uint32_t count_packets(const NalUnits& units, VideoCodec codec);

// The 12-byte fixed header: version 2, payload type 96, the marker as given.
void write_rtp_header(std::uint8_t* out, bool marker, std::uint16_t sequence, std::uint32_t timestamp,
                      std::uint32_t ssrc);

}  // namespace kestrune::capture::rtp

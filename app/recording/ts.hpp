#pragma once
// The MPEG transport stream that the recorder hands ffmpeg: one program, one
// video stream (H.264 or H.265) and an optional Opus stream. A pure byte
// producer: whole 188-byte packets are appended to the caller's buffer, and
// only what a remux needs is written (no SDT, no DTS, no null packets).

#include <cstdint>

#include "common/bytes.hpp"

namespace kestrune::app::recording::ts {

inline constexpr std::size_t kPacketBytes = 188;
inline constexpr std::uint8_t kSyncByte = 0x47;
inline constexpr std::uint16_t kPatPid = 0x0000;
inline constexpr std::uint16_t kPmtPid = 0x1000;
inline constexpr std::uint16_t kVideoPid = 0x100;
inline constexpr std::uint16_t kAudioPid = 0x101;
inline constexpr std::uint8_t kStreamTypeH264 = 0x1B;
inline constexpr std::uint8_t kStreamTypeH265 = 0x24;
inline constexpr std::uint8_t kVideoStreamId = 0xE0;
inline constexpr std::uint8_t kAudioStreamId = 0xBD;
inline constexpr std::uint64_t kPcrLead = 9000;         // 100 ms at 90 kHz
inline constexpr std::size_t kMaxAudioPayload = 0xFFF7;  // PES length + 8 stays 16-bit
inline constexpr std::size_t kPesHeaderBytes = 14;

// CRC-32 of the PSI sections: polynomial 0x04C11DB7, initial 0xFFFFFFFF,
// not reflected, not inverted at the end.
std::uint32_t crc32_mpeg2(ByteView bytes);

class TsMuxer;

// Appends one PAT packet and one PMT packet with the muxer's counters.
void write_psi(TsMuxer& muxer, Bytes& out);

// `section` starts with table_id and leaves the two length bytes to be set;
// they are filled, the CRC appended, and the section written as one packet.
void write_section(Bytes& out, std::uint16_t pid, std::uint8_t continuity, Bytes section);

// Cuts one PES into packets on a PID of 0x100..0x1FF, advancing `counter`.
void write_pes(Bytes& out, std::uint16_t pid, std::uint8_t& counter, ByteView pes, bool pcr, std::uint64_t pcr_base,
               bool random_access);

class TsMuxer {
 public:
  TsMuxer(bool has_audio, std::uint8_t video_stream_type);

  // PAT and PMT before every key unit, then the unit as one unbounded PES
  // with an access unit delimiter in front unless it starts with one.
  void write_video(Bytes& out, std::uint64_t pts, bool key, ByteView unit);
  // One Opus packet as one PES; nothing without audio, for an empty packet
  // or one too long for a PES.
  void write_audio(Bytes& out, std::uint64_t pts, ByteView opus);

  bool has_audio() const { return has_audio_; }
  std::uint8_t video_stream_type() const { return video_stream_type_; }
  bool h265() const { return h265_; }

 private:
  friend void write_psi(TsMuxer& muxer, Bytes& out);

  bool has_audio_;
  std::uint8_t video_stream_type_;
  std::uint8_t pat_cc_ = 0;
  std::uint8_t pmt_cc_ = 0;
  std::uint8_t video_cc_ = 0;
  std::uint8_t audio_cc_ = 0;
  bool h265_;
  Bytes scratch_;  // one PES at a time, reused
};

}  // namespace kestrune::app::recording::ts

/*
 * Yields packets lazily: each call to next() cuts one chunk from the open unit and opens the
 * following unit once that is used up. A unit's mode, chunk size and payload header template are
 * settled when it is opened. Payloads are views into the access unit, so its bytes must stay valid
 * while items are in use. count_packets repeats the same size rules without building anything.
 */
#include "kestrune-capture/rtp/packetizer.hpp"

#include <algorithm>

#include "common/byte_order.hpp"

namespace kestrune::capture::rtp {
namespace {

constexpr std::uint8_t kFuStart = 0x80;
constexpr std::uint8_t kFuEnd = 0x40;
constexpr std::uint8_t kH264FuA = 28;
constexpr std::uint8_t kHevcFuType = 0x62;  // type 49 in the first header byte

}  // namespace

// Keeps a reference to the units, not a copy, so they must outlive the packetizer.
Packetizer::Packetizer(ByteView access_unit, const NalUnits& units, VideoCodec codec)
    : au_(access_unit), units_(units), codec_(codec) {}

bool Packetizer::open_next_unit() {
  while (next_unit_ < units_.size()) {
    const UnitRange unit = units_[next_unit_++];
    read_ = unit.start;
    remaining_ = unit.length;
    stored_count_ = 0;
    if (codec_ == VideoCodec::Av1) {
      mode_ = Mode::Av1;
      chunk_size_ = kAv1ChunkBytes;
    } else if (remaining_ <= kMaxPayloadBytes) {
      mode_ = Mode::Single;
      chunk_size_ = kMaxPayloadBytes;
    } else if (codec_ == VideoCodec::H264) {
      const std::uint8_t h = au_[read_];
      mode_ = Mode::Fragment;
      // The first byte keeps the top three bits of the NAL header and the second holds its type:
      // 0x65 gives 0x7C and 0x05.
      stored_ = {static_cast<std::uint8_t>((h & 0xE0) | kH264FuA), static_cast<std::uint8_t>(h & 0x1F), 0};
      stored_count_ = 2;
      chunk_size_ = kH264FragmentBytes;
      // The original header byte is not sent as payload, since the two stored bytes carry its
      // content.
      read_ += 1;
      remaining_ -= 1;
    } else {
      const std::uint8_t h0 = au_[read_];
      const std::uint8_t h1 = au_[read_ + 1];
      mode_ = Mode::Fragment;
      // The type moves to the third byte and 49 takes its place: a first byte of 0x26, type 19,
      // gives 0x62 and 0x13.
      stored_ = {static_cast<std::uint8_t>((h0 & 0x81) | kHevcFuType), h1,
                 static_cast<std::uint8_t>((h0 >> 1) & 0x3F)};
      stored_count_ = 3;
      chunk_size_ = kHevcFragmentBytes;
      read_ += 2;
      remaining_ -= 2;
    }
    // Only a zero-length range gets here with nothing left, as a fragmented unit is longer than
    // 1188 bytes.
    if (remaining_ == 0) continue;
    first_ = First::Yes;
    return true;
  }
  return false;
}

std::optional<PacketItem> Packetizer::next() {
  if (first_ == First::NoUnit || remaining_ == 0) {
    if (!open_next_unit()) return std::nullopt;
  }
  const std::size_t chunk = std::min(chunk_size_, remaining_);
  const bool last = chunk == remaining_;
  PacketItem item;
  item.payload = au_.subspan(read_, chunk);
  switch (mode_) {
    case Mode::Single:
      break;
    case Mode::Fragment: {
      item.header = stored_;
      item.header_length = stored_count_;
      // The flags go on the item's copy, so stored_ stays clean for later fragments. For H.264
      // type 5 the last byte is 0x85 first, 0x05 between and 0x45 at the end.
      std::uint8_t& fu = item.header[stored_count_ - 1];
      if (first_ == First::Yes) fu |= kFuStart;
      if (last) fu |= kFuEnd;
      break;
    }
    case Mode::Av1:
      // Aggregation header 0, then one element length as LEB128.
      item.header[0] = 0x00;
      if (chunk < 128) {
        item.header[1] = static_cast<std::uint8_t>(chunk);
        item.header_length = 2;
      } else {
        // Low seven bits first, with the continuation bit: 1185 becomes 0xA1 0x09, as 9 * 128 + 33
        // = 1185. Two bytes suffice for any chunk up to 1185.
        item.header[1] = static_cast<std::uint8_t>((chunk & 0x7F) | 0x80);
        item.header[2] = static_cast<std::uint8_t>(chunk >> 7);
        item.header_length = 3;
      }
      break;
  }
  read_ += chunk;
  remaining_ -= chunk;
  first_ = First::No;
  // next_unit_ already points past the open unit, so this holds on the final chunk of the last
  // one.
  item.marker = last && next_unit_ >= units_.size();
  return item;
}

std::uint32_t count_packets(const NalUnits& units, VideoCodec codec) {
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::size_t n = units[i].length;
    if (n == 0) continue;
    if (codec == VideoCodec::Av1) {
      total += static_cast<std::uint32_t>((n + kAv1ChunkBytes - 1) / kAv1ChunkBytes);
    } else if (n <= kMaxPayloadBytes) {
      total += 1;
    } else if (codec == VideoCodec::H264) {
      // Rounds up after leaving out the header byte: 1189 bytes leave 1188, which take two
      // fragments of at most 1186.
      total += static_cast<std::uint32_t>((n - 1 + kH264FragmentBytes - 1) / kH264FragmentBytes);
    } else {
      total += static_cast<std::uint32_t>((n - 2 + kHevcFragmentBytes - 1) / kHevcFragmentBytes);
    }
  }
  return total;
}

// Needs 12 writable bytes at out; the multi-byte fields are stored big-endian.
void write_rtp_header(std::uint8_t* out, bool marker, std::uint16_t sequence, std::uint32_t timestamp,
                      std::uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0x00) | kPayloadType);
  store_be(out + 2, sequence);
  store_be(out + 4, timestamp);
  store_be(out + 8, ssrc);
}

}  // namespace kestrune::capture::rtp

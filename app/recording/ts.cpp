/*
 * Turns encoded video units and Opus packets into transport stream packets at the end of the
 * caller's buffer. write_video and write_audio each build a complete PES in the shared scratch_,
 * and write_pes cuts it into packets; the PAT and PMT go through write_section instead. Those
 * tables are written only with key units, so a reader cannot map the streams before the first one.
 * Each PID has its own continuity counter in the muxer, so one TsMuxer has to produce the whole
 * stream, in output order.
 */
#include "app/recording/ts.hpp"

#include <algorithm>
#include <array>

namespace kestrune::app::recording::ts {
namespace {

// Entry i is what byte i leaves after eight shifts, top bit first, so crc32_mpeg2 can take a whole
// byte per step. For i = 1, seven shifts reach 0x80000000 and the eighth leaves the polynomial
// itself, 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

constexpr std::uint64_t kPts33 = (std::uint64_t{1} << 33) - 1;
constexpr std::size_t kPayloadBytes = kPacketBytes - 4;
constexpr std::uint8_t kPayloadOnly = 0x10;
constexpr std::uint8_t kWithAdaptation = 0x30;
constexpr std::uint8_t kPcrFlag = 0x10;
constexpr std::uint8_t kRandomAccessFlag = 0x40;
constexpr std::uint8_t kStuffing = 0xFF;

// Returns the current 4-bit value and stores the following one, with 0 after 15. It has to run
// once per packet, since a skipped value reads as a lost packet.
std::uint8_t next(std::uint8_t& counter) {
  std::uint8_t cc = counter & 0x0F;
  counter = static_cast<std::uint8_t>((cc + 1) & 0x0F);
  return cc;
}

// Spreads the 33 bits over five bytes in groups of 3, 15 and 15, each closed by a marker bit of 1;
// the leading nibble 2 says that a PTS comes without a DTS. A pts of 90000 becomes 21 00 05 BF 21.
void put_pts(std::uint8_t* p, std::uint64_t pts) {
  pts &= kPts33;
  p[0] = static_cast<std::uint8_t>(((pts >> 29) & 0x0E) | 0x21);
  p[1] = static_cast<std::uint8_t>(pts >> 22);
  p[2] = static_cast<std::uint8_t>((pts >> 14) | 0x01);
  p[3] = static_cast<std::uint8_t>(pts >> 7);
  p[4] = static_cast<std::uint8_t>((pts << 1) | 0x01);
}

// The NAL header byte after a leading start code, if the unit has one.
const std::uint8_t* leading_nal_header(ByteView unit) {
  if (unit.size() >= 6 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) return &unit[4];
  if (unit.size() >= 5 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) return &unit[3];
  return nullptr;
}

constexpr std::array<std::uint8_t, 6> kH264Delimiter = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
constexpr std::array<std::uint8_t, 7> kH265Delimiter = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};

}  // namespace

std::uint32_t crc32_mpeg2(ByteView bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

void write_section(Bytes& out, std::uint16_t pid, std::uint8_t continuity, Bytes section) {
  // size() includes the three bytes up to the length field and lacks the four of the CRC, hence
  // plus 1: the 12-byte PAT gets 13.
  const std::size_t length = section.size() + 1;  // after the length field, with the CRC
  section[1] = static_cast<std::uint8_t>(0xB0 | ((length >> 8) & 0x0F));
  section[2] = static_cast<std::uint8_t>(length & 0xFF);
  // The CRC covers the length bytes too, so they have to be set before this.
  const std::uint32_t crc = crc32_mpeg2(section);
  for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<std::uint8_t>(crc >> shift));

  const std::size_t start = out.size();
  out.push_back(kSyncByte);
  out.push_back(static_cast<std::uint8_t>((pid >> 8) | 0x40));
  out.push_back(static_cast<std::uint8_t>(pid & 0xFF));
  out.push_back(static_cast<std::uint8_t>(kPayloadOnly | (continuity & 0x0F)));
  out.push_back(0x00);  // pointer_field
  const std::size_t room = kPacketBytes - 5;
  // A section is not continued in a second packet, so with its CRC it has to fit these 183 bytes.
  // The PMT with audio needs 17 + 15 + 4 = 36.
  const std::size_t take = std::min(room, section.size());
  out.insert(out.end(), section.begin(), section.begin() + static_cast<std::ptrdiff_t>(take));
  out.resize(start + kPacketBytes, kStuffing);
}

void write_psi(TsMuxer& muxer, Bytes& out) {
  write_section(out, kPatPid, next(muxer.pat_cc_),
                {0x00, 0x00, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00});
  // The PIDs are spelled out with their reserved bits set, so 0xE1 0x00 is kVideoPid and has to
  // change with it. Its first use names the PID that carries the PCR, which write_video supplies.
  Bytes pmt = {0x02, 0x00, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,
               muxer.video_stream_type_, 0xE1, 0x00, 0xF0, 0x00};
  if (muxer.has_audio_) {
    const std::uint8_t audio[] = {0x06, 0xE1, 0x01, 0xF0, 0x0A,                    // entry, ES_info_length 10
                                  0x05, 0x04, 0x4F, 0x70, 0x75, 0x73,               // registration "Opus"
                                  0x7F, 0x02, 0x80, 0x02};                          // Opus, stereo
    pmt.insert(pmt.end(), std::begin(audio), std::end(audio));
  }
  write_section(out, kPmtPid, next(muxer.pmt_cc_), std::move(pmt));
}

void write_pes(Bytes& out, std::uint16_t pid, std::uint8_t& counter, ByteView pes, bool pcr, std::uint64_t pcr_base,
               bool random_access) {
  std::size_t pos = 0;
  const std::size_t total = pes.size();
  // 176 is the payload of a first packet with a PCR: 184 less the length byte, the flags and six
  // PCR bytes. Dividing by it keeps the estimate on the high side.
  out.reserve(out.size() + (total / 176 + 2) * kPacketBytes);
  while (pos < total) {
    const bool first = pos == 0;
    const std::uint8_t cc = next(counter);
    std::uint8_t field[kPacketBytes];  // adaptation content, without its length byte
    std::size_t content = 0;
    if (first && (pcr || random_access)) {
      field[content++] = static_cast<std::uint8_t>((pcr ? kPcrFlag : 0) | (random_access ? kRandomAccessFlag : 0));
      if (pcr) {
        // The lead is subtracted before the 33-bit cut, so the PCR stays behind across a wrap: a
        // pts of 2^33 + 1000 is sent as 1000, with a base of 2^33 - 8000.
        const std::uint64_t base = pcr_base & kPts33;
        field[content++] = static_cast<std::uint8_t>(base >> 25);
        field[content++] = static_cast<std::uint8_t>(base >> 17);
        field[content++] = static_cast<std::uint8_t>(base >> 9);
        field[content++] = static_cast<std::uint8_t>(base >> 1);
        field[content++] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E);
        field[content++] = 0x00;
      }
    }
    const bool has_field_content = content > 0;
    const std::size_t capacity = has_field_content ? kPayloadBytes - 1 - content : kPayloadBytes;
    const std::size_t remaining = total - pos;
    bool adaptation = has_field_content;
    std::size_t field_length = content;
    std::size_t take = capacity;
    // The last packet is filled up by widening the adaptation field, never after the payload. With
    // 100 bytes left the field is 83 long, and 4 + 1 + 83 + 100 = 188. With 183 left it is 0 long
    // and the length byte alone closes the gap.
    if (remaining < capacity) {
      adaptation = true;
      field_length = 183 - remaining;
      take = remaining;
    }

    out.push_back(kSyncByte);
    out.push_back(first ? 0x41 : 0x01);
    out.push_back(static_cast<std::uint8_t>(pid & 0xFF));
    out.push_back(static_cast<std::uint8_t>((adaptation ? kWithAdaptation : kPayloadOnly) | cc));
    if (adaptation) {
      out.push_back(static_cast<std::uint8_t>(field_length));
      if (field_length > 0) {
        if (content == 0) field[content++] = 0x00;  // flags byte of a stuffing-only field
        out.insert(out.end(), field, field + content);
        out.insert(out.end(), field_length - content, kStuffing);
      }
    }
    out.insert(out.end(), pes.begin() + static_cast<std::ptrdiff_t>(pos),
               pes.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
  }
}

TsMuxer::TsMuxer(bool has_audio, std::uint8_t video_stream_type)
    : has_audio_(has_audio), video_stream_type_(video_stream_type), h265_(video_stream_type == kStreamTypeH265) {}

void TsMuxer::write_video(Bytes& out, std::uint64_t pts, bool key, ByteView unit) {
  if (key) write_psi(*this, out);
  ByteView delimiter;
  const std::uint8_t* header = leading_nal_header(unit);
  // The NAL type is in the low five bits for H.264 and one bit higher up for H.265, where type 35
  // reads as 0x46. A unit without a start code gets a delimiter as well.
  if (video_stream_type_ == kStreamTypeH264) {
    if (header == nullptr || (*header & 0x1F) != 9) delimiter = kH264Delimiter;
  } else if (header == nullptr || (*header & 0x7E) != 0x46) {
    delimiter = kH265Delimiter;
  }
  // Sized exactly, because write_pes sends all of scratch_ and bytes of a longer earlier PES would
  // go out too.
  scratch_.resize(kPesHeaderBytes + delimiter.size() + unit.size());
  std::uint8_t* p = scratch_.data();
  // The zero length leaves the PES open-ended, which the standard allows for video only;
  // write_audio has to fill its length in.
  const std::uint8_t head[] = {0x00, 0x00, 0x01, kVideoStreamId, 0x00, 0x00, 0x84, 0x80, 0x05};
  std::copy(std::begin(head), std::end(head), p);
  put_pts(p + 9, pts);
  std::copy(delimiter.begin(), delimiter.end(), p + kPesHeaderBytes);
  std::copy(unit.begin(), unit.end(), p + kPesHeaderBytes + delimiter.size());
  // The clock runs behind the PTS to give a decoder time: 12000 yields 3000, and anything below
  // 9000 yields 0 instead of wrapping below zero.
  const std::uint64_t pcr = pts < kPcrLead ? 0 : pts - kPcrLead;
  write_pes(out, kVideoPid, video_cc_, scratch_, true, pcr, key);
}

void TsMuxer::write_audio(Bytes& out, std::uint64_t pts, ByteView opus) {
  if (!has_audio_ || opus.empty()) return;
  const std::size_t size_bytes = opus.size() / 255 + 1;
  const std::size_t payload = 2 + size_bytes + opus.size();
  if (payload > kMaxAudioPayload) return;
  scratch_.resize(kPesHeaderBytes + payload);
  std::uint8_t* p = scratch_.data();
  // Counts what follows the length field: two flag bytes, the header length byte and five PTS
  // bytes.
  const std::size_t pes_length = payload + 8;
  const std::uint8_t head[] = {0x00, 0x00, 0x01, kAudioStreamId, static_cast<std::uint8_t>(pes_length >> 8),
                               static_cast<std::uint8_t>(pes_length & 0xFF), 0x80, 0x80, 0x05};
  std::copy(std::begin(head), std::end(head), p);
  put_pts(p + 9, pts);
  p += kPesHeaderBytes;
  *p++ = 0x7F;
  *p++ = 0xE0;
  std::size_t left = opus.size();
  // The size is written as a run of 0xFF bytes and a last byte below 255: 600 becomes FF FF 5A.
  // Exactly 255 becomes FF 00, which is why size_bytes adds 1 even to an exact multiple.
  while (left > 254) {
    *p++ = 0xFF;
    left -= 255;
  }
  *p++ = static_cast<std::uint8_t>(left);
  std::copy(opus.begin(), opus.end(), p);
  write_pes(out, kAudioPid, audio_cc_, scratch_, false, 0, false);
}

}  // namespace kestrune::app::recording::ts

/*
 * Rebuilds coded pictures from RTP packets that arrive in sequence order.
 * `AccessUnitAssembler::push` checks the stream and the sequence number, hands the payload to the
 * part for the codec, and on a marker packet takes the collected bytes as one unit. The parts undo
 * the packing: aggregated pieces are split, fragments joined, and a key flag gathered on the way.
 * A gap, a new stream or an oversized unit clears the part and sets `need_key_`, and finished
 * units are then discarded until one carries the key flag.
 */
#include "kestrune-render/stream/assembler.hpp"

#include "common/byte_order.hpp"
#include "common/overloaded.hpp"
#include "kestrune-render/stream/access_unit.hpp"
#include "kestrune-render/stream/nal_types.hpp"
#include "kestrune-render/stream/rtp_header.hpp"

namespace kestrune::render::stream {
namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr std::uint8_t kFuStart = 0x80;
constexpr std::uint8_t kFuEnd = 0x40;

constexpr std::uint8_t kObuSequenceHeader = 1;
constexpr std::uint8_t kObuFrameHeader = 3;
constexpr std::uint8_t kObuFrame = 6;

// LEB128 of at most eight bytes; the value and the bytes it took.
std::optional<std::pair<std::uint64_t, std::size_t>> read_leb128(ByteView in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8 && i < in.size(); ++i) {
    // Seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300 in two bytes. Eight
    // bytes fill at most 56 bits, so the shift stays in range.
    value |= std::uint64_t{static_cast<std::uint8_t>(in[i] & 0x7F)} << (7 * i);
    if ((in[i] & 0x80) == 0) return std::pair{value, i + 1};
  }
  // Either the input ended inside the number or the eighth byte still announced another.
  return std::nullopt;
}

void append(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }

}  // namespace

bool AnnexBAssembler::is_key_nal(ByteView nal) const {
  if (nal.empty()) return false;
  if (codec_ == VideoCodec::H264) {
    const H264Nal t = h264_nal_type(nal[0]);
    // Parameter sets count as key because they may come ahead of the picture that needs them; 0x67
    // & 0x1F = 7 is an SPS.
    return t == H264Nal::Idr || t == H264Nal::Sps;
  }
  const HevcNal t = hevc_nal_type(nal[0]);
  return (t >= HevcNal::BlaWLp && t <= HevcNal::CraNut) || (t >= HevcNal::Vps && t <= HevcNal::Pps);
}

void AnnexBAssembler::append_nal(ByteView nal) {
  append(unit_, kStartCode);
  append(unit_, nal);
  if (is_key_nal(nal)) key_ = true;
}

void AnnexBAssembler::push_fragment(ByteView nal_header, std::uint8_t fu_header, ByteView data) {
  // A start while another fragment is open replaces it, so a fragment whose end never came leaves
  // nothing in the unit.
  if (fu_header & kFuStart) {
    fragment_.emplace();
    append(*fragment_, kStartCode);
    append(*fragment_, nal_header);
  }
  if (!fragment_) return;  // its start was lost
  append(*fragment_, data);
  if (fu_header & kFuEnd) {
    // Offset 4 skips the start code, so the test sees the rebuilt NAL header.
    if (is_key_nal(ByteView(*fragment_).subspan(4))) key_ = true;
    // A picture that is a single fragmented NAL unit is moved instead of copied.
    if (unit_.empty()) {
      unit_ = std::move(*fragment_);
    } else {
      append(unit_, *fragment_);
    }
    fragment_.reset();
  }
}

bool AnnexBAssembler::push_payload(ByteView p) {
  if (codec_ == VideoCodec::H264) {
    const H264Nal t = h264_nal_type(p[0]);
    if (t >= H264Nal::Slice && t <= H264Nal::LastSingle) {
      append_nal(p);
    } else if (t == H264Nal::StapA) {
      // Too short for the indicator byte and one size field. It still counts as kept, so a marker
      // on it can end the unit.
      if (p.size() < 3) return true;
      std::size_t off = 1;
      // `off` never passes the end, since each size is checked before it is added; the unsigned
      // subtraction cannot wrap.
      while (p.size() - off >= 2) {
        const std::size_t size = load_be<std::uint16_t>(p, off);
        off += 2;
        // A size beyond the payload ends the walk; the pieces already appended stay.
        if (size > p.size() - off) break;
        // An empty aggregated unit would put a bare start code in the stream.
        if (size > 0) append_nal(p.subspan(off, size));
        off += size;
      }
    } else if (t == H264Nal::FuA) {
      if (p.size() == 1) return false;
      const std::uint8_t fu = p[1];
      // The original header is rebuilt from the type in the FU header and the reference bits of
      // the indicator: 0x7C with 0x85 gives 0x65, an IDR slice, and bit 0x80 marks its start.
      const std::uint8_t header = static_cast<std::uint8_t>((fu & 0x1F) | (p[0] & 0x60));
      push_fragment(ByteView(&header, 1), fu, p.subspan(2));
    }
    // Types handled by no branch add nothing, yet their marker still ends the unit.
    return true;
  }
  if (p.size() < 2) return false;
  const HevcNal t = hevc_nal_type(p[0]);
  if (t <= HevcNal::LastSingle) {
    append_nal(p);
  } else if (t == HevcNal::Ap) {
    if (p.size() < 4) return true;
    std::size_t off = 2;
    while (p.size() - off >= 2) {
      const std::size_t size = load_be<std::uint16_t>(p, off);
      off += 2;
      if (size == 0 || size > p.size() - off) break;
      append_nal(p.subspan(off, size));
      off += size;
    }
  } else if (t == HevcNal::Fu) {
    if (p.size() == 2) return false;
    const std::uint8_t fu = p[2];
    // The type moves from the FU header into bits 1 to 6, while the layer and temporal bits come
    // from the payload header: 0x62 with 0x93 gives 0x26, type 19, a random-access picture.
    const std::uint8_t header[2] = {static_cast<std::uint8_t>((p[0] & 0x01) | ((fu & 0x3F) << 1)), p[1]};
    push_fragment(ByteView(header, 2), fu, p.subspan(3));
  }
  return true;
}

// The open fragment counts too, as it would otherwise grow without bound while `unit_` stays
// small.
bool AnnexBAssembler::over_limit() const {
  return unit_.size() + (fragment_ ? fragment_->size() : 0) > kMaxUnitBytes;
}

void AnnexBAssembler::reset() {
  fragment_.reset();
  unit_.clear();
  key_ = false;
}

// An open fragment stays behind; only complete NAL units are handed out.
std::pair<Bytes, bool> AnnexBAssembler::take() {
  Bytes out = std::move(unit_);
  // Asks for the spare capacity left by growing to be returned, so the memory held while queued
  // stays near the size the queue counts.
  out.shrink_to_fit();
  const bool key = key_;
  unit_ = Bytes();
  key_ = false;
  return {std::move(out), key};
}

bool Av1Assembler::push_payload(ByteView p) {
  const std::uint8_t agg = p[0];
  if (agg & 0x08) new_sequence_ = true;
  // The number of elements, or 0 when each one carries its length. With 0x28 this is 2 and a new
  // sequence starts: the first element has a length, the second takes the rest.
  const int w = (agg >> 4) & 0x03;
  std::size_t off = 1;
  int element = 0;
  while (off < p.size()) {
    ++element;
    std::size_t length = 0;
    if (w != 0 && element == w) {
      length = p.size() - off;
    } else {
      auto leb = read_leb128(p.subspan(off));
      if (!leb) break;
      off += leb->second;
      if (leb->first > p.size() - off) break;
      length = static_cast<std::size_t>(leb->first);
    }
    // Elements are joined with nothing between them, so an OBU split across packets becomes whole
    // again.
    append(unit_, p.subspan(off, length));
    off += length;
    if (w != 0 && element == w) break;
  }
  return true;
}

bool Av1Assembler::over_limit() const { return unit_.size() > kMaxUnitBytes; }

void Av1Assembler::reset() {
  unit_.clear();
  new_sequence_ = false;
}

std::pair<Bytes, bool> Av1Assembler::take() {
  Bytes out = std::move(unit_);
  const bool fresh = new_sequence_;
  unit_ = Bytes();
  new_sequence_ = false;
  return {std::move(out), fresh};
}

bool av1_unit_is_key(ByteView unit) {
  bool sequence_header = false;
  bool frame = false;
  std::size_t off = 0;
  while (off < unit.size()) {
    const std::uint8_t h = unit[off];
    const std::uint8_t type = (h >> 3) & 0x0F;
    // The header is one byte, or two with the extension flag.
    std::size_t pos = off + ((h & 0x04) ? 2 : 1);
    if (pos > unit.size()) break;
    // Without a size field an OBU reaches to the end of the unit, and the walk stops after it.
    std::size_t end = unit.size();
    if (h & 0x02) {
      auto leb = read_leb128(unit.subspan(pos));
      if (!leb) break;
      pos += leb->second;
      if (leb->first > unit.size() - pos) break;
      end = pos + static_cast<std::size_t>(leb->first);
    }
    // 0x0A is type 1 with a size field, 0x32 type 6 with one; a unit holding both is key.
    if (type == kObuSequenceHeader) sequence_header = true;
    if (type == kObuFrameHeader || type == kObuFrame) frame = true;
    off = end;
  }
  return sequence_header && frame;
}

AccessUnitAssembler::AccessUnitAssembler(VideoCodec codec)
    : part_(codec == VideoCodec::Av1 ? decltype(part_)(Av1Assembler{}) : decltype(part_)(AnnexBAssembler(codec))) {}

void AccessUnitAssembler::reset_codec_part() {
  std::visit([](auto& p) { p.reset(); }, part_);
}

std::optional<AccessUnit> AccessUnitAssembler::push(ByteView packet) {
  const std::optional<RtpHeader> rtp = parse_rtp_header(packet);
  if (!rtp) return std::nullopt;
  const bool marker = rtp->marker;
  const std::uint16_t seq = rtp->sequence;
  const std::uint32_t timestamp = rtp->timestamp;
  const std::uint32_t ssrc = rtp->ssrc;

  if (!current_ssrc_) {
    current_ssrc_ = ssrc;
  } else if (ssrc != *current_ssrc_) {
    // Late packets of the stream just left must not switch back to it. Only one former stream is
    // remembered, so after A, B, C a packet of A counts as new again.
    if (previous_ssrc_ && ssrc == *previous_ssrc_) return std::nullopt;
    previous_ssrc_ = current_ssrc_;
    current_ssrc_ = ssrc;
    // The new stream numbers its packets independently, so comparing with the old count would mean
    // nothing.
    last_seq_.reset();
    need_key_ = true;
    reset_codec_part();
  }

  if (last_seq_) {
    // The signed 16-bit difference survives wrapping: 65535 to 0 gives 1, while 0 to 65535 gives
    // -1 and is dropped as late. A duplicate gives 0.
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *last_seq_));
    if (d <= 0) return std::nullopt;
    // Something is missing, so the partial unit goes, but this packet is still used to start
    // collecting again.
    if (d >= 2) {
      need_key_ = true;
      reset_codec_part();
    }
  }
  // Recorded before the payload is looked at, so a packet without one does not appear as a gap
  // later.
  last_seq_ = seq;

  if (!rtp->payload_offset) return std::nullopt;
  const ByteView payload = packet.subspan(*rtp->payload_offset);

  const bool kept = std::visit([&](auto& p) { return p.push_payload(payload); }, part_);
  // A sender that never marks the end of a unit cannot grow it past what
  // the queue would take: the unit is dropped and a key unit awaited.
  if (std::visit([](const auto& p) { return p.over_limit(); }, part_)) {
    need_key_ = true;
    reset_codec_part();
    return std::nullopt;
  }
  // A refused packet ends no unit, even with its marker set.
  if (!kept || !marker) return std::nullopt;

  auto [data, flag] = std::visit(
      overloaded{
          [](AnnexBAssembler& p) -> std::pair<Bytes, bool> {
            if (p.empty()) return {};
            return p.take();
          },
          [](Av1Assembler& p) -> std::pair<Bytes, bool> {
            if (p.empty()) {
              // Otherwise the flag of a packet without data would make the next unit look like a
              // key unit.
              p.clear_new_sequence();
              return {};
            }
            auto [unit, fresh] = p.take();
            const bool key = fresh || av1_unit_is_key(unit);
            return {std::move(unit), key};
          },
      },
      part_);
  if (data.empty()) return std::nullopt;
  // The unit is already taken out of the part, so one held back here is lost for good.
  if (need_key_ && !flag) return std::nullopt;
  need_key_ = false;
  return AccessUnit{std::move(data), timestamp, flag};
}

}  // namespace kestrune::render::stream

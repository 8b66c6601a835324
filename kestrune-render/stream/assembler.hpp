#pragma once
// Ordered RTP packets in, whole access units out. After the start, a
// sequence gap or a new stream, units are held back until a key unit.

#include <cstdint>
#include <optional>
#include <variant>

#include "common/bytes.hpp"
#include "kestrune-render/stream/access_unit.hpp"
#include "kestrune-render/stream/video_codec.hpp"

namespace kestrune::render::stream {

class AnnexBAssembler {
 public:
  explicit AnnexBAssembler(VideoCodec codec) : codec_(codec) {}

  // False when the payload's rules discard the whole packet.
  bool push_payload(ByteView payload);
  void append_nal(ByteView nal);
  void push_fragment(ByteView nal_header, std::uint8_t fu_header, ByteView data);
  void reset();
  bool empty() const { return unit_.empty(); }
  // The unit and the open fragment hold more than a unit may.
  bool over_limit() const;
  // The finished unit and its key flag; both reset.
  std::pair<Bytes, bool> take();

 private:
  bool is_key_nal(ByteView nal) const;

  VideoCodec codec_;
  Bytes unit_;
  std::optional<Bytes> fragment_;
  bool key_ = false;
};

class Av1Assembler {
 public:
  bool push_payload(ByteView payload);
  void reset();
  bool empty() const { return unit_.empty(); }
  bool over_limit() const;
  void clear_new_sequence() { new_sequence_ = false; }
  std::pair<Bytes, bool> take();

 private:
  Bytes unit_;
  bool new_sequence_ = false;
};

// Sequence header plus frame (header), walking the OBUs of a temporal unit.
bool av1_unit_is_key(ByteView unit);

class AccessUnitAssembler {
 public:
  explicit AccessUnitAssembler(VideoCodec codec);

  std::optional<AccessUnit> push(ByteView packet);
  // Units are dropped until the next key unit (at the start, after a gap or a new stream).
  bool waiting_for_key() const { return need_key_; }

 private:
  void reset_codec_part();

  std::optional<std::uint32_t> current_ssrc_;
  std::optional<std::uint32_t> previous_ssrc_;
  std::optional<std::uint16_t> last_seq_;
  bool need_key_ = true;
  std::variant<AnnexBAssembler, Av1Assembler> part_;
};

}  // namespace kestrune::render::stream

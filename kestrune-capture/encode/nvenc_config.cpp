/*
 * Turns the encoder parameters into the numbers and records the encoder API takes. Geometry comes
 * first, because its fps feeds the rate numbers and its sizes the initialize parameters; the rate
 * numbers and the codec choice then go into a copy of the preset's configuration. The functions
 * keep no state between calls, but the initialize parameters hold a pointer to the caller's
 * configuration.
 */
#include "kestrune-capture/encode/nvenc_config.hpp"

#include <algorithm>
#include <limits>

namespace kestrune::capture::encode::nvenc {

namespace pe = platform::encoder;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Clears the lowest bit, so 1081 gives 1080 and 3 gives 2. Even sizes are needed because NV12
// halves the chroma in both directions.
std::uint32_t even_at_least_2(std::uint32_t v) { return v < 3 ? 2 : v & ~1u; }

// Multiplies in 64 bits, where two 32-bit factors cannot overflow, then clamps: 4294968 × 1000
// gives 4294967295.
std::uint32_t saturating_product(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t p = std::uint64_t{a} * b;
  return p > kU32Max ? kU32Max : static_cast<std::uint32_t>(p);
}

}  // namespace

EncodeGeometry encode_geometry(const EncoderParams& p) {
  EncodeGeometry g;
  g.width = even_at_least_2(p.width);
  g.height = even_at_least_2(p.height);
  // Swapped after rounding: 1920×1080 turned by 90 becomes 1080×1920, while 180 keeps the order.
  if (p.rotation == 90 || p.rotation == 270) std::swap(g.width, g.height);
  g.source_width = p.source_width < 2 ? g.width : p.source_width & ~1u;
  g.source_height = p.source_height < 2 ? g.height : p.source_height & ~1u;
  g.fps = std::max<std::uint32_t>(1, p.fps);
  return g;
}

std::uint32_t idr_seconds(std::optional<std::string_view> text) {
  if (!text) return kDefaultIdrSeconds;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return kDefaultIdrSeconds;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultIdrSeconds;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot wrap, however long the text is.
    if (v > kU32Max) return kDefaultIdrSeconds;
  }
  return v == 0 ? kDefaultIdrSeconds : static_cast<std::uint32_t>(v);
}

std::uint32_t bits_per_second(std::uint32_t kbps) { return saturating_product(kbps, 1000); }

// At 60 fps, 8000 kbit/s and 10 seconds: gop 600, bitrate 8000000, vbv 133333, refresh period 60
// and refresh count 30. The fps is raised to 1 first because it divides the bitrate.
RateNumbers rate_numbers(std::uint32_t fps, std::uint32_t bitrate_kbps, std::uint32_t seconds) {
  fps = std::max<std::uint32_t>(1, fps);
  RateNumbers n;
  n.gop = std::max<std::uint32_t>(1, saturating_product(fps, seconds));
  n.bitrate = bits_per_second(bitrate_kbps);
  n.vbv = n.bitrate / fps;
  n.refresh_period = fps;
  n.refresh_count = std::max<std::uint32_t>(1, fps / 2);
  return n;
}

CodecChoice codec_choice(VideoCodec codec, bool low_latency) {
  CodecChoice c;
  c.preset = low_latency ? pe::kPresetP1Guid : pe::kPresetP4Guid;
  c.tuning = low_latency ? pe::TuningInfo::UltraLowLatency : pe::TuningInfo::LowLatency;
  switch (codec) {
    case VideoCodec::H264:
      c.codec = pe::kCodecH264Guid;
      c.profile = pe::kH264ProfileHighGuid;
      break;
    case VideoCodec::Hevc:
      c.codec = pe::kCodecHevcGuid;
      c.profile = pe::kHevcProfileMainGuid;
      break;
    case VideoCodec::Av1:
      c.codec = pe::kCodecAv1Guid;
      c.profile = pe::kAv1ProfileMainGuid;
      break;
  }
  return c;
}

pe::EncodeConfig encode_config(const pe::EncodeConfig& preset, const CodecChoice& choice, VideoCodec codec,
                               const RateNumbers& n, bool intra_refresh) {
  pe::EncodeConfig c = preset;
  c.version = pe::kEncodeConfigVersion;
  c.profile_guid = choice.profile;
  // With intra refresh the picture is renewed in slices of intra blocks, so no periodic key
  // picture is scheduled; idr_period below takes the same value.
  c.gop_length = intra_refresh ? pe::kInfiniteGopLength : n.gop;
  // 1 means no B pictures, so output needs no reordering.
  c.frame_interval_p = 1;
  c.rc_params.rate_control_mode = pe::RateControlMode::Cbr;
  c.rc_params.average_bit_rate = n.bitrate;
  c.rc_params.max_bit_rate = n.bitrate;
  c.rc_params.vbv_buffer_size = n.vbv;
  c.rc_params.vbv_initial_delay = n.vbv;
  c.rc_params.zero_reorder_delay = true;
  c.rc_params.lookahead_depth = 0;
  c.rc_params.multi_pass = pe::MultiPass::Disabled;
  const std::uint32_t idr_period = intra_refresh ? pe::kInfiniteGopLength : n.gop;
  // What the three codec blocks have in common; the rest is the preset's.
  const auto common = [&](auto& block) {
    // 1 is 4:2:0, the sampling of the NV12 input.
    block.chroma_format_idc = 1;
    if (intra_refresh) {
      block.enable_intra_refresh = true;
      block.intra_refresh_period = n.refresh_period;
      block.intra_refresh_cnt = n.refresh_count;
    }
    block.idr_period = idr_period;
  };
  switch (codec) {
    case VideoCodec::H264:
      common(c.h264);
      // Parameter sets travel with the key pictures, so a receiver that joins late can start at
      // one.
      c.h264.repeat_sps_pps = true;
      c.h264.max_num_ref_frames = 1;
      c.h264.num_ref_l0 = pe::NumRefFrames::One;
      c.h264.entropy_coding_mode = pe::EntropyCodingMode::Cabac;
      break;
    case VideoCodec::Hevc:
      common(c.hevc);
      c.hevc.repeat_sps_pps = true;
      c.hevc.max_num_ref_frames_in_dpb = 1;
      break;
    case VideoCodec::Av1:
      common(c.av1);
      c.av1.repeat_seq_hdr = true;
      c.av1.max_num_ref_frames_in_dpb = 1;
      break;
  }
  return c;
}

// Stores the pointer, not a copy: `config` must stay at its address for as long as the result is
// used.
pe::InitializeParams initialize_params(const CodecChoice& choice, const EncodeGeometry& g, pe::EncodeConfig* config) {
  pe::InitializeParams p;
  p.version = pe::kInitializeParamsVersion;
  p.encode_guid = choice.codec;
  p.preset_guid = choice.preset;
  p.encode_width = g.width;
  p.encode_height = g.height;
  p.dar_width = g.width;
  p.dar_height = g.height;
  p.frame_rate_num = g.fps;
  p.frame_rate_den = 1;
  p.enable_encode_async = 0;
  p.enable_ptd = 1;
  p.encode_config = config;
  p.tuning_info = choice.tuning;
  return p;
}

}  // namespace kestrune::capture::encode::nvenc

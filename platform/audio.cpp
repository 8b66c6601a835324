/*
 * Serialises wave format records field by field, independent of struct padding and host byte
 * order, and supplies the fixed format of per-process capture.
 */
#include "platform/audio.hpp"

#include "common/byte_order.hpp"

namespace kestrune::platform::audio {

Bytes wave_format_bytes(const WaveFormat& format) {
  Bytes out;
  out.reserve(kWaveFormatExtensibleBytes);
  append_le<std::uint16_t>(out, format.format_tag);
  append_le<std::uint16_t>(out, format.channels);
  append_le<std::uint32_t>(out, format.samples_per_sec);
  append_le<std::uint32_t>(out, format.avg_bytes_per_sec);
  append_le<std::uint16_t>(out, format.block_align);
  append_le<std::uint16_t>(out, format.bits_per_sample);
  const bool extensible = format.format_tag == kFormatExtensible;
  // A plain record always says 0 here, whatever the field holds. The extensible tail is 2 + 4 + 16
  // = 22 bytes, and extra_size must already say so.
  append_le<std::uint16_t>(out, extensible ? format.extra_size : 0);
  if (extensible) {
    append_le<std::uint16_t>(out, format.valid_bits_per_sample);
    append_le<std::uint32_t>(out, format.channel_mask);
    out.insert(out.end(), format.sub_format.begin(), format.sub_format.end());
  }
  return out;
}

WaveFormat process_loopback_format() {
  WaveFormat f;
  f.format_tag = kFormatIeeeFloat;
  f.channels = 2;
  f.samples_per_sec = 48000;
  // 48000 frames of 8 bytes, each frame being two 4-byte samples.
  f.avg_bytes_per_sec = 384000;
  f.block_align = 8;
  f.bits_per_sample = 32;
  return f;
}

}  // namespace kestrune::platform::audio

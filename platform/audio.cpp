#include "platform/audio.hpp"

namespace kestrune::platform::audio {

namespace {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

Bytes wave_format_bytes(const WaveFormat& format) {
  Bytes out;
  out.reserve(kWaveFormatExtensibleBytes);
  put16(out, format.format_tag);
  put16(out, format.channels);
  put32(out, format.samples_per_sec);
  put32(out, format.avg_bytes_per_sec);
  put16(out, format.block_align);
  put16(out, format.bits_per_sample);
  const bool extensible = format.format_tag == kFormatExtensible;
  put16(out, extensible ? format.extra_size : 0);
  if (extensible) {
    put16(out, format.valid_bits_per_sample);
    put32(out, format.channel_mask);
    out.insert(out.end(), format.sub_format.begin(), format.sub_format.end());
  }
  return out;
}

}  // namespace kestrune::platform::audio

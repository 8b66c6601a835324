// Opening the endpoint of a capture and judging its mix format.

#include "kestrune-core/audio/endpoints.hpp"
#include "kestrune-core/audio/loopback.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::audio::loopback {

namespace pa = platform::audio;

std::string_view sample_format_name(SampleFormat format) {
  return format == SampleFormat::F32le ? "f32le" : "s16le";
}

// Goes from enumerator to endpoint to client to mix format, and the first step that fails names
// itself in the error text. It does not initialise the thread: callers hold a ThreadScope around
// it. Only the client and a copy of the format outlive the call.
Result<OpenedEndpoint, std::string> open_endpoint(const std::optional<std::string>& id, const AudioHost& host) {
  KR_TRY(auto enumerator, open_enumerator(host));
  std::unique_ptr<pa::Endpoint> endpoint;
  if (id) {
    auto e = enumerator->endpoint(*id);
    if (!e) return err(step_error(text::fill_fields(kGetDeviceLabel, {*id}), e.error()));
    endpoint = std::move(e).value();
  } else {
    auto e = enumerator->default_render_endpoint(pa::Role::Console);
    if (!e) return err(step_error(kDefaultEndpointLabel, e.error()));
    endpoint = std::move(e).value();
  }
  auto client = endpoint->activate_audio_client();
  if (!client) return err(step_error(kActivateClientLabel, client.error()));
  auto mix = client.value()->mix_format();
  if (!mix) return err(step_error(kGetMixFormatLabel, mix.error()));
  // The call can succeed and still bring no format, so this is tested apart from the error above
  // and before the dereference below.
  if (!mix.value()) return err(std::string(kMixFormatNull));
  return OpenedEndpoint{std::move(client).value(), *mix.value()};
}

Result<MixFormat, std::string> check_mix_format(const pa::WaveFormat& mix) {
  MixFormat f;
  // The container size decides, not the valid bits: 24 valid bits in a 32-bit container are taken
  // as f32le. The depth is judged before the channels, so a record that fails both reports its
  // depth.
  if (mix.bits_per_sample == 16) {
    f.format = SampleFormat::S16le;
  } else if (mix.bits_per_sample == 32) {
    f.format = SampleFormat::F32le;
  } else {
    return err(text::fill_fields(kUnsupportedDepth, {std::to_string(mix.bits_per_sample)}));
  }
  if (mix.channels == 0) return err(std::string(kZeroChannels));
  f.rate = mix.samples_per_sec;
  f.channels = mix.channels;
  return f;
}

Result<MixFormat, std::string> mix_format(const std::optional<std::string>& id, const AudioHost& host) {
  // Declared before the opened endpoint, so that the client is released first and the thread's
  // initialisation last, on the error paths too.
  ThreadScope thread(*host.system);
  KR_TRY(auto opened, open_endpoint(id, host));
  return check_mix_format(opened.mix);
}

}  // namespace kestrune::core::audio::loopback

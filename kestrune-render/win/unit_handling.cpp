/*
 * Carries access units from the queue to the window and keeps the counters that describe the flow.
 * play_taken drops what cannot be decoded yet and passes the rest in order to handle_unit, which
 * makes sure of a decoder, decodes, presents and calls statistics_step for each picture shown. The
 * counters live in the Renderer: units_fed and frames_out judge the current decoder, while the
 * others cover the current statistics window.
 */
#include "kestrune-render/win/unit_handling.hpp"

#include <limits>
#include <string>

#include "kestrune-render/decode/mf_decoder.hpp"
#include "kestrune-render/win/process_state.hpp"

namespace kestrune::render::win {
namespace {

// Compares before adding, so the sum cannot wrap: for 32 bits, 4294967290 plus 10 finds only 5
// left and gives the maximum. T must be unsigned and at most 64 bits wide.
template <class T>
T saturating_add(T a, std::uint64_t b) {
  const T max = std::numeric_limits<T>::max();
  return b >= static_cast<std::uint64_t>(max - a) ? max : static_cast<T>(a + b);
}

// Whole seconds plus nanoseconds, in 32-bit float.
float seconds_f32(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<float>(whole.count()) + static_cast<float>((d - whole).count()) / 1e9f;
}

void say(const UnitEnv& env, std::string_view text) {
  if (env.diag) env.diag(stream::diag_line(text));
}

// A line that a stream of bad units repeats: limited, and kept as the
// reason when no picture comes.
void say_per_unit(const UnitEnv& env, std::string_view key, const std::string& text) {
  // The key is the constant prefix, so texts that differ only in their error detail share it.
  env.limited.say(key, text);
  set_stall_reason(text);
}

// A decoder for a renderer that has none, or the one synchronous rebuild.
// False when the unit has no decoder to go to.
bool ensure_decoder(Renderer& r, const UnitEnv& env) {
  if (!r.decoder) {
    auto made = decode::MfDecoder::create(env.decoders, r.codec, kDecoderWidth, kDecoderHeight, kDecoderFps, true);
    if (!made) {
      say_per_unit(env, kDecoderInitFailed, std::string(kDecoderInitFailed) + made.error().to_string());
      return false;
    }
    r.decoder.emplace(std::move(*made));
    r.frames_out = 0;
    r.units_fed = 0;
    if (env.status) env.status(kVidsinkDec);
    return true;
  }
  // units_fed grows after this check, so with no picture from 120 units the rebuild happens when
  // the 121st arrives.
  if (r.units_fed >= kZeroOutputUnits && r.frames_out == 0 && !r.sync_only_tried) {
    // Set before the attempt, so a failed rebuild is not tried again with every further unit.
    r.sync_only_tried = true;
    say(env, std::string(kDecoderConsumed) + std::to_string(r.units_fed) + std::string(kZeroOutputRebuild));
    auto made = decode::MfDecoder::create(env.decoders, r.codec, kDecoderWidth, kDecoderHeight, kDecoderFps, false);
    if (!made) {
      say(env, std::string(kSyncOnlyRebuildFailed) + made.error().to_string());
      // The old decoder is replaced only once the new one exists, so the unit still has somewhere
      // to go.
      return true;
    }
    r.decoder.reset();
    r.decoder.emplace(std::move(*made));
    r.frames_out = 0;
    r.units_fed = 0;
  }
  return true;
}

}  // namespace

std::size_t handle_unit(Renderer& r, const stream::AccessUnit& unit, const UnitEnv& env) {
  if (!ensure_decoder(r, env)) return 0;
  // Counted before decoding, so units that end in an error also count towards the rebuild.
  r.units_fed = saturating_add(r.units_fed, 1);
  r.bytes_fed = saturating_add(r.bytes_fed, unit.data.size());
  const platform::MonoTime began = env.clock.now();
  auto pictures = r.decoder->decode(unit);
  if (!pictures) {
    say_per_unit(env, kDecodeError, std::string(kDecodeError) + pictures.error().to_string());
    return 0;
  }
  r.decode_ms_sum += seconds_f32(env.clock.now() - began) * 1000.0f;
  ++r.decode_count;
  // Counts decoded pictures, shown or not, so a presenter failure does not make the decoder look
  // silent.
  r.frames_out = saturating_add(r.frames_out, pictures->size());
  std::size_t shown = 0;
  for (const platform::DecodedPicture& picture : *pictures) {
    if (!r.present_decoded(picture)) continue;
    ++shown;
    statistics_step(r, env.clock.now(), env.status);
  }
  return shown;
}

std::size_t play_taken(Renderer& r, stream::TakenAccessUnits& taken, KeyWait& wait, const UnitEnv& env) {
  // Read before skip_to_key, which can empty the list; a pass that brought no units leaves the
  // stall reason alone.
  const bool arrived = !taken.entries.empty();
  if (skip_to_key(wait, taken, env.clock.now(), env.status) > 0 || (wait.waiting && arrived)) {
    set_stall_reason(key_wait_reason(wait));
  }
  std::size_t shown = 0;
  for (const stream::QueuedAccessUnit& entry : taken.entries) shown += handle_unit(r, entry.unit, env);
  return shown;
}

void statistics_step(Renderer& r, platform::MonoTime now, const StatusSink& status) {
  ++r.frames_presented;
  const float e = seconds_f32(now - r.stats_start);
  // The window closes with the first picture at or after one second, so e may be longer and the
  // rates divide by its real length: 90 pictures and 1,500,000 bytes in 1.5 s give 60 fps and 8
  // Mbit/s. The return also keeps e from being 0 below.
  if (e < static_cast<float>(kStatsWindow.count())) return;
  const float fps = static_cast<float>(r.frames_presented) / e;
  const float mbps = static_cast<float>(r.bytes_fed) * 8.0f / e / 1'000'000.0f;
  const float ms = r.decode_count == 0 ? 0.0f : r.decode_ms_sum / static_cast<float>(r.decode_count);
  if (status) status(vidsink_fps_line(fps, r.video_size.width, r.video_size.height, mbps, ms));
  r.frames_presented = 0;
  r.bytes_fed = 0;
  r.decode_ms_sum = 0;
  r.decode_count = 0;
  r.stats_start = now;
}

}  // namespace kestrune::render::win

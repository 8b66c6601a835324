/*
 * Carries one frame from the run context to the encoder: pending control changes go in first, so
 * that they apply to this very picture, then the submission is timed. The context holds the state
 * that lasts between frames, namely the bitrate in effect, the average and the frame index.
 */
#include "kestrune-capture/frame/frame_emission.hpp"

#include <algorithm>

#include "kestrune-capture/encode/nvenc_encoder.hpp"

namespace kestrune::capture::frame {

// A previous value of 0 means no sample yet. With previous 800 and elapsed 1600 the result is
// (1600 + 5600) / 8 = 900; clamping the sample first keeps the result within 32 bits.
std::uint32_t average_encode_us(std::uint32_t previous, std::uint64_t elapsed_us) {
  const std::uint64_t t = std::min<std::uint64_t>(elapsed_us, 4'294'967'295ULL);
  if (previous == 0) return static_cast<std::uint32_t>(t);
  return static_cast<std::uint32_t>((t + 7 * std::uint64_t{previous}) / 8);
}

void emit_frame(RunContext& context, platform::encoder::Texture& frame, bool force_key, const platform::Clock& clock) {
  const std::uint32_t wanted = context.control.bitrate_kbps.load();
  if (wanted != context.bitrate_kbps) {
    // A refusal keeps the bitrate in effect, so the next frame asks again.
    if (context.encoder.reconfigure_bitrate(wanted)) context.bitrate_kbps = wanted;
  }
  // The swap takes the request and clears it in one step. With force_key set it is not evaluated,
  // so a pending request stays for the next frame.
  if (force_key || context.control.idr.swap(false)) context.encoder.set_force_idr(true);
  const platform::MonoTime started = clock.now();
  if (context.encoder.submit(frame, context.frame_index)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - started).count();
    context.encode_us.store(average_encode_us(context.encode_us.load(), static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed))));
  }
  // A failed submission loses this frame only.
  context.frame_index += 1;
}

}  // namespace kestrune::capture::frame

#pragma once
// The frame emission both frame loops share: a changed bitrate applied
// (tried again on every frame after a refusal), a key picture when forced or
// asked for, the submission timed into the moving average of encode_us, and
// the frame counted whatever the encoder said.

#include "kestrune-capture/capture/run_context.hpp"
#include "platform/clock.hpp"
#include "platform/encoder_devices.hpp"

namespace kestrune::capture::frame {

// encode_us after a submission of `elapsed_us`: the first one as it is,
// then a moving average of weight 1/8.
std::uint32_t average_encode_us(std::uint32_t previous, std::uint64_t elapsed_us);

void emit_frame(RunContext& context, platform::encoder::Texture& frame, bool force_key, const platform::Clock& clock);

}  // namespace kestrune::capture::frame

#pragma once
// What the viewer's threads share for the life of the process about how the
// video is shown: the scaling mode (written by the command reader, read at
// every blit and by the side cursor) and whether the stream has stalled
// (main thread only; the overlay draws the stopped panel while it is set).
// A renderer rebuild resets neither.

#include <cstdint>
#include <string_view>

namespace kestrune::render::win {

enum class ScaleMode : std::uint8_t {
  Fit = 0,       // keep the aspect ratio, fit inside the window, centred
  Stretch = 1,   // fill the whole window
  Original = 2,  // one picture pixel per window pixel, centred, cropped where larger
};

inline constexpr std::string_view kFitStretch = "stretch";
inline constexpr std::string_view kFitOriginal = "original";

// The mode a `fit` word asks for: exactly "stretch" or "original", else Fit.
ScaleMode scale_mode_for_word(std::string_view word);

ScaleMode scale_mode();
void set_scale_mode(ScaleMode mode);

bool stream_stalled();
void set_stream_stalled(bool stalled);

}  // namespace kestrune::render::win

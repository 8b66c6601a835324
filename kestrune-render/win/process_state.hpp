#pragma once
// What the viewer's threads share for the life of the process about how the
// video is shown: the scaling mode (written by the command reader, read at
// every blit and by the side cursor), whether the stream has stalled
// (main thread only; the overlay draws the stopped panel while it is set),
// the view rectangle the application asks for and whether its input is
// engaged (both written by the command reader, read by the main loop).
// A renderer rebuild resets none of them.

#include <cstdint>
#include <optional>
#include <string>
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

// Why no picture comes, when the viewer can tell (the receive thread's or
// the decoding's last word on it), drawn under the stopped panel's label;
// empty when nothing is known. Behind its own lock.
void stall_reason_into(std::string& out);
void set_stall_reason(std::string_view reason);
// After a picture: the reason belongs to the stall that ended. Cheap when none is set.
void clear_stall_reason();

// The child window's place in the parent's client coordinates.
struct ViewRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ViewRect&, const ViewRect&) = default;
};

// Empty until the first `viewrect` command; nothing empties it again.
std::optional<ViewRect> view_rect();
void set_view_rect(const ViewRect& rect);

// While set, the system pointer is hidden over the video.
bool engaged();
void set_engaged(bool value);

}  // namespace kestrune::render::win

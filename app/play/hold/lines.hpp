#pragma once
// The line commands the hold task writes on the viewer program's standard
// input, and the delay budget behind "maxdelay".

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrune-core/service/wire/cursor_msgs.hpp"

namespace kestrune::app::play::hold {

inline constexpr std::string_view kTarget = "kestrune_app::play::hold";

// The viewer program's standard input as the hold task sees it: the text is
// written whole under the pipe's lock; nothing is written while no viewer
// program runs, and a failed write is ignored (the program may have exited).
class RendererInput {
 public:
  virtual ~RendererInput() = default;
  virtual void write(std::string_view text) = 0;
};

// Writes to the input when there is one.
inline void write_lines(RendererInput* input, std::string_view text) {
  if (input && !text.empty()) input->write(text);
}

std::string rtt_line(double rtt_ms);
// The target in whole microseconds: rounded toward zero, negative 0,
// beyond 32 bits the largest value.
std::string maxdelay_line(float target_ms);
std::string hold_line();
std::string cursor_line(float x, float y);
std::string cursorimg_line(const core::service::wire::CursorShape& shape);
std::string cursorhide_line();

std::uint32_t whole_micros(float ms);

// How long a missing video packet may wait before it is asked for again,
// and before it is given up, from the smoothed round trip (0: none yet).
struct DelayBudget {
  float nack_ms = 0;
  float expire_ms = 0;
};
DelayBudget delay_budget(float srtt_ms);

// After a round-trip sample: "rtt" and, when the budget moved by more than
// 15 % + 5 ms, "maxdelay", in one write. `last_maxdelay_ms` follows the
// budget whether or not a viewer program runs.
void tell_round_trip(RendererInput* input, double rtt_ms, float srtt_ms, float& last_maxdelay_ms);

}  // namespace kestrune::app::play::hold

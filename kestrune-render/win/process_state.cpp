#include "kestrune-render/win/process_state.hpp"

#include <atomic>

namespace kestrune::render::win {
namespace {

// Plain stores and loads: a change only has to show at the next blit.
std::atomic<std::uint8_t> g_scale_mode{0};
std::atomic<bool> g_stream_stalled{false};

}  // namespace

ScaleMode scale_mode_for_word(std::string_view word) {
  if (word == kFitStretch) return ScaleMode::Stretch;
  if (word == kFitOriginal) return ScaleMode::Original;
  return ScaleMode::Fit;
}

ScaleMode scale_mode() {
  const std::uint8_t v = g_scale_mode.load(std::memory_order_relaxed);
  return v <= static_cast<std::uint8_t>(ScaleMode::Original) ? static_cast<ScaleMode>(v) : ScaleMode::Fit;
}

void set_scale_mode(ScaleMode mode) { g_scale_mode.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed); }

bool stream_stalled() { return g_stream_stalled.load(std::memory_order_relaxed); }

void set_stream_stalled(bool stalled) { g_stream_stalled.store(stalled, std::memory_order_relaxed); }

}  // namespace kestrune::render::win

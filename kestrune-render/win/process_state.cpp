#include "kestrune-render/win/process_state.hpp"

#include <atomic>
#include <mutex>

namespace kestrune::render::win {
namespace {

// Plain stores and loads: a change only has to show at the next blit.
std::atomic<std::uint8_t> g_scale_mode{0};
std::atomic<bool> g_stream_stalled{false};
std::atomic<bool> g_engaged{false};

// Guards g_stall_reason only; never held while anything is drawn or written.
std::mutex g_stall_reason_mu;
std::string g_stall_reason;
std::atomic<bool> g_has_stall_reason{false};

// Guards g_view_rect only: one store per command, one read per pass.
std::mutex g_view_rect_mu;
std::optional<ViewRect> g_view_rect;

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

void stall_reason_into(std::string& out) {
  std::scoped_lock lock(g_stall_reason_mu);
  out.assign(g_stall_reason);
}

void set_stall_reason(std::string_view reason) {
  std::scoped_lock lock(g_stall_reason_mu);
  g_stall_reason.assign(reason);
  g_has_stall_reason.store(!reason.empty(), std::memory_order_relaxed);
}

void clear_stall_reason() {
  if (!g_has_stall_reason.load(std::memory_order_relaxed)) return;
  set_stall_reason({});
}

std::optional<ViewRect> view_rect() {
  std::scoped_lock lock(g_view_rect_mu);
  return g_view_rect;
}

void set_view_rect(const ViewRect& rect) {
  std::scoped_lock lock(g_view_rect_mu);
  g_view_rect = rect;
}

bool engaged() { return g_engaged.load(std::memory_order_relaxed); }

void set_engaged(bool value) { g_engaged.store(value, std::memory_order_relaxed); }

}  // namespace kestrune::render::win

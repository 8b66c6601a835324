#pragma once
// Where the child window goes in its parent: the view rectangle the
// application asked for, a one-pixel spot outside the parent when that
// rectangle has no area (which hides the window), else the parent's whole
// client area.

#include <cstdint>
#include <optional>

#include "kestrune-render/win/process_state.hpp"
#include "kestrune-render/win/renderer.hpp"

namespace kestrune::render::win {

struct Placement {
  WindowPos pos;
  PixelSize size;
  friend bool operator==(const Placement&, const Placement&) = default;
};

inline constexpr Placement kHiddenPlacement{{-1, -1}, {1, 1}};

// What an X window can be: a position of 16 signed bits, a size of 16
// unsigned bits. A rectangle beyond them is clamped, never wrapped.
constexpr std::int32_t kMinWindowCoordinate = -32768;
constexpr std::int32_t kMaxWindowCoordinate = 32767;
constexpr std::uint32_t kMaxWindowSide = 65535;

// `parent_client` is the parent's client size, nothing when it cannot be
// read (then it counts as empty); sizes below 1 become 1, and everything is
// kept within the window system's ranges.
Placement placement_for(const std::optional<ViewRect>& view, const std::optional<PixelSize>& parent_client);

// Whether the window must be placed again: the window was last placed
// elsewhere (`placed`), or the renderer's place differs, or it wants a size
// the renderer neither has nor refused last time (a refused size is retried
// only once the wanted size changes, not on every pass).
bool placement_changed(const Placement& want, const Placement& placed, const Renderer& renderer);

// A client size of the window system with each side at least 1.
PixelSize at_least_one(std::int64_t width, std::int64_t height);

}  // namespace kestrune::render::win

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

// `parent_client` is the parent's client size, nothing when it cannot be
// read (then it counts as empty); sizes below 1 become 1.
Placement placement_for(const std::optional<ViewRect>& view, const std::optional<PixelSize>& parent_client);

// A client size of the window system with each side at least 1.
PixelSize at_least_one(std::int64_t width, std::int64_t height);

}  // namespace kestrune::render::win

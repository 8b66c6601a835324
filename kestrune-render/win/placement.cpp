/*
 * Computes where the child window belongs and whether it has to be moved or resized, without
 * touching the window itself.
 */
#include "kestrune-render/win/placement.hpp"

#include <algorithm>

namespace kestrune::render::win {

namespace {

std::int32_t coordinate(std::int32_t v) { return std::clamp(v, kMinWindowCoordinate, kMaxWindowCoordinate); }

}  // namespace

PixelSize at_least_one(std::int64_t width, std::int64_t height) {
  // Clamped while still 64 bits wide, so narrowing cannot wrap: 0 becomes 1 and 70000 becomes
  // 65535.
  auto side = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, kMaxWindowSide)); };
  return {side(width), side(height)};
}

Placement placement_for(const std::optional<ViewRect>& view, const std::optional<PixelSize>& parent_client) {
  if (view) {
    // Must come before at_least_one, which would turn an empty view into a visible pixel at the
    // view's position.
    if (view->width < 1 || view->height < 1) return kHiddenPlacement;
    return {{coordinate(view->x), coordinate(view->y)}, at_least_one(view->width, view->height)};
  }
  const PixelSize client = parent_client.value_or(PixelSize{});
  return {{0, 0}, at_least_one(client.width, client.height)};
}

bool placement_changed(const Placement& want, const Placement& placed, const Renderer& renderer) {
  // A differing position counts even when the size was refused.
  if (want != placed || want.pos != renderer.window_pos) return true;
  return want.size != renderer.window_size && want.size != renderer.refused_size;
}

}  // namespace kestrune::render::win

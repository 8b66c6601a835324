#include "kestrune-render/win/placement.hpp"

#include <algorithm>

namespace kestrune::render::win {

PixelSize at_least_one(std::int64_t width, std::int64_t height) {
  auto side = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, UINT32_MAX)); };
  return {side(width), side(height)};
}

Placement placement_for(const std::optional<ViewRect>& view, const std::optional<PixelSize>& parent_client) {
  if (view) {
    if (view->width < 1 || view->height < 1) return kHiddenPlacement;
    return {{view->x, view->y}, {static_cast<std::uint32_t>(view->width), static_cast<std::uint32_t>(view->height)}};
  }
  const PixelSize client = parent_client.value_or(PixelSize{});
  return {{0, 0}, at_least_one(client.width, client.height)};
}

}  // namespace kestrune::render::win

#pragma once
// The overlay's toolkit context as a renderer holds it: shared, rebuilt
// with every renderer, at a fixed 1.25 physical pixels per logical point
// whatever the monitor's scale. The toolkit's own state joins it with the
// overlay content.

#include <memory>

namespace kestrune::render::win {

inline constexpr float kOverlayPixelsPerPoint = 1.25f;

struct OverlayContext {
  float pixels_per_point = kOverlayPixelsPerPoint;
};

inline std::shared_ptr<OverlayContext> make_overlay_context() {
  return std::make_shared<OverlayContext>(OverlayContext{kOverlayPixelsPerPoint});
}

}  // namespace kestrune::render::win

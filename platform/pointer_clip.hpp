#pragma once
// Confining the cursor to a screen rectangle. Linux has no backend yet
// (nothing is confined); the simulation is platform/sim/window_tree.hpp.

#include "platform/window_tree.hpp"

namespace kestrune::platform::pointer_clip {

class PointerClip {
 public:
  virtual ~PointerClip() = default;
  virtual void clip(window_tree::ScreenRect rect) = 0;
  virtual void unclip() = 0;
};

PointerClip& os_pointer_clip();
// Tests: nullptr restores the system's.
void set_os_pointer_clip(PointerClip* clip);

}  // namespace kestrune::platform::pointer_clip

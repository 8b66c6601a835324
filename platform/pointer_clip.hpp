#pragma once
// Confining the cursor to a screen rectangle: on Linux pointer barriers of
// the X server of DISPLAY (relative devices only; the pointer is never
// grabbed); one clip for the process, the last call wins. The simulation is
// platform/sim/window_tree.hpp.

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

#pragma once
// Moving a child window from one parent window to another: the viewer
// program's video window goes between the main window and a session window
// while the program keeps running.
//
// On Linux the X server of DISPLAY answers (a child's process is its
// _NET_WM_PID); the simulation is platform/sim/window_reparent.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform::window_reparent {

struct ChildWindow {
  std::uint64_t window = 0;
  // The owning process; none when the window does not say.
  std::optional<std::uint32_t> process;
};

// Several threads may share one.
class Reparent {
 public:
  virtual ~Reparent() = default;
  // The direct children of `parent`, bottom to top.
  virtual Result<std::vector<ChildWindow>, std::string> children_of(std::uint64_t parent) = 0;
  // Gives `child` the parent `target` at (0, 0); an error when the server
  // refused (the error's text).
  virtual Result<void, std::string> reparent(std::uint64_t child, std::uint64_t target) = 0;
};

Reparent& os_reparent();
// Tests: nullptr restores the system's.
void set_os_reparent(Reparent* reparent);

}  // namespace kestrune::platform::window_reparent

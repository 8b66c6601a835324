#pragma once
// The one place that connects the window-event handler to the features it
// calls: the session-window registry, the keyboard capture, the capture
// owner and the terminal windows.

#include "app/shell/window_events.hpp"

namespace kestrune::app {

// Fills every hook that is still empty.
void wire_window_event_hooks(shell::WindowEventHooks& hooks);

}  // namespace kestrune::app

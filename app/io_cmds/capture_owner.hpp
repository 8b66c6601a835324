#pragma once
// The window that holds the viewer's keyboard and mouse capture.

#include <string>

namespace kestrune::app::io_cmds {

// A window is going away: the capture it holds ends with it.
void release_window_capture(const std::string& label);

}  // namespace kestrune::app::io_cmds

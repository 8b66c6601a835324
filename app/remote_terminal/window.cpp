#include "app/remote_terminal/window.hpp"

namespace kestrune::app::remote_terminal {

// No remote terminal can be opened in this build, so every id is unknown.
void window_closed(const shell::AppHandle&, std::uint64_t) {}

}  // namespace kestrune::app::remote_terminal

#include "app/io_cmds/capture_owner.hpp"

namespace kestrune::app::io_cmds {

// No window can start a capture in this build, so none holds one.
void release_window_capture(const std::string&) {}

}  // namespace kestrune::app::io_cmds

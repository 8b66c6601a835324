#pragma once
// A child's error output in the application's log: each line a WARN record.

#include <string_view>

#include "platform/descriptor.hpp"

namespace kestrune::app::process {

inline constexpr std::string_view kRenderTarget = "kestrune_render";

// Reads the read end of a child's standard error pipe line by line and logs
// each line without its ending. Ends at the end of the stream, on a read
// error or on a line that is not UTF-8; the pipe is closed then. Blocks: it
// runs on a thread of its own.
void log_stderr_lines(platform::OwnedFd pipe);

}  // namespace kestrune::app::process

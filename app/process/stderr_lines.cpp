/*
 * Moves the pipe into a line reader and passes the lines it yields to the log as warnings, reusing
 * one string as the buffer.
 */
#include "app/process/stderr_lines.hpp"

#include <string>

#include "app/process/line_reader.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::process {

void log_stderr_lines(platform::OwnedFd pipe) {
  LineReader reader(std::move(pipe));
  std::string line;
  while (reader.read_line(line)) {
    if (!core::text::is_valid_utf8(line)) break;
    core::log::warn(kRenderTarget, without_line_ending(line));
    reuse_line_buffer(line);
  }
}

}  // namespace kestrune::app::process

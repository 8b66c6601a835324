#pragma once
// Process-wide signal dispositions.

namespace kestrune::platform {

// A write to a pipe or socket whose reader has gone becomes an ordinary
// EPIPE error instead of killing the process.
void ignore_sigpipe();

}  // namespace kestrune::platform

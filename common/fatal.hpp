#pragma once
// A broken invariant: report the message and abort the process.

#include <string_view>

namespace kestrune {

[[noreturn]] void fatal(std::string_view message);

// The logging layer installs a hook so the fatal message reaches the log too.
using FatalHook = void (*)(std::string_view message);
void set_fatal_hook(FatalHook hook);

}  // namespace kestrune

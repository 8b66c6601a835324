/*
 * Ends the process on a broken invariant, handing the message to the installed hook, then to
 * stderr, and aborting if the hook returns.
 */
#include "common/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kestrune {
namespace {
std::atomic<FatalHook> g_hook{nullptr};
}

void set_fatal_hook(FatalHook hook) { g_hook.store(hook); }

void fatal(std::string_view message) {
  if (auto hook = g_hook.load()) hook(message);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kestrune

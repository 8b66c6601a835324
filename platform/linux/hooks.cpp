/*
 * Supplies a hook system whose threads refuse each hook with a readable message, and lets another
 * HookSystem stand in for it. os_hooks reads the replacement on each call, so a reference fetched
 * earlier stays with the system it came from.
 */
#include "platform/input_hooks.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace kestrune::platform::hooks {

namespace {

// No X11 backend yet: every keyboard hook fails, so the capture ends its
// hook thread at once and nothing is captured.
class LinuxHookThread final : public HookThread {
 public:
  Result<void, std::string> install_keyboard(KeyboardProc) override {
    return err(std::string("keyboard capture is not available on this display"));
  }
  Result<void, std::string> install_mouse(MouseProc) override {
    return err(std::string("mouse capture is not available on this display"));
  }
  Result<void, std::string> pump() override { return err(std::string("no hooks installed")); }
  void remove() override {}
};

class LinuxHooks final : public HookSystem {
 public:
  std::unique_ptr<HookThread> open_thread() override { return std::make_unique<LinuxHookThread>(); }
  // False tells the caller that no thread took the request.
  bool post_quit(std::uint32_t) override { return false; }
  std::uint32_t current_thread_id() override { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }
};

// Not owned: the object must outlive its use here. Null brings back the built-in system.
std::atomic<HookSystem*> replaced{nullptr};

}  // namespace

HookSystem& os_hooks() {
  static LinuxHooks system;
  if (auto* r = replaced.load()) return *r;
  return system;
}

void set_os_hooks(HookSystem* system) { replaced.store(system); }

}  // namespace kestrune::platform::hooks

#pragma once
// Low-level keyboard and mouse hooks of the application's own windows: a
// procedure sees every key and mouse record on its way to those windows and
// answers whether it is consumed. The records keep the values of the
// system's hook records (virtual key, scan code, flags, message; mouse:
// message, screen point, mouse data, flags), so the capture procedures read
// them unchanged whatever serves them. There is no whole-machine scope: keys
// of other programs are never seen.
//
// On Linux (X11, XInput 2.2 or later) there are no such hooks: the hook
// thread holds grabs on the application's own windows instead, as the
// capture's grab plan asks (below), and a record the procedure passes goes
// on to the focused window as a sent event. Without XInput 2.2, installing
// the keyboard hook fails. The simulation (platform/sim/input_hooks.hpp)
// feeds scripted records on the hook thread and records what reached the
// desktop.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform::hooks {

// Flags of KeyboardRecord.
inline constexpr std::uint32_t kKeyInjected = 0x10;
inline constexpr std::uint32_t kKeyUp = 0x80;
// Flags of MouseRecord.
inline constexpr std::uint32_t kMouseInjected = 0x01;
inline constexpr std::uint32_t kMouseLowerInjected = 0x02;

// Messages.
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmKeyUp = 0x0101;
inline constexpr std::uint32_t kWmSysKeyDown = 0x0104;
inline constexpr std::uint32_t kWmSysKeyUp = 0x0105;
inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLeftDown = 0x0201;
inline constexpr std::uint32_t kWmLeftUp = 0x0202;
inline constexpr std::uint32_t kWmRightDown = 0x0204;
inline constexpr std::uint32_t kWmRightUp = 0x0205;
inline constexpr std::uint32_t kWmMiddleDown = 0x0207;
inline constexpr std::uint32_t kWmMiddleUp = 0x0208;
inline constexpr std::uint32_t kWmMouseWheel = 0x020A;
inline constexpr std::uint32_t kWmXButtonDown = 0x020B;
inline constexpr std::uint32_t kWmXButtonUp = 0x020C;
inline constexpr std::uint32_t kWmMouseHWheel = 0x020E;

struct KeyboardRecord {
  std::uint32_t message = kWmKeyDown;
  std::uint32_t vk = 0;
  std::uint32_t scan = 0;
  std::uint32_t flags = 0;
};

struct MouseRecord {
  std::uint32_t message = kWmMouseMove;
  std::int32_t x = 0;  // screen point
  std::int32_t y = 0;
  std::uint32_t mouse_data = 0;  // the wheel delta in the high word
  std::uint32_t flags = 0;
};

enum class Verdict { Pass, Consume };

using KeyboardProc = std::function<Verdict(const KeyboardRecord&)>;
using MouseProc = std::function<Verdict(const MouseRecord&)>;

// The hooks of the thread that opened it; used on that thread only.
class HookThread {
 public:
  virtual ~HookThread() = default;
  virtual Result<void, std::string> install_keyboard(KeyboardProc proc) = 0;
  virtual Result<void, std::string> install_mouse(MouseProc proc) = 0;
  // Runs the procedures until post_quit names this thread (ok) or the
  // source fails (the error).
  virtual Result<void, std::string> pump() = 0;
  // Removes both hooks; harmless when none is installed.
  virtual void remove() = 0;
};

// Several threads may share one.
class HookSystem {
 public:
  virtual ~HookSystem() = default;
  // The hooks of the calling thread.
  virtual std::unique_ptr<HookThread> open_thread() = 0;
  // Ends that thread's pump; false when no such thread pumps or will.
  virtual bool post_quit(std::uint32_t thread_id) = 0;
  // Never 0.
  virtual std::uint32_t current_thread_id() = 0;
};

// What a grabbing backend holds. Released: only the hotkeys Ctrl+Shift+Q
// and Ctrl+Shift+F12, on the application's top-level windows (they fire
// only while the focus is in one of them or below). Engaged: the whole
// keyboard, and with `mouse` the pointer, on the session's window.
struct GrabPlan {
  bool engaged = false;
  bool mouse = false;
  std::uint64_t session_window = 0;
  std::vector<std::uint64_t> toplevels;
};

// Modifier bits of `GrabAdvisor::sync_modifiers`.
inline constexpr std::uint8_t kHeldLeftCtrl = 1;
inline constexpr std::uint8_t kHeldRightCtrl = 2;
inline constexpr std::uint8_t kHeldLeftShift = 4;
inline constexpr std::uint8_t kHeldRightShift = 8;
inline constexpr std::uint8_t kHeldLeftAlt = 16;
inline constexpr std::uint8_t kHeldRightAlt = 32;

// Set by the capture before its hook thread starts; called on the hook thread.
struct GrabAdvisor {
  std::function<GrabPlan()> plan;
  // The virtual key of an evdev key code; above 255 when there is none.
  std::function<std::uint32_t(std::uint32_t evdev)> vk_from_evdev;
  // While released the modifier presses are not seen: the modifiers held
  // as the server has them, given before a grabbed key's record.
  std::function<void(std::uint8_t held)> sync_modifiers;
};
void set_grab_advisor(GrabAdvisor advisor);
// Wakes every pumping hook thread to apply the plan again (engagement,
// release, stop, a change of the top-level windows).
void refresh_grabs();

struct X11HookOptions {
  // Tests only: XTest input counts as physical (Xvfb has no other input).
  bool xtest_counts_as_physical = false;
};
// The X11 hook system of the server DISPLAY names.
std::unique_ptr<HookSystem> make_x11_hooks(X11HookOptions options);

// The process's hook system (the Linux one unless a test replaced it).
HookSystem& os_hooks();
// Tests: replaces the process's hook system; nullptr restores the Linux one.
void set_os_hooks(HookSystem* system);

}  // namespace kestrune::platform::hooks

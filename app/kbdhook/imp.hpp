#pragma once
// The keyboard and mouse capture: while a play session is shown, the local
// keys (and on request the mouse) are consumed and queued for the host, and
// a few local hotkeys act. Two mechanisms exist: a filter driver thread, or
// hooks of the application's windows on a hook thread. One capture serves
// one play session at a time. Nothing here logs a key code or a character.
//
// Lock order: the capture lock, then a sink's lock, then the clip lock. UI
// events are emitted, and the cursor unclipped, after the capture lock is
// released; `InputSink::deliver` is never called with it held.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "platform/clock.hpp"
#include "platform/input_hooks.hpp"
#include "platform/kbd_driver.hpp"

namespace kestrune::app::play {
struct InputSink;
}

namespace kestrune::app::kbdhook {

inline constexpr std::string_view kTarget = "kestrune_app::kbdhook::imp";
inline constexpr std::string_view kCaptureReleased = "kbd capture RELEASED";

// Process-wide flags, read without a lock by the capture threads.
extern std::atomic<bool> capture_active;
extern std::atomic<bool> engaged;
extern std::atomic<bool> capture_mouse;
extern std::atomic<bool> sticky_engagement;
extern std::atomic<bool> auto_engage;
extern std::atomic<bool> app_focused;  // true at process start
extern std::atomic<bool> hook_thread_running;

enum class CaptureMechanism { Undecided, Interception, LowLevelHooks };
// Leaves Undecided at the first start and never changes afterwards.
CaptureMechanism capture_mechanism();

// Held modifier bits.
inline constexpr std::uint8_t kModLeftCtrl = 1;
inline constexpr std::uint8_t kModRightCtrl = 2;
inline constexpr std::uint8_t kModLeftShift = 4;
inline constexpr std::uint8_t kModRightShift = 8;
inline constexpr std::uint8_t kModLeftAlt = 16;
inline constexpr std::uint8_t kModRightAlt = 32;

// Everything under the capture lock.
struct CaptureState {
  std::optional<shell::AppHandle> app;
  std::shared_ptr<play::InputSink> sink;
  std::uint64_t session_id = 0;
  // The native window that shows the session (set by confinement).
  std::optional<std::uint64_t> window;
  std::uint32_t hook_thread_id = 0;
  std::uint8_t modifiers = 0;
  std::uint8_t hotkey_held = 0;   // Q 1, F12 2, Z 4
  std::uint8_t hotkey_fired = 0;
  std::optional<platform::MonoTime> rctrl_older;
  std::optional<platform::MonoTime> rctrl_newer;
};

std::mutex& capture_lock();
CaptureState& capture_state();  // under capture_lock()

// Never refused: a start while a capture runs replaces its session, sink and mouse choice.
void start_capture(const shell::AppHandle& app, std::shared_ptr<play::InputSink> sink, bool mouse,
                   std::uint64_t session_id);
// Harmless when nothing runs.
void stop_capture();

// One captured key of either mechanism; true: consumed (kept from the desktop).
bool handle_key(std::uint16_t code, bool down);

platform::hooks::Verdict keyboard_hook_proc(const platform::hooks::KeyboardRecord& event);
platform::hooks::Verdict mouse_hook_proc(const platform::hooks::MouseRecord& event);
// The bodies of the two capture threads.
void hook_thread();
void interception_thread();

// With the capture lock held: ends engagement and sends the host a release
// for everything held (and Right Ctrl when `right_ctrl`). Answers whether
// engagement was on.
bool release_held(CaptureState& state, bool right_ctrl);

// After `InputSink::deliver` found or left `sink` disabled (without its lock
// held): when it is the captured sink, engagement ends with "kbd-released".
void release_check(play::InputSink& sink);

// A grabbing hook backend sees no modifier press while released: it gives
// the held ones (the bits above) before a grabbed key.
void sync_modifiers(std::uint8_t held);

// The application's top-level windows, where the hook thread holds the
// released hotkeys; replaced whenever a window comes or goes.
void set_app_toplevels(std::vector<std::uint64_t> windows);

// The monotonic clock of the Right Ctrl triple press (the system's unless set).
void set_clock(const platform::Clock* clock);

// Tests only: stops capture, waits (bounded) for the hook thread to end and
// puts every flag, the mechanism and the records back as at process start.
// False when the hook thread did not end in time.
bool reset_for_tests();

}  // namespace kestrune::app::kbdhook

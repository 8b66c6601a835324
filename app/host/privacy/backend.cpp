/*
 * Runs the privacy mode on a detached thread and tells the caller whether it started.
 * `backend_start` waits on a shared report, which the thread fills once the screen is open, the
 * monitors are covered and the local input is held, or at the first of these steps that fails.
 * From then on the thread turns each local event into a hook record, asks the blocker's procedures
 * for a verdict, and periodically renews the windows and the input hold. Setting the stop flag or
 * a broken screen ends the loop, after which input is released and the windows are closed.
 */
#include "app/host/privacy/backend.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/host/privacy/privacy.hpp"
#include "app/kbdhook/keys.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::host::privacy {

namespace {

namespace hooks = platform::hooks;
using platform::privacy::KeyName;
using platform::privacy::LocalEvent;
using platform::privacy::Screen;
using Clock = std::chrono::steady_clock;

// The first paces the monitor check and also bounds each wait for events, and so how long a set
// stop flag can go unnoticed while waiting.
constexpr auto kWindowCheck = std::chrono::milliseconds(250);
constexpr auto kHoldCheck = std::chrono::seconds(5);

// Keeps runs apart: a run holds it from its first step to its last.
std::mutex backend_lock;

// The one-shot start report; the starter may have stopped waiting.
struct StartReport {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;

  // Only the first report counts; after the starter has given up and set `done` itself, a late one
  // is dropped.
  void send(std::optional<std::string> e) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    error = std::move(e);
    cv.notify_all();
  }
};

std::uint32_t vk_of_key(Screen& screen, unsigned keycode) {
  switch (screen.key_name(keycode)) {
    case KeyName::LeftCtrl: return kVkLControl;
    case KeyName::RightCtrl: return kVkRControl;
    case KeyName::LeftAlt: return kVkLMenu;
    case KeyName::RightAlt: return kVkRMenu;
    case KeyName::LeftWin: return kVkLWin;
    case KeyName::RightWin: return kVkRWin;
    case KeyName::P: return kVkP;
    case KeyName::Other: break;
  }
  // X keycodes are evdev codes plus 8, so keycode 38 is looked up as evdev 30. Keycodes below 8
  // have no evdev code and become 256 to 263, outside the range of virtual keys, so they cannot be
  // mistaken for one.
  return keycode >= 8 ? kbdhook::vk_from_evdev(keycode - 8) : 256 + keycode;
}

// X buttons 1, 3, 2, 8, 9 are the mouse's virtual keys 1, 2, 4, 5, 6.
std::optional<std::uint32_t> vk_of_button(unsigned button) {
  switch (button) {
    case 1: return kVkLButton;
    case 3: return kVkRButton;
    case 2: return kVkMButton;
    case 8: return kVkXButton1;
    case 9: return kVkXButton2;
    default: return std::nullopt;
  }
}

// Tells the blocker which keys and buttons were already down when the run began, as their presses
// came before any event this run will see.
void fill_held(Screen& screen) {
  std::array<bool, 256> down{};
  for (unsigned k : screen.keys_down()) {
    const auto vk = vk_of_key(screen, k);
    if (vk < 256) down[vk] = true;
  }
  for (unsigned b : screen.buttons_down()) {
    if (const auto vk = vk_of_button(b)) down[*vk] = true;
  }
  fill_held_at_start([&down](std::uint32_t vk) { return vk < 256 && down[vk]; });
}

hooks::MouseRecord mouse_record(const LocalEvent& e) {
  hooks::MouseRecord r;
  r.x = e.x;
  r.y = e.y;
  const bool down = e.kind == LocalEvent::Kind::ButtonDown;
  switch (e.kind) {
    case LocalEvent::Kind::Motion: r.message = hooks::kWmMouseMove; return r;
    default: break;
  }
  switch (e.code) {
    case 1: r.message = down ? hooks::kWmLeftDown : hooks::kWmLeftUp; break;
    case 3: r.message = down ? hooks::kWmRightDown : hooks::kWmRightUp; break;
    case 2: r.message = down ? hooks::kWmMiddleDown : hooks::kWmMiddleUp; break;
    case 4:
    case 5:
      r.message = hooks::kWmMouseWheel;
      // The wheel step goes in the high 16 bits as a signed value: 120 gives 0x00780000 and -120
      // gives 0xFF880000. The cast to 16 bits comes first so the sign does not spread further.
      r.mouse_data = static_cast<std::uint32_t>(static_cast<std::uint16_t>(e.code == 4 ? 120 : -120)) << 16;
      break;
    case 6:
    case 7:
      r.message = hooks::kWmMouseHWheel;
      r.mouse_data = static_cast<std::uint32_t>(static_cast<std::uint16_t>(e.code == 7 ? 120 : -120)) << 16;
      break;
    case 8:
    case 9:
      r.message = down ? hooks::kWmXButtonDown : hooks::kWmXButtonUp;
      // The high half names the X button: 8 becomes 1 and 9 becomes 2.
      r.mouse_data = (e.code - 7) << 16;
      break;
    default:
      // Further buttons have no message of their own; they go as a move and are swallowed.
      r.message = hooks::kWmMouseMove;
      break;
  }
  return r;
}

// Hands one local event to the procedures and carries out a pass.
void judge(Screen& screen, const LocalEvent& e) {
  switch (e.kind) {
    case LocalEvent::Kind::KeyDown:
    case LocalEvent::Kind::KeyUp: {
      const bool up = e.kind == LocalEvent::Kind::KeyUp;
      hooks::KeyboardRecord r{up ? hooks::kWmKeyUp : hooks::kWmKeyDown, vk_of_key(screen, e.code),
                              e.code >= 8 ? e.code - 8 : 0, up ? hooks::kKeyUp : 0u};
      // The procedure sees both presses and releases, but a pass has an effect only for a release,
      // which is then handed on to the screen.
      if (keyboard_hook_proc(kHcAction, r.message, &r) == hooks::Verdict::Pass && up) screen.pass_key_release(e.code);
      break;
    }
    default: {
      const hooks::MouseRecord r = mouse_record(e);
      if (mouse_hook_proc(kHcAction, r.message, &r) == hooks::Verdict::Pass &&
          e.kind == LocalEvent::Kind::ButtonUp) {
        screen.pass_button_release(e.code);
      }
      break;
    }
  }
}

void close_all(Screen& screen, std::vector<BlackWindow>& list) {
  for (const auto& w : list) screen.close_black_window(w.window);
  list.clear();
}

void backend_thread(StopFlag stop, std::shared_ptr<StartReport> reply, ScreenOpener open, LocalOff off) {
  platform::set_current_thread_name("privacy-win");
  // Waits for an earlier run to finish undoing itself. As it is declared before the screen, it is
  // released last, after the screen object is gone.
  std::lock_guard run(backend_lock);
  auto opened = open();
  if (!opened) {
    reply->send(opened.error());
    return;
  }
  Screen& screen = *opened.value();
  // The turn-off and the held keys are set before input is held, so the blocker is ready for the
  // first event that `judge` hands it.
  set_off_by_local_keys(off);
  fill_held(screen);
  std::vector<BlackWindow> list;
  // Some windows may exist even on failure, so the list is closed before the error is reported.
  if (auto made = create_black_windows(screen, list); !made) {
    close_all(screen, list);
    reply->send(made.error());
    return;
  }
  if (auto held = screen.hold_local_input(); !held) {
    close_all(screen, list);
    reply->send(held.error());
    return;
  }
  // Success is reported only now, with every monitor covered and the input held.
  reply->send(std::nullopt);
  auto window_check = Clock::now();
  auto hold_check = window_check;
  while (!stop->load(std::memory_order_acquire)) {
    if (screen.broken()) break;
    // Time left until the next window check; when judging events took 310 ms it is -60 ms and is
    // clamped to 0, so events are still fetched once before the check.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(window_check + kWindowCheck - Clock::now());
    for (const auto& e : screen.wait(std::clamp(left, std::chrono::milliseconds(0), kWindowCheck))) judge(screen, e);
    const auto now = Clock::now();
    if (now - window_check < kWindowCheck) continue;
    window_check = now;
    retry_stream_moves();
    // A failure here is only logged and the run goes on; the next check 250 ms later tries again.
    if (auto made = create_black_windows(screen, list); !made) {
      core::log::warn(kBackendLogTarget, kMonitorUncoveredLog, {{"error", made.error()}});
    }
    // Reached only after a window check, so the hold is renewed at the first such check at least 5
    // s after the last attempt, whether that one worked or not.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - hold_check) < kHoldCheck) continue;
    if (auto held = screen.hold_local_input(); !held) {
      core::log::warn(kBackendLogTarget, kHooksAgainLog, {{"error", held.error()}});
    }
    hold_check = now;
  }
  screen.release_local_input();
  close_all(screen, list);
}

}  // namespace

Result<void, std::string> create_black_windows(Screen& screen, std::vector<BlackWindow>& list) {
  auto monitors = screen.monitors();
  if (!monitors) return Err(monitors.error());
  const auto& rects = monitors.value();
  // Windows are matched by exact rectangle: a monitor going from 1920x1080 to 1280x720 loses its
  // old window here and gets a new one below. If the monitors cannot be read, the list is left
  // untouched.
  std::erase_if(list, [&](const BlackWindow& w) {
    if (std::find(rects.begin(), rects.end(), w.rect) != rects.end()) return false;
    screen.close_black_window(w.window);
    return true;
  });
  for (const auto& r : rects) {
    // Mirrored monitors with the same rectangle share one window.
    if (std::any_of(list.begin(), list.end(), [&](const BlackWindow& w) { return w.rect == r; })) continue;
    auto made = screen.open_black_window(r);
    if (!made) return Err(made.error());
    list.push_back(BlackWindow{r, made.value()});
  }
  std::vector<std::uint64_t> ids;
  for (const auto& w : list) ids.push_back(w.window);
  screen.raise(ids);
  return {};
}

std::optional<std::string> backend_start(const StopFlag& stop, const BackendOptions& options) {
  ScreenOpener open = options.open;
  if (!open) {
    // Availability matters only for the default opener; a given one is used as it is.
    if (!platform::privacy::available()) return std::string(platform::privacy::kUnavailableText);
    open = [] { return platform::privacy::open_screen(); };
  }
  // Shared with the thread, so a late report still has somewhere to go after this function has
  // returned.
  auto reply = std::make_shared<StartReport>();
  try {
    std::thread(backend_thread, stop, reply, std::move(open), options.off ? options.off : &turned_off_by_keys)
        .detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  std::unique_lock lock(reply->mu);
  if (!reply->cv.wait_for(lock, options.start_limit, [&] { return reply->done; })) {
    // A late run still starts; the caller sets its flag and the run undoes itself.
    reply->done = true;
    return std::string(kNoThreadText);
  }
  // Read under the report's lock; empty means the run is active.
  return reply->error;
}

}  // namespace kestrune::app::host::privacy

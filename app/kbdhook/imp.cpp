/*
 * Takes keyboard and mouse events from low-level hooks or from a driver, watches for hotkeys, and
 * delivers input to the session's sink while engaged. start_capture installs the sink, settles
 * engagement and picks the mechanism on first use; stop_capture releases held input and drops the
 * sink. Both mechanisms send keys through handle_key, whose result says whether the local system
 * still sees the key. Shared state sits behind capture_lock, which is taken before a sink's own
 * lock, while atomics give the event threads a quick check. Input is delivered after the capture
 * lock is released.
 */
#include "app/kbdhook/imp.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/kbdhook/engage.hpp"
#include "app/kbdhook/keys.hpp"
#include "app/play/play_session.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/window_tree.hpp"

namespace kestrune::app::kbdhook {

namespace log = core::log;
namespace hooks = platform::hooks;
namespace wire = core::service::wire;
namespace drv = platform::kbd_driver;

// Read without a lock on each event; while it is false, both mechanisms let events through.
std::atomic<bool> capture_active{false};
std::atomic<bool> engaged{false};
std::atomic<bool> capture_mouse{false};
// Copied from auto_engage at each start; while set, losing the focus does not release the capture.
std::atomic<bool> sticky_engagement{false};
std::atomic<bool> auto_engage{false};
std::atomic<bool> app_focused{true};
// Claimed with an exchange at a start, so a hook thread that is already running is reused.
std::atomic<bool> hook_thread_running{false};

namespace {

constexpr std::uint16_t kCodeLeftCtrl = 29;
constexpr std::uint16_t kCodeRightCtrl = 97;
constexpr std::uint16_t kCodeLeftShift = 42;
constexpr std::uint16_t kCodeRightShift = 54;
constexpr std::uint16_t kCodeLeftAlt = 56;
constexpr std::uint16_t kCodeRightAlt = 100;

// One bit per hotkey, so hotkey_held and hotkey_fired can track several keys at once.
constexpr std::uint8_t kHotQ = 1;
constexpr std::uint8_t kHotF12 = 2;
constexpr std::uint8_t kHotZ = 4;

// Decided by the first start_capture and kept for later ones; reset_for_tests makes it undecided
// again.
std::atomic<CaptureMechanism> mechanism{CaptureMechanism::Undecided};
// Written once, before the mechanism becomes Interception.
std::optional<drv::DriverApi> driver_api;
// Not owned: a clock set here must outlive its use. Null selects the real monotonic clock.
std::atomic<const platform::Clock*> clock_override{nullptr};
// Hook threads started and not yet ended (for the tests' reset).
std::atomic<int> hook_threads_alive{0};
// Under the capture lock: the generation of the newest hook thread started,
// and the generation of the thread whose id `hook_thread_id` holds. A stop
// that finds an older thread's id (it is still ending) must not give up the
// newest one, which has not recorded its id yet and will serve the next start.
std::uint64_t hook_gen_started = 0;
std::uint64_t hook_gen_recorded = 0;

platform::MonoTime now() {
  const auto* c = clock_override.load();
  return c ? c->now() : platform::MonoClock::now();
}

void emit_if_set(const std::optional<shell::AppHandle>& app, std::string_view event) {
  if (app) shell::emit_all(*app, event, core::json::Value());
}

// Zero means the key is no modifier, which handle_key uses as its test.
std::uint8_t modifier_bit(std::uint16_t code) {
  switch (code) {
    case kCodeLeftCtrl: return kModLeftCtrl;
    case kCodeRightCtrl: return kModRightCtrl;
    case kCodeLeftShift: return kModLeftShift;
    case kCodeRightShift: return kModRightShift;
    case kCodeLeftAlt: return kModLeftAlt;
    case kCodeRightAlt: return kModRightAlt;
    default: return 0;
  }
}

// A capture thread the system cannot create ends the process.
[[noreturn]] void spawn_failed() { fatal("failed to spawn thread"); }

// The thread is detached and cannot be joined, which is why hook threads are counted in
// hook_threads_alive.
template <class F>
void spawn_thread(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    spawn_failed();
  }
}

void hook_thread_of(std::uint64_t generation);

void start_hook_thread() {
  std::uint64_t generation = 0;
  {
    std::scoped_lock hold(capture_lock());
    // Numbered before the thread exists, so a stop in the meantime sees that the newest thread has
    // not recorded itself yet.
    generation = ++hook_gen_started;
  }
  // Counted before the spawn, so reset_for_tests cannot read zero while a thread is still
  // starting.
  hook_threads_alive.fetch_add(1);
  spawn_thread([generation] {
    hook_thread_of(generation);
    hook_threads_alive.fetch_sub(1);
  });
}

// Under the sink lock: queues the releases without waiting; what does not fit goes to a flush task.
void queue_releases(play::InputSink& sink, const std::shared_ptr<play::InputSink>& shared) {
  std::vector<wire::InputEvent> list;
  list.reserve(sink.held_keys.size() + sink.held_buttons.size());
  for (auto code : sink.held_keys) list.emplace_back(wire::Key{code, false});
  for (auto button : sink.held_buttons) list.emplace_back(wire::PointerButton{button, false});
  // Cleared before the queue is checked: without a queue the held input is forgotten, not kept for
  // later.
  sink.held_keys.clear();
  sink.held_buttons.clear();
  if (!sink.queue) return;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto sent = sink.queue.try_send(list[i]);
    if (sent == core::runtime::TrySend::Sent) continue;
    if (sent == core::runtime::TrySend::Closed) return;
    // With four releases and a queue that takes two, i is 2 and the last two go to the task in
    // order. While flushing is set, engage refuses, so new input cannot overtake these releases.
    sink.flushing = true;
    play::InputSink::flush_task(std::vector<wire::InputEvent>(list.begin() + static_cast<std::ptrdiff_t>(i), list.end()),
                                shared);
    return;
  }
}

std::mutex& toplevels_lock() {
  static std::mutex mu;
  return mu;
}
std::vector<std::uint64_t>& toplevels() {
  static std::vector<std::uint64_t> windows;
  return windows;
}

// What the grabbing backend holds: nothing while capture is off; the
// hotkeys on our windows while released; everything while engaged.
hooks::GrabPlan grab_plan() {
  hooks::GrabPlan plan;
  // The default plan asks for nothing, which is how stopping a capture gives up the grabs.
  if (!capture_active.load()) return plan;
  {
    // Released before the capture lock is taken, so the two are not nested here.
    std::scoped_lock hold(toplevels_lock());
    plan.toplevels = toplevels();
  }
  std::scoped_lock hold(capture_lock());
  plan.engaged = engaged.load() && capture_state().sink != nullptr;
  plan.mouse = capture_mouse.load();
  plan.session_window = capture_state().window.value_or(0);
  return plan;
}

void install_grab_advisor() {
  static std::once_flag once;
  // Later starts find the advisor in place; it reads current state at each call, so it needs no
  // renewal.
  std::call_once(once, [] {
    hooks::set_grab_advisor(hooks::GrabAdvisor{
        .plan = grab_plan,
        .vk_from_evdev = [](std::uint32_t evdev) { return vk_from_evdev(evdev); },
        .sync_modifiers = [](std::uint8_t held) { sync_modifiers(held); },
    });
  });
}

}  // namespace

// Replaces the whole mask instead of merging, so a modifier whose release handle_key did not see
// does not stay set.
void sync_modifiers(std::uint8_t held) {
  std::scoped_lock hold(capture_lock());
  capture_state().modifiers = held;
}

void set_app_toplevels(std::vector<std::uint64_t> windows) {
  {
    std::scoped_lock hold(toplevels_lock());
    toplevels() = std::move(windows);
  }
  hooks::refresh_grabs();
}

CaptureMechanism capture_mechanism() { return mechanism.load(); }

std::mutex& capture_lock() {
  static std::mutex mu;
  return mu;
}

CaptureState& capture_state() {
  static CaptureState state;
  return state;
}

void set_clock(const platform::Clock* clock) { clock_override.store(clock); }

// The caller holds the capture lock and must not hold the sink's, which is taken here. Returns
// whether the capture was engaged; the sink is disabled and its held input released in either
// case. The hotkey bits are left alone, so handle_key still recognises repeats of the key that
// caused the release.
bool release_held(CaptureState& state, bool right_ctrl) {
  state.modifiers = 0;
  state.rctrl_older.reset();
  state.rctrl_newer.reset();
  const bool was = engaged.exchange(false);
  // The hook thread drops the engaged grab.
  if (was) hooks::refresh_grabs();
  if (state.sink) {
    auto& sink = *state.sink;
    std::scoped_lock hold(sink.mu);
    sink.enabled = false;
    if (!sink.flushing) {
      // The press that completes the Right Ctrl gesture is not delivered, so the key is added here
      // to make sure a release for it is queued.
      if (right_ctrl) sink.held_keys.insert(kCodeRightCtrl);
      queue_releases(sink, state.sink);
    }
  }
  return was;
}

// Brings the capture state into line with a sink that has been disabled. The caller must hold
// neither the capture lock nor this sink's lock, since both are taken here.
void release_check(play::InputSink& sink) {
  std::unique_lock hold(capture_lock());
  auto& state = capture_state();
  // A sink that a newer capture has replaced must not end that capture.
  if (state.sink.get() != &sink) return;
  bool disabled = false;
  {
    std::scoped_lock sink_hold(sink.mu);
    disabled = !sink.enabled;
  }
  if (!disabled) return;
  state.modifiers = 0;
  state.rctrl_older.reset();
  state.rctrl_newer.reset();
  // Only the thread that actually ends the engagement goes on to free the cursor and announce it.
  if (!engaged.exchange(false)) return;
  auto app = state.app;
  hold.unlock();
  unclip_cursor();
  emit_if_set(app, "kbd-released");
}

// Returns true when the key is consumed. Modifiers and hotkeys are tracked even while released, so
// a combination begun before engaging is still recognised. Paths that announce something copy the
// app handle, unlock, and only then emit.
bool handle_key(std::uint16_t code, bool down) {
  std::unique_lock hold(capture_lock());
  auto& state = capture_state();

  if (auto bit = modifier_bit(code)) {
    if (down) {
      state.modifiers |= bit;
    } else {
      state.modifiers = static_cast<std::uint8_t>(state.modifiers & ~bit);
    }
  }
  const bool ctrl = (state.modifiers & (kModLeftCtrl | kModRightCtrl)) != 0;
  const bool shift = (state.modifiers & (kModLeftShift | kModRightShift)) != 0;
  const bool alt = (state.modifiers & (kModLeftAlt | kModRightAlt)) != 0;

  std::uint8_t hot = 0;
  bool hot_mods = false;
  if (code == 16) {
    hot = kHotQ;
    hot_mods = ctrl && shift;
  } else if (code == 88) {
    hot = kHotF12;
    hot_mods = ctrl && shift;
  } else if (code == 44) {
    hot = kHotZ;
    hot_mods = ctrl && alt;
  }
  bool fired = false;
  bool fired_repeat = false;
  if (hot) {
    if (down) {
      // Held but pressed again without a release means auto-repeat. Ctrl, Shift, Q fires once on
      // the first Q down; repeats only set fired_repeat, and Q up clears both bits. If Q goes down
      // before the modifiers, it is held without having fired, and its repeats do not fire later.
      if (state.hotkey_held & hot) {
        fired_repeat = (state.hotkey_fired & hot) != 0;
      } else {
        state.hotkey_held |= hot;
        if (hot_mods) {
          state.hotkey_fired |= hot;
          fired = true;
        }
      }
    } else {
      state.hotkey_held = static_cast<std::uint8_t>(state.hotkey_held & ~hot);
      state.hotkey_fired = static_cast<std::uint8_t>(state.hotkey_fired & ~hot);
    }
  }

  // Leave and full screen also work while released, provided the application has the focus; the Z
  // hotkey lies behind the engaged check below.
  const bool attentive = engaged.load() || app_focused.load();
  // Repeats of a fired hotkey are swallowed, so they reach neither the host nor the local program,
  // even after the hotkey itself ended the engagement.
  if (fired_repeat && attentive) return true;
  if (fired && hot == kHotQ && attentive) {
    release_held(state, false);
    auto app = state.app;
    hold.unlock();
    emit_if_set(app, "kbd-leave");
    return true;
  }
  if (fired && hot == kHotF12 && attentive) {
    auto app = state.app;
    hold.unlock();
    emit_if_set(app, "fullscreen-toggle");
    return true;
  }
  if (!engaged.load()) return false;

  // Three presses of Right Ctrl within a second release the capture. Presses at 0.0, 0.4 and 0.8 s
  // do, because the third is 0.8 s after the oldest. With the third at 1.2 s it is delivered as
  // usual, and 0.4 and 1.2 become the remembered pair.
  if (code == kCodeRightCtrl && down) {
    bool repeat = false;
    if (state.sink) {
      std::scoped_lock sink_hold(state.sink->mu);
      // A key the sink still counts as held is auto-repeating, and repeats must not count as
      // presses.
      repeat = state.sink->held_keys.contains(kCodeRightCtrl);
    }
    if (!repeat) {
      const auto t = now();
      if (state.rctrl_older && t - *state.rctrl_older < std::chrono::seconds(1)) {
        state.rctrl_older.reset();
        state.rctrl_newer.reset();
        release_held(state, true);
        auto app = state.app;
        hold.unlock();
        log::info(kTarget, kCaptureReleased);
        unclip_cursor();
        emit_if_set(app, "kbd-released");
        return true;
      }
      state.rctrl_older = state.rctrl_newer;
      state.rctrl_newer = t;
    }
  }

  if (fired && hot == kHotZ) {
    release_held(state, false);
    auto app = state.app;
    hold.unlock();
    log::info(kTarget, kCaptureReleased);
    unclip_cursor();
    emit_if_set(app, "kbd-released");
    return true;
  }

  if (!state.sink) return false;
  // The copy keeps the sink alive if stop_capture drops it between the unlock and the delivery.
  auto sink = state.sink;
  hold.unlock();
  sink->deliver(wire::Key{code, down});
  return true;
}

hooks::Verdict keyboard_hook_proc(const hooks::KeyboardRecord& event) {
  // Injected events, which come from software and not from a device, pass through untouched.
  if (!capture_active.load() || (event.flags & hooks::kKeyInjected) != 0) return hooks::Verdict::Pass;
  std::uint16_t code = 0;
  switch (event.vk) {
    // The side-neutral codes for Shift, Ctrl and Alt are treated as the left-hand keys.
    case 16: code = kCodeLeftShift; break;
    case 17: code = kCodeLeftCtrl; break;
    case 18: code = kCodeLeftAlt; break;
    default:
      if (event.vk > 255) return hooks::Verdict::Pass;
      code = vk_key_codes[event.vk];
  }
  // Zero in the table means the key has no code to send, so the local system keeps it.
  if (code == 0) return hooks::Verdict::Pass;
  const bool down = (event.message == hooks::kWmKeyDown || event.message == hooks::kWmSysKeyDown) &&
                    (event.flags & hooks::kKeyUp) == 0;
  return handle_key(code, down) ? hooks::Verdict::Consume : hooks::Verdict::Pass;
}

// Once past the first checks and with a sink present, the event is consumed even if nothing is
// delivered, as for an unlisted message or a move with no known window.
hooks::Verdict mouse_hook_proc(const hooks::MouseRecord& event) {
  if (!capture_active.load() || (event.flags & hooks::kMouseInjected) != 0 || !capture_mouse.load() ||
      !engaged.load()) {
    return hooks::Verdict::Pass;
  }
  std::unique_lock hold(capture_lock());
  auto& state = capture_state();
  if (!state.sink) return hooks::Verdict::Pass;
  auto sink = state.sink;
  const auto window = state.window;
  reapply_clip();
  hold.unlock();

  switch (event.message) {
    case hooks::kWmMouseMove: {
      if (!window) break;
      auto rect = platform::window_tree::os_window_tree().client_rect_on_screen(*window);
      // An empty rectangle would make the divisions below divide by zero.
      if (!rect || rect->empty()) break;
      const double w = static_cast<double>(rect->right) - rect->left;
      const double h = static_cast<double>(rect->bottom) - rect->top;
      // Position as a fraction of the client area. With left 100 and right 900, x 300 gives 200 /
      // 800 = 0.25, and x 50 lies outside and is clamped to 0.
      const double x = std::clamp((event.x - static_cast<double>(rect->left)) / w, 0.0, 1.0);
      const double y = std::clamp((event.y - static_cast<double>(rect->top)) / h, 0.0, 1.0);
      sink->deliver(wire::PointerMotion{x, y});
      break;
    }
    case hooks::kWmLeftDown: sink->deliver(wire::PointerButton{0, true}); break;
    case hooks::kWmLeftUp: sink->deliver(wire::PointerButton{0, false}); break;
    case hooks::kWmRightDown: sink->deliver(wire::PointerButton{1, true}); break;
    case hooks::kWmRightUp: sink->deliver(wire::PointerButton{1, false}); break;
    case hooks::kWmMiddleDown: sink->deliver(wire::PointerButton{2, true}); break;
    case hooks::kWmMiddleUp: sink->deliver(wire::PointerButton{2, false}); break;
    case hooks::kWmMouseWheel: {
      // The wheel delta is the signed upper half: 0x00780000 gives 120 and is sent as -120,
      // 0xFF880000 gives -120 and is sent as 120.
      const auto delta = static_cast<std::int16_t>(event.mouse_data >> 16);
      if (delta != 0) sink->deliver(wire::Scroll{0, -static_cast<double>(delta), 0, 0});
      break;
    }
    default: break;
  }
  return hooks::Verdict::Consume;
}

// Runs the hook loop on the calling thread as the newest generation already started, and returns
// when the loop ends.
void hook_thread() {
  std::uint64_t generation = 0;
  {
    std::scoped_lock hold(capture_lock());
    generation = hook_gen_started;
  }
  hook_thread_of(generation);
}

namespace {

// Installs the hooks, records its thread id so that stop_capture can post a quit, and pumps
// messages until then. The id is recorded under the capture lock together with the generation, so
// a stop sees both or neither.
void hook_thread_of(std::uint64_t generation) {
  auto& system = hooks::os_hooks();
  auto thread = system.open_thread();
  if (!thread->install_keyboard(keyboard_hook_proc)) {
    // Gives the claim back, so the next start tries again with a new thread.
    hook_thread_running.store(false);
    return;
  }
  if (!thread->install_mouse(mouse_hook_proc)) {
    log::warn(kTarget, "WH_MOUSE_LL hook install failed — mouse capture unavailable (keyboard still active)");
  }
  const auto id = system.current_thread_id();
  {
    std::scoped_lock hold(capture_lock());
    if (generation != hook_gen_started) {
      // A newer hook thread was started: this one is not wanted.
      thread->remove();
      return;
    }
    capture_state().hook_thread_id = id;
    hook_gen_recorded = generation;
  }
  (void)thread->pump();
  thread->remove();
  std::scoped_lock hold(capture_lock());
  // A newer thread may have recorded its own id by now, and that one must stay.
  if (capture_state().hook_thread_id == id) capture_state().hook_thread_id = 0;
}

}  // namespace

// Loops for the life of the process once a driver is present. A stroke taken from the driver
// reaches the local system only if it is sent back, so each continue without send_back swallows
// it.
void interception_thread() {
  if (!driver_api) return;
  const auto api = *driver_api;
  alignas(8) unsigned char stroke[drv::kStrokeSize] = {};
  const auto send_back = [&](drv::Device device) { api.send(api.context, device, stroke, 1); };
  for (;;) {
    const drv::Device device = api.wait(api.context);
    if (device <= 0) continue;
    if (api.receive(api.context, device, stroke, 1) <= 0) continue;
    if (!capture_active.load()) {
      send_back(device);
      continue;
    }
    if (api.is_keyboard(device) != 0) {
      drv::KeyStroke key;
      std::memcpy(&key, stroke, sizeof key);
      // Strokes with the E1 prefix have no translation here and go back unchanged.
      if ((key.state & drv::kKeyE1) == 0) {
        if (auto code = scan_to_key_code(key.code, (key.state & drv::kKeyE0) != 0)) {
          if (handle_key(static_cast<std::uint16_t>(*code), (key.state & drv::kKeyUp) == 0)) continue;
        }
      }
      send_back(device);
      continue;
    }
    if (!engaged.load()) {
      send_back(device);
      continue;
    }
    drv::MouseStroke mouse;
    std::memcpy(&mouse, stroke, sizeof mouse);
    std::unique_lock hold(capture_lock());
    auto& state = capture_state();
    if (!state.sink) {
      hold.unlock();
      send_back(device);
      continue;
    }
    // The button-down bits, the same ones marked as down in kButtons. Only a press can move the
    // user to another program; motion and button releases skip the lookup.
    if ((mouse.state & (0x001 | 0x004 | 0x010)) != 0) {
      auto& tree = platform::window_tree::os_window_tree();
      std::optional<std::uint32_t> owner;
      if (auto at = tree.cursor_position()) owner = tree.root_process_at(*at);
      // An unknown owner counts as our own window, so a failed lookup does not end the engagement.
      if (owner && *owner != tree.this_process()) {
        log::info(kTarget, "click outside Kestrune while engaged → implicit release, click passes through");
        unclip_cursor();
        // Released before the stroke is sent back, so the click reaches the other program with the
        // capture already off.
        release_held(state, false);
        auto app = state.app;
        hold.unlock();
        emit_if_set(app, "kbd-released");
        send_back(device);
        continue;
      }
    }
    auto sink = state.sink;
    hold.unlock();
    reapply_clip();
    // Absolute packets carry a position and not a movement, so they are not sent as relative
    // motion.
    if ((mouse.x != 0 || mouse.y != 0) && (mouse.flags & drv::kMouseAbsolute) == 0) {
      sink->deliver(wire::PointerRelative{static_cast<double>(mouse.x), static_cast<double>(mouse.y)});
    }
    struct ButtonBit {
      std::uint16_t bit;
      std::uint8_t button;
      bool down;
    };
    static constexpr ButtonBit kButtons[] = {{0x001, 0, true}, {0x002, 0, false}, {0x004, 1, true},
                                             {0x008, 1, false}, {0x010, 2, true}, {0x020, 2, false}};
    // One stroke may carry several button changes; each set bit is delivered, in table order.
    for (const auto& b : kButtons) {
      if ((mouse.state & b.bit) == 0) continue;
      if (b.down) log::info(kTarget, "physical click suppressed (engaged) → forwarded to host", {{"button", b.button}});
      sink->deliver(wire::PointerButton{b.button, b.down});
    }
    if ((mouse.state & 0x400) != 0 && mouse.rolling != 0) {
      sink->deliver(wire::Scroll{0, -static_cast<double>(mouse.rolling), 0, 0});
    }
  }
}

// May be called while another capture runs: the new sink replaces the old one and the tracked keys
// start afresh. The resume decision comes first because its lock must not be taken together with
// the capture lock.
void start_capture(const shell::AppHandle& app, std::shared_ptr<play::InputSink> sink, bool mouse,
                   std::uint64_t session_id) {
  const bool engage_now = resume_on_start(session_id);
  std::shared_ptr<play::InputSink> previous;
  {
    std::scoped_lock hold(capture_lock());
    auto& state = capture_state();
    previous = std::exchange(state.sink, std::move(sink));
    state.session_id = session_id;
    state.app = app;
    state.modifiers = 0;
    state.hotkey_held = 0;
    state.hotkey_fired = 0;
    state.rctrl_older.reset();
    state.rctrl_newer.reset();
  }
  // The old sink's reference is dropped after the capture lock is released, so a destructor run by
  // it does not run under that lock.
  previous.reset();
  sticky_engagement.store(auto_engage.load());
  if (engage_now) {
    // Needs the sink installed above; without one engage does nothing.
    engage(app);
  } else {
    engaged.store(false);
  }
  // Stored before capture_active, so a mouse event that sees the capture active also sees the new
  // choice.
  capture_mouse.store(mouse);
  capture_active.store(true);
  install_grab_advisor();
  hooks::refresh_grabs();

  switch (mechanism.load()) {
    case CaptureMechanism::LowLevelHooks:
      if (!hook_thread_running.exchange(true)) start_hook_thread();
      break;
    case CaptureMechanism::Interception: break;
    case CaptureMechanism::Undecided: {
      auto opened = drv::open();
      if (opened) {
        log::info(kTarget, "kbd capture mechanism: Interception driver");
        // The order matters: other code dereferences driver_api as soon as it reads Interception.
        driver_api = *opened;
        mechanism.store(CaptureMechanism::Interception);
        spawn_thread([] { interception_thread(); });
      } else {
        log::warn(kTarget, "kbd capture mechanism: WH_KEYBOARD_LL fallback (interception.dll not loaded)");
        mechanism.store(CaptureMechanism::LowLevelHooks);
        hook_thread_running.store(true);
        start_hook_thread();
      }
      break;
    }
  }

  // Read again because the switch may just have chosen the driver. Filters are set at every start,
  // since each stop clears them.
  if (mechanism.load() == CaptureMechanism::Interception) {
    const auto& api = *driver_api;
    api.set_filter(api.context, api.is_keyboard, 3);
    if (capture_mouse.load()) api.set_filter(api.context, api.is_mouse, 0xFFFF);
  }
}

// Switches events off first, then frees the cursor, releases held input and drops the sink. The
// hook thread is asked to quit but not waited for.
void stop_capture() {
  capture_active.store(false);
  // Must be read before the flag is cleared on the next line, or the next start of this session
  // could not resume.
  resume_on_stop(engaged.load());
  engaged.store(false);
  unclip_cursor();
  sticky_engagement.store(false);
  if (mechanism.load() == CaptureMechanism::Interception) {
    const auto& api = *driver_api;
    api.set_filter(api.context, api.is_keyboard, 0);
    // capture_mouse still holds the value from the start, which tells whether the mouse filter was
    // set.
    if (capture_mouse.load()) api.set_filter(api.context, api.is_mouse, 0);
  }
  std::uint32_t thread_id = 0;
  bool newest = false;
  std::shared_ptr<play::InputSink> dropped;
  {
    std::scoped_lock hold(capture_lock());
    auto& state = capture_state();
    // Comes before the sink is dropped, so that keys and buttons still held get their releases
    // queued for the host.
    release_held(state, false);
    dropped = std::move(state.sink);
    state.sink.reset();
    thread_id = state.hook_thread_id;
    // With generation 2 started and only 1 recorded, the id belongs to the old thread. No quit is
    // posted, hook_thread_running stays true, and the next start reuses thread 2.
    newest = hook_gen_recorded == hook_gen_started;
  }
  hooks::refresh_grabs();
  if (thread_id != 0 && newest) {
    hooks::os_hooks().post_quit(thread_id);
    hook_thread_running.store(false);
  }
}

bool reset_for_tests() {
  stop_capture();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hook_threads_alive.load() != 0) {
    if (std::chrono::steady_clock::now() > limit) return false;
    {
      std::scoped_lock hold(capture_lock());
      // Posted again on each round, because a thread may record its id only after stop_capture has
      // looked.
      if (auto id = capture_state().hook_thread_id) hooks::os_hooks().post_quit(id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::scoped_lock hold(capture_lock());
    // Cleared only once the hook threads have ended, since they write their id into this state. On
    // a timeout the function returns false and leaves it as it is.
    capture_state() = CaptureState{};
  }
  capture_active.store(false);
  engaged.store(false);
  capture_mouse.store(false);
  sticky_engagement.store(false);
  auto_engage.store(false);
  app_focused.store(true);
  hook_thread_running.store(false);
  // A driver thread never ends; with its filters cleared it sends everything back.
  mechanism.store(CaptureMechanism::Undecided);
  unclip_cursor();
  resume_reset();
  return true;
}

}  // namespace kestrune::app::kbdhook

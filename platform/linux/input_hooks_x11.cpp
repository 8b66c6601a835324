// The hook thread on X11: XInput 2 grabs on the application's own windows
// stand in for the system-wide hooks other desktops have. Released, two
// passive key grabs per top-level window (Ctrl+Shift+Q and Ctrl+Shift+F12,
// whatever locks and other modifiers are on); engaged, an active grab of the
// master keyboard (and pointer) on the session's window. Nothing is selected
// on other programs' windows and no raw events are read, so no key of
// another program is ever seen. A grab ends with our connection: a crashed
// process gives the keyboard back through the server.
//
// A record the procedure passes goes on with XSendEvent to the focused
// window (a program that ignores sent events ignores it). While the engaged
// grab is held other programs' global shortcuts do not fire.

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/input_hooks.hpp"
#include "platform/linux/x11_connection.hpp"

namespace kestrune::platform::hooks {
namespace {

// Keycodes name key positions, so the keyboard layout does not move the hotkeys. They are the
// evdev codes plus kEvdevOffset: Q is 16 + 8 = 24 and F12 is 88 + 8 = 96.
constexpr int kKeycodeQ = 24;
constexpr int kKeycodeF12 = 96;
constexpr int kEvdevOffset = 8;

std::uint32_t gettid_u32() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// Guards advisor(), which is set by one thread and copied by the hook threads. As function-local
// statics, both are built on first use.
std::mutex& advisor_mu() {
  static std::mutex mu;
  return mu;
}
GrabAdvisor& advisor() {
  static GrabAdvisor a;
  return a;
}

// Copies under the lock so that the callbacks run without it; one that called set_grab_advisor
// would otherwise deadlock.
GrabAdvisor advisor_copy() {
  std::scoped_lock hold(advisor_mu());
  return advisor();
}

// The wake-up of one hook thread: its eventfd and whether it is to end.
struct Waker {
  int fd = -1;
  // Set from other threads and read by the hook thread between its waits.
  std::atomic<bool> quit{false};
  // Adds one to the eventfd counter, so several wakes before a read merge into one. The result can
  // be ignored: a full counter refuses the write, but is readable and ends the poll anyway.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

// Guards the map and also the life of each registered fd: it is closed under this lock, so a wake
// cannot write to a number already reused.
std::mutex& wakers_mu() {
  static std::mutex mu;
  return mu;
}
// Keyed by kernel thread id, the id that post_quit is given.
std::map<std::uint32_t, std::shared_ptr<Waker>>& wakers() {
  static std::map<std::uint32_t, std::shared_ptr<Waker>> m;
  return m;
}

// Call order is attach, install_keyboard, optionally install_mouse, then pump, which blocks. The X
// connection is used from the hook thread alone; other threads reach it through the Waker, by
// setting quit or asking for a new plan.
class X11HookThread final : public HookThread {
 public:
  X11HookThread(X11HookOptions options, std::uint32_t tid) : options_(options), tid_(tid) {}
  ~X11HookThread() override {
    remove();
    std::scoped_lock hold(wakers_mu());
    auto it = wakers().find(tid_);
    // A later hook thread may have registered under the same id, so the entry goes only if it
    // still holds this waker.
    if (it != wakers().end() && it->second == waker_) wakers().erase(it);
    if (waker_ && waker_->fd >= 0) ::close(waker_->fd);
  }

  // Must come before pump, which uses waker_ without a null test.
  void attach(std::shared_ptr<Waker> waker) { waker_ = std::move(waker); }

  Result<void, std::string> install_keyboard(KeyboardProc proc) override {
    std::string why;
    // A connection left from an earlier install is used again.
    if (!connection_) connection_ = x11::Connection::open(std::nullopt, why);
    if (!connection_) return err(why);
    ::Display* d = connection_->get();
    int event = 0, error = 0;
    int major = 2, minor = 2;
    // XIQueryVersion writes back the version the server agrees to: 2.1 is turned down, 2.2 passes.
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
      // Dropped so that pump and install_mouse report that no hook is installed.
      connection_.reset();
      return err(std::string("XInput 2.2 not offered by the X server"));
    }
    find_devices();
    // Device changes come to the root window only; no key or button is selected there.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_HierarchyChanged);
    XIEventMask mask{XIAllDevices, sizeof bits, bits};
    XISelectEvents(d, connection_->root(), &mask, 1);
    XFlush(d);
    keyboard_ = std::move(proc);
    return {};
  }

  Result<void, std::string> install_mouse(MouseProc proc) override {
    // The keyboard hook opens the connection, so it has to be installed first.
    if (!connection_) return err(std::string("no keyboard hook installed"));
    mouse_ = std::move(proc);
    return {};
  }

  // Returns success when asked to quit and an error when the connection is lost.
  Result<void, std::string> pump() override {
    if (!connection_ || !keyboard_) return err(std::string("no hooks installed"));
    ::Display* d = connection_->get();
    // The windows already there need their grabs before the first wait, as no wake may have come
    // for them.
    apply_plan();
    for (;;) {
      if (waker_->quit.load()) return {};
      // Xlib may already hold events in its own queue, and poll on the socket would not report
      // those. So the queue is emptied before each wait.
      while (XPending(d) > 0) {
        XEvent e{};
        XNextEvent(d, &e);
        handle(e);
      }
      if (connection_->broken()) return err(std::string("the connection to the X server was lost"));
      if (waker_->quit.load()) return {};
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {waker_->fd, POLLIN, 0}};
      // A signal can interrupt poll; going round again also checks quit.
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        // Reading sets the counter back to zero, without which poll would return at once each
        // time. It comes before apply_plan, so a wake that arrives during the planning is kept for
        // the next round.
        [[maybe_unused]] auto r = ::read(waker_->fd, &n, sizeof n);
        if (waker_->quit.load()) return {};
        apply_plan();
      }
    }
  }

  // Lets go of the grabs while the connection is still open, and waits for the server to have
  // handled it. A second call, as from the destructor, finds nothing left to release. The
  // connection itself stays for another install.
  void remove() override {
    if (!connection_) return;
    ungrab_devices();
    for (auto w : hotkey_windows_) hotkey_grab(w, false);
    hotkey_windows_.clear();
    XSync(connection_->get(), False);
    keyboard_ = nullptr;
    mouse_ = nullptr;
  }

 private:
  // Runs at installation and again on each hierarchy change. The XTEST set is rebuilt from empty,
  // since a device id can go away or pass to another device.
  void find_devices() {
    ::Display* d = connection_->get();
    xtest_devices_.clear();
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      const std::string name = info[i].name ? info[i].name : "";
      if (info[i].use == XIMasterKeyboard) master_keyboard_ = info[i].deviceid;
      if (info[i].use == XIMasterPointer) master_pointer_ = info[i].deviceid;
      // Compares the end of the name only, because the server puts the name of the master device
      // in front, as in "Virtual core XTEST keyboard".
      const auto ends = [&](const std::string& tail) {
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
      };
      if ((info[i].use == XISlaveKeyboard || info[i].use == XISlavePointer || info[i].use == XIFloatingSlave) &&
          (ends("XTEST keyboard") || ends("XTEST pointer"))) {
        xtest_devices_.insert(info[i].deviceid);
      }
    }
    if (info) XIFreeDeviceInfo(info);
  }

  // Tells synthetic input by its source device: an event from an XTEST device counts as injected
  // unless the options say otherwise.
  bool injected(int sourceid) const {
    return !options_.xtest_counts_as_physical && xtest_devices_.count(sourceid) != 0;
  }

  // Sets or releases both hotkeys on one window. The same modifier list serves both ways, so a
  // release covers what was grabbed.
  void hotkey_grab(std::uint64_t window, bool on) {
    ::Display* d = connection_->get();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XIEventMask mask{master_keyboard_, sizeof bits, bits};
    // Every combination of the locks and the other modifiers, so that Num
    // Lock or a held Alt never stops a hotkey.
    const unsigned extra[] = {LockMask, Mod1Mask, Mod2Mask, Mod4Mask, Mod5Mask};
    XIGrabModifiers mods[32];
    // X matches a passive grab on the exact modifier state, so five optional modifiers need 2^5 =
    // 32 entries. Combination 5 has bits 0 and 2 set and gives Ctrl, Shift, LockMask and Mod2Mask.
    for (unsigned combo = 0; combo < 32; ++combo) {
      unsigned m = ControlMask | ShiftMask;
      for (unsigned b = 0; b < 5; ++b) {
        if (combo & (1u << b)) m |= extra[b];
      }
      mods[combo] = XIGrabModifiers{static_cast<int>(m), 0};
    }
    x11::ErrorTrap trap(*connection_);
    for (int keycode : {kKeycodeQ, kKeycodeF12}) {
      if (on) {
        XIGrabKeycode(d, master_keyboard_, keycode, static_cast<::Window>(window), XIGrabModeAsync, XIGrabModeAsync,
                      False, &mask, 32, mods);
      } else {
        XIUngrabKeycode(d, master_keyboard_, keycode, static_cast<::Window>(window), 32, mods);
      }
    }
    (void)trap.sync();  // a window that went away holds no grab
  }

  // Ends the active grabs only; the passive hotkey grabs on the windows stay.
  void ungrab_devices() {
    ::Display* d = connection_->get();
    if (keyboard_grabbed_) XIUngrabDevice(d, master_keyboard_, CurrentTime);
    if (pointer_grabbed_) XIUngrabDevice(d, master_pointer_, CurrentTime);
    keyboard_grabbed_ = pointer_grabbed_ = false;
    grab_window_ = 0;
  }

  // Brings the grabs in line with the advisor's plan, changing only what differs. It runs on the
  // hook thread, at the start of pump and after each wake that is not a quit.
  void apply_plan() {
    const GrabAdvisor a = advisor_copy();
    // Kept so that on_key can use the callbacks without taking the lock for each key.
    advisor_ = a;
    const GrabPlan plan = a.plan ? a.plan() : GrabPlan{};
    ::Display* d = connection_->get();
    // With grabs on A and B and a plan of B and C, A is released, C is grabbed and B is left
    // untouched.
    const std::set<std::uint64_t> want(plan.toplevels.begin(), plan.toplevels.end());
    for (auto it = hotkey_windows_.begin(); it != hotkey_windows_.end();) {
      if (want.count(*it) == 0) {
        hotkey_grab(*it, false);
        it = hotkey_windows_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto w : want) {
      if (hotkey_windows_.insert(w).second) hotkey_grab(w, true);
    }
    // The session's window first; when it cannot be grabbed (gone, not
    // viewable) one of our top-level windows, so engagement still holds
    // the keyboard.
    std::vector<std::uint64_t> candidates;
    if (plan.session_window != 0) candidates.push_back(plan.session_window);
    candidates.insert(candidates.end(), plan.toplevels.begin(), plan.toplevels.end());
    if (!plan.engaged || candidates.empty()) {
      // A standing grab is kept while the plan names the same session window and the grabbed
      // window is still a candidate. If session window 5 could not be grabbed and top-level 7 was,
      // grabbed_for_ is 5 and grab_window_ is 7, so the same plan again does not regrab at each
      // wake.
      ungrab_devices();
    } else if (!keyboard_grabbed_ || plan.session_window != grabbed_for_ ||
               std::find(candidates.begin(), candidates.end(), grab_window_) == candidates.end()) {
      ungrab_devices();
      grabbed_for_ = plan.session_window;
      for (auto w : candidates) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XISetMask(bits, XI_KeyRelease);
        XIEventMask mask{master_keyboard_, sizeof bits, bits};
        x11::ErrorTrap trap(*connection_);
        // Needs both a success status and no X error in the trap, since the window may vanish at
        // any moment. If no candidate works, keyboard_grabbed_ stays false and the next plan tries
        // again.
        if (XIGrabDevice(d, master_keyboard_, static_cast<::Window>(w), CurrentTime, None, XIGrabModeAsync,
                         XIGrabModeAsync, False, &mask) == GrabSuccess &&
            !trap.sync()) {
          keyboard_grabbed_ = true;
          grab_window_ = w;
          break;
        }
      }
    }
    // The pointer is held only along with the keyboard. A new keyboard grab has released the
    // pointer through ungrab_devices, so it is grabbed again here, on the new window.
    const bool mouse = keyboard_grabbed_ && plan.mouse && mouse_ != nullptr;
    if (mouse && !pointer_grabbed_) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_ButtonPress);
      XISetMask(bits, XI_ButtonRelease);
      XISetMask(bits, XI_Motion);
      XIEventMask mask{master_pointer_, sizeof bits, bits};
      x11::ErrorTrap trap(*connection_);
      pointer_grabbed_ = XIGrabDevice(d, master_pointer_, static_cast<::Window>(grab_window_), CurrentTime, None,
                                      XIGrabModeAsync, XIGrabModeAsync, False, &mask) == GrabSuccess &&
                         !trap.sync();
    } else if (!mouse && pointer_grabbed_) {
      XIUngrabDevice(d, master_pointer_, CurrentTime);
      pointer_grabbed_ = false;
    }
    XSync(d, False);
  }

  void handle(XEvent& e) {
    ::Display* d = connection_->get();
    if (e.type != GenericEvent || e.xcookie.extension != xi_opcode_) return;
    // XInput 2 events carry their data apart from the XEvent. Data fetched here must be given back
    // with XFreeEventData, so the cases below break and do not return.
    if (!XGetEventData(d, &e.xcookie)) return;
    switch (e.xcookie.evtype) {
      case XI_HierarchyChanged: find_devices(); break;
      case XI_KeyPress:
      case XI_KeyRelease: on_key(*static_cast<XIDeviceEvent*>(e.xcookie.data)); break;
      case XI_ButtonPress:
      case XI_ButtonRelease:
      case XI_Motion: on_pointer(*static_cast<XIDeviceEvent*>(e.xcookie.data)); break;
      default: break;
    }
    XFreeEventData(d, &e.xcookie);
  }

  // The keymap tells the sides; the event's own modifier state wins, as the
  // keys may have been let go since it was sent (a quick chord).
  std::uint8_t held_modifiers(const XIDeviceEvent& ev) {
    ::Display* d = connection_->get();
    char keys[32] = {};
    XQueryKeymap(d, keys);
    const std::pair<KeySym, std::uint8_t> table[] = {
        {XK_Control_L, kHeldLeftCtrl}, {XK_Control_R, kHeldRightCtrl}, {XK_Shift_L, kHeldLeftShift},
        {XK_Shift_R, kHeldRightShift}, {XK_Alt_L, kHeldLeftAlt},       {XK_Alt_R, kHeldRightAlt},
    };
    std::uint8_t held = 0;
    for (const auto& [sym, bit] : table) {
      const KeyCode k = XKeysymToKeycode(d, sym);
      // The keymap has one bit per keycode: keycode 37 is bit 5 of byte 4. A keysym without a key
      // gives 0 and is skipped.
      if (k != 0 && (keys[k / 8] & (1 << (k % 8))) != 0) held |= bit;
    }
    // Locked modifiers are left out, as no key need be down for them.
    const auto mods = static_cast<unsigned>(ev.mods.base | ev.mods.latched);
    // If the event lacks the modifier, both sides are cleared. If it has it but the keymap shows
    // neither side down, the left one is assumed. Otherwise the sides from the keymap stand.
    const auto agree = [&](unsigned mask, std::uint8_t left, std::uint8_t right) {
      if ((mods & mask) == 0) {
        held &= static_cast<std::uint8_t>(~(left | right));
      } else if ((held & (left | right)) == 0) {
        held |= left;
      }
    };
    agree(ControlMask, kHeldLeftCtrl, kHeldRightCtrl);
    agree(ShiftMask, kHeldLeftShift, kHeldRightShift);
    agree(Mod1Mask, kHeldLeftAlt, kHeldRightAlt);
    return held;
  }

  // Turns the event into a KeyboardRecord with Windows-style messages, where Alt selects the
  // system variants. The modifier state is handed over before the procedure sees the key, so that
  // it judges the chord with the right modifiers.
  void on_key(const XIDeviceEvent& ev) {
    const bool up = ev.evtype == XI_KeyRelease;
    const bool alt = (ev.mods.effective & Mod1Mask) != 0;
    KeyboardRecord r;
    r.message = up ? (alt ? kWmSysKeyUp : kWmKeyUp) : (alt ? kWmSysKeyDown : kWmKeyDown);
    // Keycode 24 becomes 16; a keycode of 8 or less has no evdev code and becomes 0.
    const std::uint32_t evdev = ev.detail > kEvdevOffset ? static_cast<std::uint32_t>(ev.detail - kEvdevOffset) : 0;
    r.scan = evdev;
    // Without a mapping the result lies above the one-byte codes: evdev 16 gives 272.
    r.vk = advisor_.vk_from_evdev ? advisor_.vk_from_evdev(evdev) : 256 + evdev;
    r.flags = (up ? kKeyUp : 0) | (injected(ev.sourceid) ? kKeyInjected : 0);
    // Under a hotkey grab the modifier presses went by unseen.
    if (!keyboard_grabbed_ && advisor_.sync_modifiers) advisor_.sync_modifiers(held_modifiers(ev));
    if (keyboard_(r) == Verdict::Consume) return;
    send_key_on(ev, up);
  }

  // Sends a core key event made from the XInput 2 one to the focused window. Without a focus the
  // key is dropped.
  void send_key_on(const XIDeviceEvent& ev, bool up) {
    ::Display* d = connection_->get();
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None) return;
    // PointerRoot means that the focus follows the pointer, so the window has to be looked up.
    if (focus == PointerRoot) focus = window_under_pointer();
    if (focus == None) return;
    XKeyEvent k{};
    k.type = up ? KeyRelease : KeyPress;
    k.display = d;
    k.window = focus;
    k.root = connection_->root();
    k.subwindow = None;
    k.time = ev.time;
    k.x = k.y = 1;
    k.x_root = static_cast<int>(ev.root_x);
    k.y_root = static_cast<int>(ev.root_y);
    // Core events carry the keyboard group in bits 13 and 14 of the state; group 1 adds 8192.
    // Without it the receiver would read the key in the wrong layout.
    k.state = static_cast<unsigned>(ev.mods.effective) | (static_cast<unsigned>(ev.group.effective) << 13);
    k.keycode = static_cast<unsigned>(ev.detail);
    k.same_screen = True;
    // The focused window may be gone by now; the trap takes the resulting X error.
    x11::ErrorTrap trap(*connection_);
    XSendEvent(d, focus, True, up ? KeyReleaseMask : KeyPressMask, reinterpret_cast<XEvent*>(&k));
    XFlush(d);
  }

  ::Window window_under_pointer() {
    ::Display* d = connection_->get();
    ::Window at = connection_->root(), root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // Goes one child deeper per query until no child lies under the pointer. The limit of 64
    // bounds the walk, as each step waits for the server.
    for (int depth = 0; depth < 64; ++depth) {
      if (!XQueryPointer(d, at, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == None) break;
      at = child;
    }
    // Over the bare root the answer is None, so the callers send nothing.
    return at == connection_->root() ? None : at;
  }

  // Turns buttons, wheel steps and motion into a MouseRecord for the procedure.
  void on_pointer(const XIDeviceEvent& ev) {
    if (!mouse_) return;
    MouseRecord r;
    r.x = static_cast<std::int32_t>(ev.root_x);
    r.y = static_cast<std::int32_t>(ev.root_y);
    r.flags = injected(ev.sourceid) ? (kMouseInjected | kMouseLowerInjected) : 0;
    const bool down = ev.evtype == XI_ButtonPress;
    if (ev.evtype == XI_Motion) {
      r.message = kWmMouseMove;
    } else {
      const int b = ev.detail;
      // The signed step goes into the upper 16 bits: 120 gives 0x00780000 and -120 gives
      // 0xFF880000. Narrowing to 16 bits first keeps the sign from spreading further.
      const auto wheel = [&](std::uint32_t message, std::int16_t delta) {
        r.message = message;
        r.mouse_data = static_cast<std::uint32_t>(static_cast<std::uint16_t>(delta)) << 16;
      };
      switch (b) {
        case 1: r.message = down ? kWmLeftDown : kWmLeftUp; break;
        case 2: r.message = down ? kWmMiddleDown : kWmMiddleUp; break;
        case 3: r.message = down ? kWmRightDown : kWmRightUp; break;
        // A wheel step is a press and a release of one button: the press counts.
        case 4: if (!down) return; wheel(kWmMouseWheel, 120); break;
        case 5: if (!down) return; wheel(kWmMouseWheel, -120); break;
        case 6: if (!down) return; wheel(kWmMouseHWheel, -120); break;
        case 7: if (!down) return; wheel(kWmMouseHWheel, 120); break;
        // The upper half of mouse_data says which extra button it is, 1 or 2.
        case 8: r.message = down ? kWmXButtonDown : kWmXButtonUp; r.mouse_data = 1u << 16; break;
        case 9: r.message = down ? kWmXButtonDown : kWmXButtonUp; r.mouse_data = 2u << 16; break;
        // Higher buttons are neither reported nor passed on.
        default: return;
      }
    }
    // The cursor moves under the grab either way; a passed button goes to
    // the window under it.
    if (mouse_(r) == Verdict::Consume || ev.evtype == XI_Motion) return;
    send_button_on(ev, down);
  }

  void send_button_on(const XIDeviceEvent& ev, bool down) {
    ::Display* d = connection_->get();
    const ::Window target = window_under_pointer();
    if (target == None) return;
    XButtonEvent b{};
    b.type = down ? ButtonPress : ButtonRelease;
    b.display = d;
    b.window = target;
    b.root = connection_->root();
    b.time = ev.time;
    b.x_root = static_cast<int>(ev.root_x);
    b.y_root = static_cast<int>(ev.root_y);
    b.state = static_cast<unsigned>(ev.mods.effective);
    b.button = static_cast<unsigned>(ev.detail);
    b.same_screen = True;
    x11::ErrorTrap trap(*connection_);
    XSendEvent(d, target, True, down ? ButtonPressMask : ButtonReleaseMask, reinterpret_cast<XEvent*>(&b));
    XFlush(d);
  }

  X11HookOptions options_;
  std::uint32_t tid_ = 0;
  // Shared with the wakers map, through which other threads reach it.
  std::shared_ptr<Waker> waker_;
  std::unique_ptr<x11::Connection> connection_;
  int xi_opcode_ = 0;
  // Both ids are replaced by those that find_devices reads from the server.
  int master_keyboard_ = 3;
  int master_pointer_ = 2;
  std::set<int> xtest_devices_;
  KeyboardProc keyboard_;
  MouseProc mouse_;
  GrabAdvisor advisor_;
  // The windows that have the passive hotkey grabs now; apply_plan compares the new plan with it.
  std::set<std::uint64_t> hotkey_windows_;
  // Where the active keyboard grab sits, perhaps a fallback window; 0 when there is none.
  std::uint64_t grab_window_ = 0;
  std::uint64_t grabbed_for_ = 0;  // the session window of the plan the grab was made for
  bool keyboard_grabbed_ = false;
  bool pointer_grabbed_ = false;
};

class X11Hooks final : public HookSystem {
 public:
  explicit X11Hooks(X11HookOptions options) : options_(options) {}
  // Registers the waker under the id of the calling thread, so the thread that will pump must be
  // the one that calls this; otherwise post_quit does not find it by its id.
  std::unique_ptr<HookThread> open_thread() override {
    const auto tid = gettid_u32();
    auto waker = std::make_shared<Waker>();
    waker->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto thread = std::make_unique<X11HookThread>(options_, tid);
    thread->attach(waker);
    std::scoped_lock hold(wakers_mu());
    wakers()[tid] = std::move(waker);
    return thread;
  }
  bool post_quit(std::uint32_t thread_id) override {
    std::scoped_lock hold(wakers_mu());
    auto it = wakers().find(thread_id);
    if (it == wakers().end()) return false;
    // The flag is set before the wake. The other way round, the thread could wake, see no quit and
    // go back to waiting.
    it->second->quit.store(true);
    it->second->wake();
    return true;
  }
  std::uint32_t current_thread_id() override { return gettid_u32(); }

 private:
  X11HookOptions options_;
};

// Not owned, so the object must outlive its use; null means the X11 system.
std::atomic<HookSystem*> replaced{nullptr};

}  // namespace

// Running hook threads go on with their own copy until their next wake, so call refresh_grabs
// afterwards to apply the change at once.
void set_grab_advisor(GrabAdvisor a) {
  std::scoped_lock hold(advisor_mu());
  advisor() = std::move(a);
}

// Only wakes the hook threads; each then works out its plan itself. The grabs may therefore still
// be the old ones when this returns.
void refresh_grabs() {
  std::scoped_lock hold(wakers_mu());
  for (auto& [tid, waker] : wakers()) waker->wake();
}

std::unique_ptr<HookSystem> make_x11_hooks(X11HookOptions options) { return std::make_unique<X11Hooks>(options); }

// The environment variable is read once, when the first call builds the static, so setting it
// later changes nothing.
HookSystem& os_hooks() {
  // Xvfb has no input but XTest's: the end-to-end tests of the real shell ask for it to count.
  static X11Hooks system{X11HookOptions{.xtest_counts_as_physical = std::getenv("KESTRUNE_XTEST_IS_PHYSICAL") != nullptr}};
  if (auto* r = replaced.load()) return *r;
  return system;
}

void set_os_hooks(HookSystem* system) { replaced.store(system); }

}  // namespace kestrune::platform::hooks

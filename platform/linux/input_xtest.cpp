// Input records played through XTest on one X server.

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input.hpp"
#include "platform/linux/input_xtest_keys.hpp"
#include "platform/linux/x11_connection.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace kestrune::platform::input {
namespace {

// X buttons: 1 left, 2 middle, 3 right; the wheels click 4 up, 5 down, 6 left, 7 right.
constexpr unsigned kButtonLeft = 1;
constexpr unsigned kButtonMiddle = 2;
constexpr unsigned kButtonRight = 3;
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;

// A peer can ask for any wheel amount; a click is two requests, so one record
// plays at most this many.
constexpr std::int64_t kMaxClicksPerRecord = 1024;
// Characters are bound to this many spare keycodes, the one used longest ago
// taken first, so a client that reads the keymap late still finds the keysym
// any of the last this many distinct characters was typed with.
constexpr std::size_t kMaxSpareKeycodes = 16;
// The columns a character's keysym fills: plain and shifted.
constexpr int kCharColumns = 2;
// How often the events that arrived (layout and keymap changes) are read:
// each read is a system call, too dear for every record.
constexpr std::chrono::milliseconds kEventReadInterval{100};

// Protocol coordinates are 16-bit.
int to_protocol(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, -32768, 32767)); }

struct Area {
  int x = 0;
  int y = 0;
  int width = 1;
  int height = 1;
};

// 0 … 65535 onto the area's pixels, to the nearest one.
int area_pixel(std::int32_t v, int origin, int size) {
  const std::int64_t n = std::clamp<std::int64_t>(v, 0, kAbsoluteSpan);
  const std::int64_t offset = (n * size * 2 + kAbsoluteSpan) / (2 * std::int64_t{kAbsoluteSpan});
  return to_protocol(origin + std::min<std::int64_t>(offset, size - 1));
}

struct SpareKey {
  ::KeyCode keycode = 0;
  std::optional<std::uint32_t> keysym;  // what it is bound to now
  bool pressed = false;
  std::uint64_t last_used = 0;  // when a key press last took it (0: never)
};

class XTestInput final : public InputSystem {
 public:
  explicit XTestInput(std::optional<std::string> name) : name_(std::move(name)) {}

  ~XTestInput() override {
    std::scoped_lock lock(mu_);
    if (!conn_ || conn_->broken()) return;
    // Give the spare keycodes back as they were found.
    ::Display* dpy = conn_->get();
    for (auto& s : spares_) {
      if (s.pressed) XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
      if (s.keysym) {
        std::vector<::KeySym> none(kCharColumns, NoSymbol);
        XChangeKeyboardMapping(dpy, s.keycode, kCharColumns, none.data(), 1);
      }
    }
    XSync(dpy, False);
  }

  Delivery send(std::span<const InputRecord> records) override {
    std::scoped_lock lock(mu_);
    if (!connected()) return Delivery{0, ENOTCONN};
    ::Display* dpy = conn_->get();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event_read_ >= kEventReadInterval) {
      take_events();
      last_event_read_ = now;
    }
    const bool has_unicode = std::any_of(records.begin(), records.end(), [](const InputRecord& r) {
      const auto* k = std::get_if<KeyboardInput>(&r);
      return k != nullptr && (k->flags & kKeyUnicode) != 0;
    });
    const auto plan = has_unicode ? plan_characters(records) : std::vector<CharPlay>{};
    Delivery d;
    for (std::size_t i = 0; i < records.size(); ++i) {
      int error = 0;
      std::uint32_t played = 0;
      if (const auto* m = std::get_if<MouseInput>(&records[i])) {
        play_mouse(*m);
        played = 1;
      } else {
        const auto& k = std::get<KeyboardInput>(records[i]);
        switch (has_unicode ? plan[i].kind : CharPlay::Kind::NotUnicode) {
          case CharPlay::Kind::NotUnicode: error = play_key(k); break;
          case CharPlay::Kind::Character: error = play_char(plan[i].c, (k.flags & kKeyUp) == 0); break;
          case CharPlay::Kind::Partner: continue;
          case CharPlay::Kind::Lone: error = EINVAL; break;
        }
        if (error == 0) played = has_unicode && plan[i].with_partner ? 2 : 1;
      }
      d.sent += played;
      if (error != 0) d.error = error;
    }
    XFlush(dpy);
    if (conn_->broken()) return Delivery{0, ENOTCONN};
    return d;
  }

  std::optional<CursorPoint> cursor_position() override {
    std::scoped_lock lock(mu_);
    if (!connected()) return std::nullopt;
    x11::ErrorTrap trap(*conn_);
    ::Window root_return = 0;
    ::Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    const Bool same_screen = XQueryPointer(conn_->get(), conn_->root(), &root_return, &child, &x, &y, &wx, &wy, &mask);
    if (trap.first() || conn_->broken() || !same_screen) return std::nullopt;
    return CursorPoint{x, y};
  }

  bool set_cursor_position(CursorPoint p) override {
    std::scoped_lock lock(mu_);
    if (!connected()) return false;
    XWarpPointer(conn_->get(), None, conn_->root(), 0, 0, 0, 0, to_protocol(p.x), to_protocol(p.y));
    XFlush(conn_->get());
    return !conn_->broken();
  }

 private:
  // (Re)connects when there is no usable connection.
  bool connected() {
    if (conn_ && !conn_->broken()) return true;
    conn_.reset();
    spares_.clear();
    pressed_chars_.clear();
    std::string why;
    auto c = x11::Connection::open(name_, why);
    if (!c) return false;
    ::Display* dpy = c->get();
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) return false;
    randr_event_.reset();
    if (XRRQueryExtension(dpy, &event_base, &error_base)) {
      randr_event_ = event_base;
      XRRSelectInput(dpy, c->root(), RRScreenChangeNotifyMask);
    }
    XSelectInput(dpy, c->root(), StructureNotifyMask);
    // Our fake input must not wait behind another client's server grab.
    XTestGrabControl(dpy, True);
    XDisplayKeycodes(dpy, &min_keycode_, &max_keycode_);
    conn_ = std::move(c);
    layout_known_ = false;
    last_event_read_ = std::chrono::steady_clock::now();
    find_spare_keycodes();
    return true;
  }

  // Takes the events that arrived: a layout change makes the layout be read
  // again at the next absolute move.
  void take_events() {
    ::Display* dpy = conn_->get();
    XEventsQueued(dpy, QueuedAfterFlush);
    while (XQLength(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ConfigureNotify || (randr_event_ && ev.type == *randr_event_ + RRScreenChangeNotify)) {
        XRRUpdateConfiguration(&ev);
        layout_known_ = false;
      } else if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      }
    }
  }

  void read_layout() {
    ::Display* dpy = conn_->get();
    ::Window root_return = 0;
    int x = 0;
    int y = 0;
    unsigned width = 1;
    unsigned height = 1;
    unsigned border = 0;
    unsigned depth = 0;
    {
      x11::ErrorTrap trap(*conn_);
      if (!XGetGeometry(dpy, conn_->root(), &root_return, &x, &y, &width, &height, &border, &depth)) {
        width = static_cast<unsigned>(DisplayWidth(dpy, DefaultScreen(dpy)));
        height = static_cast<unsigned>(DisplayHeight(dpy, DefaultScreen(dpy)));
      }
    }
    screen_ = Area{0, 0, std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height))};
    primary_ = screen_;
    if (randr_event_) {
      x11::ErrorTrap trap(*conn_);
      int n = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(dpy, conn_->root(), True, &n);
      const XRRMonitorInfo* chosen = nullptr;
      for (int i = 0; monitors != nullptr && i < n; ++i) {
        if (monitors[i].primary) {
          chosen = &monitors[i];
          break;
        }
      }
      if (chosen == nullptr && monitors != nullptr && n > 0) chosen = &monitors[0];
      if (chosen != nullptr && chosen->width > 0 && chosen->height > 0) {
        primary_ = Area{chosen->x, chosen->y, chosen->width, chosen->height};
      }
      if (monitors) XRRFreeMonitors(monitors);
    }
    layout_known_ = true;
  }

  void play_mouse(const MouseInput& m) {
    ::Display* dpy = conn_->get();
    if (m.flags & kMouseMove) {
      if (m.flags & kMouseAbsolute) {
        if (!layout_known_) read_layout();
        const Area& a = (m.flags & kMouseVirtualDesk) ? screen_ : primary_;
        XTestFakeMotionEvent(dpy, DefaultScreen(dpy), area_pixel(m.dx, a.x, a.width), area_pixel(m.dy, a.y, a.height),
                             CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(dpy, to_protocol(m.dx), to_protocol(m.dy), CurrentTime);
      }
    }
    const std::pair<std::uint32_t, std::pair<unsigned, bool>> buttons[] = {
        {kMouseLeftDown, {kButtonLeft, true}},     {kMouseLeftUp, {kButtonLeft, false}},
        {kMouseRightDown, {kButtonRight, true}},   {kMouseRightUp, {kButtonRight, false}},
        {kMouseMiddleDown, {kButtonMiddle, true}}, {kMouseMiddleUp, {kButtonMiddle, false}},
    };
    for (const auto& [flag, press] : buttons) {
      if (m.flags & flag) XTestFakeButtonEvent(dpy, press.first, press.second ? True : False, CurrentTime);
    }
    if (m.flags & kMouseWheel) click(m.mouse_data, kWheelUp, kWheelDown);
    if (m.flags & kMouseHorizontalWheel) click(m.mouse_data, kWheelRight, kWheelLeft);
  }

  // n × 120 wheel units are |n| clicks, of `positive` when n > 0.
  void click(std::int32_t data, unsigned positive, unsigned negative) {
    const std::int64_t n = std::clamp<std::int64_t>(data / kWheelDelta, -kMaxClicksPerRecord, kMaxClicksPerRecord);
    const unsigned button = n > 0 ? positive : negative;
    for (std::int64_t i = 0; i < std::abs(n); ++i) {
      XTestFakeButtonEvent(conn_->get(), button, True, CurrentTime);
      XTestFakeButtonEvent(conn_->get(), button, False, CurrentTime);
    }
  }

  // 0, or why the record cannot be played.
  int play_key(const KeyboardInput& k) {
    const auto code = linux_key_from_scan(k.scan_code, (k.flags & kKeyExtended) != 0);
    const std::int64_t keycode = code ? std::int64_t{*code} + kEvdevKeycodeOffset : -1;
    if (keycode < min_keycode_ || keycode > max_keycode_) return EINVAL;
    XTestFakeKeyEvent(conn_->get(), static_cast<unsigned>(keycode), (k.flags & kKeyUp) ? False : True, CurrentTime);
    return 0;
  }

  int play_char(char32_t c, bool down) {
    ::Display* dpy = conn_->get();
    if (!down) {
      auto it = pressed_chars_.find(c);
      if (it == pressed_chars_.end()) return 0;  // nothing held: nothing to release
      SpareKey& s = spares_[it->second];
      XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
      s.pressed = false;
      pressed_chars_.erase(it);
      return 0;
    }
    if (pressed_chars_.contains(c)) play_char(c, false);
    const std::uint32_t keysym = keysym_for_char(c);
    auto slot = spare_for(keysym);
    if (!slot) return EBUSY;
    SpareKey& s = spares_[*slot];
    if (s.keysym != keysym) {
      std::vector<::KeySym> syms(kCharColumns, keysym);
      XChangeKeyboardMapping(dpy, s.keycode, kCharColumns, syms.data(), 1);
      s.keysym = keysym;
      // A round trip before the key event: the server has applied the
      // change before the key is pressed. A plain Xlib client fetches the
      // keymap when it first looks a key up and hears of later changes only
      // as MappingNotify; fetched while later changes were still on their
      // way, it took their keys as NoSymbol.
      XSync(dpy, False);
    }
    XTestFakeKeyEvent(dpy, s.keycode, True, CurrentTime);
    s.pressed = true;
    pressed_chars_[c] = *slot;
    return 0;
  }

  // A spare keycode already bound to the keysym, else the free one a key
  // press took longest ago (one never taken first), so a binding that was
  // just used again is the last to be changed.
  std::optional<std::size_t> spare_for(std::uint32_t keysym) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      if (spares_[i].pressed) continue;
      if (spares_[i].keysym == keysym) return take_spare(i);
      if (!best || spares_[i].last_used < spares_[*best].last_used) best = i;
    }
    if (!best) return std::nullopt;
    return take_spare(*best);
  }

  std::size_t take_spare(std::size_t i) {
    spares_[i].last_used = ++spare_uses_;
    return i;
  }

  // Keycodes without any keysym and outside the modifier map, highest first.
  void find_spare_keycodes() {
    ::Display* dpy = conn_->get();
    int per = 0;
    const int count = max_keycode_ - min_keycode_ + 1;
    ::KeySym* syms = XGetKeyboardMapping(dpy, static_cast<::KeyCode>(min_keycode_), count, &per);
    XModifierKeymap* mods = XGetModifierMapping(dpy);
    auto is_modifier = [&](int keycode) {
      if (mods == nullptr) return false;
      for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
        if (mods->modifiermap[i] == keycode) return true;
      }
      return false;
    };
    for (int kc = max_keycode_; syms != nullptr && kc >= min_keycode_ && spares_.size() < kMaxSpareKeycodes; --kc) {
      bool empty = true;
      for (int j = 0; j < per; ++j) {
        if (syms[(kc - min_keycode_) * per + j] != NoSymbol) empty = false;
      }
      if (empty && !is_modifier(kc)) spares_.push_back(SpareKey{static_cast<::KeyCode>(kc)});
    }
    if (syms) XFree(syms);
    if (mods) XFreeModifiermap(mods);
    spare_uses_ = 0;
  }

  // Guards the connection and what is known about the server; a batch is
  // played under it, so two senders' records never interleave.
  std::mutex mu_;
  std::optional<std::string> name_;
  std::unique_ptr<x11::Connection> conn_;
  std::optional<int> randr_event_;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  bool layout_known_ = false;
  std::chrono::steady_clock::time_point last_event_read_{};
  Area screen_;
  Area primary_;
  std::vector<SpareKey> spares_;
  std::uint64_t spare_uses_ = 0;  // key presses that took a spare keycode
  std::map<char32_t, std::size_t> pressed_chars_;  // character → its spare
};

}  // namespace

InputSystem& os_input() {
  static XTestInput input{std::nullopt};
  return input;
}

std::unique_ptr<InputSystem> x11_input(std::string display_name) {
  return std::make_unique<XTestInput>(std::move(display_name));
}

}  // namespace kestrune::platform::input

// Window messages as synthetic X events sent to one window.

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/x11_connection.hpp"
#include "platform/window_input.hpp"

#include <X11/Xutil.h>

namespace kestrune::platform::window_input {
namespace {

// X buttons: 1 left, 2 middle, 3 right; the wheels click 4 up, 5 down, 6 left, 7 right.
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;
// The event an X client sees for a key has the Linux code moved by this.
constexpr std::uint32_t kKeycodeOffset = 8;
// A peer can send any wheel amount; each notch is two events.
constexpr std::int64_t kMaxNotches = 1024;

int low_word(std::int64_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF)); }
int high_word(std::int64_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>((v >> 16) & 0xFFFF)); }

// The keysym X gives a code point: Latin-1 as itself, the rest in the Unicode range.
::KeySym char_keysym(std::uint32_t cp) { return cp < 0x100 ? cp : (0x01000000u | cp); }

unsigned button_state(std::uint64_t flags) {
  unsigned s = 0;
  if (flags & kFlagLeft) s |= Button1Mask;
  if (flags & kFlagMiddle) s |= Button2Mask;
  if (flags & kFlagRight) s |= Button3Mask;
  return s;
}

class X11Windows final : public WindowSystem {
 public:
  explicit X11Windows(std::optional<std::string> name) : name_(std::move(name)) {}

  bool is_window(std::uint64_t window) override {
    std::scoped_lock lock(mu_);
    return attributes(window).has_value();
  }

  std::optional<ClientArea> client_area(std::uint64_t window) override {
    std::scoped_lock lock(mu_);
    auto a = attributes(window);
    if (!a) return std::nullopt;
    return ClientArea{a->width, a->height};
  }

  std::optional<Point> client_to_screen(std::uint64_t window, Point client) override {
    std::scoped_lock lock(mu_);
    if (!connected() || window == 0) return std::nullopt;
    x11::ErrorTrap trap(*conn_);
    int x = 0;
    int y = 0;
    ::Window child = 0;
    const Bool ok = XTranslateCoordinates(conn_->get(), static_cast<::Window>(window), conn_->root(), client.x,
                                          client.y, &x, &y, &child);
    if (!ok || trap.first() || conn_->broken()) return std::nullopt;
    return Point{x, y};
  }

  void post(std::uint64_t window, const Message& m) override {
    std::scoped_lock lock(mu_);
    if (!connected() || window == 0) return;
    x11::ErrorTrap trap(*conn_);
    const auto w = static_cast<::Window>(window);
    switch (m.message) {
      case kMouseMove:
        send_pointer(w, MotionNotify, 0, low_word(m.lparam), high_word(m.lparam), button_state(m.wparam));
        break;
      case kLeftDown:
      case kLeftUp:
      case kRightDown:
      case kRightUp:
      case kMiddleDown:
      case kMiddleUp:
        send_button_message(w, m);
        break;
      case kMouseWheel:
      case kMouseHWheel:
        send_wheel(w, m);
        break;
      case kKeyDown:
      case kKeyUp:
        send_key(w, m.message == kKeyDown ? KeyPress : KeyRelease, m.code + kKeycodeOffset, 0);
        break;
      case kChar:
        // A character arrives as one unit or as a pair; it is typed once, on the first.
        if ((m.wparam & 0xFC00) != 0xDC00) send_char(w, m.code);
        break;
      default:
        break;
    }
    trap.sync();
  }

 private:
  bool connected() {
    if (conn_ && !conn_->broken()) return true;
    conn_.reset();
    std::string why;
    conn_ = x11::Connection::open(name_, why);
    return conn_ != nullptr;
  }

  std::optional<XWindowAttributes> attributes(std::uint64_t window) {
    if (!connected() || window == 0) return std::nullopt;
    x11::ErrorTrap trap(*conn_);
    XWindowAttributes a{};
    const Status ok = XGetWindowAttributes(conn_->get(), static_cast<::Window>(window), &a);
    if (!ok || trap.first() || conn_->broken()) return std::nullopt;
    return a;
  }

  XEvent base_event(::Window w, int type) {
    XEvent e{};
    e.xany.type = type;
    e.xany.display = conn_->get();
    e.xany.window = w;
    e.xany.send_event = True;
    return e;
  }

  void fill_position(::Window w, int x, int y, ::Window& root, int& x_root, int& y_root) {
    root = conn_->root();
    ::Window child = 0;
    x_root = x;
    y_root = y;
    XTranslateCoordinates(conn_->get(), w, root, x, y, &x_root, &y_root, &child);
  }

  void send_pointer(::Window w, int type, unsigned button, int x, int y, unsigned state) {
    XEvent e = base_event(w, type);
    if (type == MotionNotify) {
      XMotionEvent& me = e.xmotion;
      me.x = x;
      me.y = y;
      me.state = state;
      me.same_screen = True;
      me.time = CurrentTime;
      fill_position(w, x, y, me.root, me.x_root, me.y_root);
      XSendEvent(conn_->get(), w, True, PointerMotionMask, &e);
    } else {
      XButtonEvent& be = e.xbutton;
      be.x = x;
      be.y = y;
      be.state = state;
      be.button = button;
      be.same_screen = True;
      be.time = CurrentTime;
      fill_position(w, x, y, be.root, be.x_root, be.y_root);
      XSendEvent(conn_->get(), w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
    }
  }

  void send_button_message(::Window w, const Message& m) {
    unsigned button = Button1;
    if (m.message == kRightDown || m.message == kRightUp) button = Button3;
    if (m.message == kMiddleDown || m.message == kMiddleUp) button = Button2;
    const bool down = m.message == kLeftDown || m.message == kRightDown || m.message == kMiddleDown;
    send_pointer(w, down ? ButtonPress : ButtonRelease, button, low_word(m.lparam), high_word(m.lparam),
                 button_state(m.wparam));
  }

  void send_wheel(::Window w, const Message& m) {
    const int delta = static_cast<std::int16_t>(static_cast<std::uint16_t>((m.wparam >> 16) & 0xFFFF));
    const std::int64_t notches = std::min<std::int64_t>(std::abs(delta) / kWheelDelta, kMaxNotches);
    const bool vertical = m.message == kMouseWheel;
    // A positive wheel delta turns away from the user (up) or to the right.
    const unsigned button = vertical ? (delta > 0 ? kWheelUp : kWheelDown) : (delta > 0 ? kWheelRight : kWheelLeft);
    // The message's position is on the screen; the events want the window's.
    int x = low_word(m.lparam);
    int y = high_word(m.lparam);
    ::Window child = 0;
    XTranslateCoordinates(conn_->get(), conn_->root(), w, x, y, &x, &y, &child);
    const unsigned state = button_state(m.wparam & 0xFFFF);
    for (std::int64_t i = 0; i < notches; ++i) {
      send_pointer(w, ButtonPress, button, x, y, state);
      send_pointer(w, ButtonRelease, button, x, y, state);
    }
  }

  void send_key(::Window w, int type, std::uint32_t keycode, unsigned state) {
    if (keycode > 255) return;
    XEvent e = base_event(w, type);
    XKeyEvent& ke = e.xkey;
    ke.keycode = keycode;
    ke.state = state;
    ke.same_screen = True;
    ke.time = CurrentTime;
    ke.root = conn_->root();
    XSendEvent(conn_->get(), w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
  }

  void send_char(::Window w, std::uint32_t cp) {
    const ::KeySym sym = char_keysym(cp);
    const ::KeyCode keycode = XKeysymToKeycode(conn_->get(), sym);
    // Without a key for it in the keymap the window could not read it back.
    if (keycode == 0) return;
    unsigned state = 0;
    if (plain_keysym(keycode, 0) != sym) state = ShiftMask;
    send_key(w, KeyPress, keycode, state);
    send_key(w, KeyRelease, keycode, state);
  }

  ::KeySym plain_keysym(::KeyCode keycode, int column) {
    int per = 0;
    ::KeySym* syms = XGetKeyboardMapping(conn_->get(), keycode, 1, &per);
    if (!syms) return 0;
    const ::KeySym s = column < per ? syms[column] : 0;
    XFree(syms);
    return s;
  }

  std::mutex mu_;  // serialises every request on conn_
  std::optional<std::string> name_;
  std::unique_ptr<x11::Connection> conn_;
};

}  // namespace

WindowSystem& os_window_system() {
  static X11Windows windows{std::nullopt};
  return windows;
}

std::unique_ptr<WindowSystem> x11_window_system(std::string display_name) {
  return std::make_unique<X11Windows>(std::move(display_name));
}

}  // namespace kestrune::platform::window_input

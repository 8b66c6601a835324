#include "platform/privacy.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/capture.hpp"
#include "platform/linux/x11_connection.hpp"

namespace kestrune::platform::privacy {

namespace {

bool extensions_present(::Display* d) {
  int event = 0, error = 0, opcode = 0;
  int major = 0, minor = 0;
  if (!XCompositeQueryExtension(d, &event, &error)) return false;
  if (!XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2)) return false;
  if (!XRenderQueryExtension(d, &event, &error)) return false;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
  major = 2;
  minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) return false;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return false;
  return true;
}

std::string grab_status_words(int status) {
  switch (status) {
    case AlreadyGrabbed: return "another client holds a grab on the device";
    case GrabNotViewable: return "the grab window is not viewable";
    case GrabFrozen: return "the device is frozen by another grab";
    case GrabInvalidTime: return "the grab time is invalid";
    default: return "grab status " + std::to_string(status);
  }
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class X11Screen final : public Screen {
 public:
  X11Screen(std::unique_ptr<x11::Connection> c, int xi_opcode) : c_(std::move(c)), xi_opcode_(xi_opcode) {}

  ~X11Screen() override {
    release_local_input();
    for (auto w : windows_) close_window(w);
    if (!c_->broken()) XSync(c_->get(), False);
  }

  Result<std::vector<Rect>, std::string> monitors() override {
    if (c_->broken()) return Err(std::string("the X connection broke"));
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(c_->get(), c_->root(), True, &n);
    if (!info) return Err(std::string("the X server lists no monitors"));
    std::vector<Rect> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(Rect{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height});
    }
    XRRFreeMonitors(info);
    return out;
  }

  Result<std::uint64_t, std::string> open_black_window(const Rect& r) override {
    ::Display* d = c_->get();
    int event = 0, error = 0;
    // The capture composes frames without these windows through Composite.
    if (!XCompositeQueryExtension(d, &event, &error)) {
      return Err(std::string("the capture would see the black window (the X server has no Composite)"));
    }
    x11::ErrorTrap trap(*c_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d, DefaultScreen(d));
    a.border_pixel = 0;
    const unsigned w = static_cast<unsigned>(std::max(1, r.right - r.left));
    const unsigned h = static_cast<unsigned>(std::max(1, r.bottom - r.top));
    const ::Window win = XCreateWindow(d, c_->root(), r.left, r.top, w, h, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel, &a);
    if (win != 0) {
      XClassHint cls{const_cast<char*>("KestrunePrivacy"), const_cast<char*>("KestrunePrivacy")};
      XSetClassHint(d, win, &cls);
      XStoreName(d, win, "Kestrune privacy");
      XWMHints hints{};
      hints.flags = InputHint;
      hints.input = False;
      XSetWMHints(d, win, &hints);
      // Clicks and injected pointer events reach the windows beneath.
      XShapeCombineRectangles(d, win, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      XMapRaised(d, win);
    }
    if (auto e = trap.sync(); e || win == 0) {
      if (win != 0) {
        XDestroyWindow(d, win);
        XSync(d, False);
      }
      return Err("cannot make the black window (" + (e ? e->text : std::string("the X server made no window")) + ")");
    }
    capture::exclude_from_capture(win);
    windows_.insert(win);
    return static_cast<std::uint64_t>(win);
  }

  void close_black_window(std::uint64_t window) override {
    if (windows_.erase(window) == 0) return;
    close_window(window);
    if (!c_->broken()) XFlush(c_->get());
  }

  void raise(std::span<const std::uint64_t> windows) override {
    if (c_->broken()) return;
    x11::ErrorTrap trap(*c_);
    for (auto w : windows) XRaiseWindow(c_->get(), static_cast<::Window>(w));
    (void)trap.sync();
  }

  Result<void, std::string> hold_local_input() override {
    if (c_->broken()) return Err(std::string("no keyboard hook (the X connection broke)"));
    ::Display* d = c_->get();
    find_devices();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XISetMask(bits, XI_Motion);
    XIEventMask mask{XIAllDevices, sizeof bits, bits};
    // Keyboards first: a refused keyboard is the keyboard hook's failure.
    for (const bool keyboards : {true, false}) {
      for (const auto& dev : devices_) {
        if (dev.keyboard != keyboards) continue;
        mask.deviceid = dev.id;
        const int status =
            XIGrabDevice(d, dev.id, c_->root(), CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask);
        if (status != GrabSuccess) {
          XSync(d, False);
          return Err(std::string(keyboards ? "no keyboard hook (" : "no mouse hook (") + dev.name + ": " +
                     grab_status_words(status) + ")");
        }
        held_.insert(dev.id);
      }
    }
    XSync(d, False);
    return {};
  }

  void release_local_input() override {
    if (c_->broken()) {
      held_.clear();
      return;
    }
    for (int id : held_) XIUngrabDevice(c_->get(), id, CurrentTime);
    held_.clear();
    XSync(c_->get(), False);
  }

  std::vector<unsigned> keys_down() override {
    std::vector<unsigned> out;
    if (c_->broken()) return out;
    char keys[32] = {};
    XQueryKeymap(c_->get(), keys);
    for (unsigned k = 8; k < 256; ++k) {
      if (keys[k / 8] & (1 << (k % 8))) out.push_back(k);
    }
    return out;
  }

  std::vector<unsigned> buttons_down() override {
    std::vector<unsigned> out;
    if (c_->broken()) return out;
    int pointer = 0;
    XIGetClientPointer(c_->get(), None, &pointer);
    ::Window root = 0, child = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    x11::ErrorTrap trap(*c_);
    if (XIQueryPointer(c_->get(), pointer, c_->root(), &root, &child, &rx, &ry, &wx, &wy, &buttons, &mods,
                       &group)) {
      for (int b = 1; b < buttons.mask_len * 8; ++b) {
        if (XIMaskIsSet(buttons.mask, b)) out.push_back(static_cast<unsigned>(b));
      }
    }
    std::free(buttons.mask);
    (void)trap.sync();
    return out;
  }

  KeyName key_name(unsigned keycode) override {
    if (c_->broken()) return KeyName::Other;
    switch (XkbKeycodeToKeysym(c_->get(), static_cast<KeyCode>(keycode), 0, 0)) {
      case XK_Control_L: return KeyName::LeftCtrl;
      case XK_Control_R: return KeyName::RightCtrl;
      case XK_Alt_L:
      case XK_Meta_L: return KeyName::LeftAlt;
      case XK_Alt_R:
      case XK_Meta_R: return KeyName::RightAlt;
      // The right Alt key of layouts with a third level.
      case XK_ISO_Level3_Shift: return keycode == kRightAltKeycode ? KeyName::RightAlt : KeyName::Other;
      case XK_Super_L: return KeyName::LeftWin;
      case XK_Super_R: return KeyName::RightWin;
      case XK_p: return KeyName::P;
      default: return KeyName::Other;
    }
  }

  std::vector<LocalEvent> wait(std::chrono::milliseconds limit) override {
    std::vector<LocalEvent> out;
    if (c_->broken()) return out;
    ::Display* d = c_->get();
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(limit.count()));
    }
    while (!c_->broken() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      const auto* de = static_cast<const XIDeviceEvent*>(ev.xcookie.data);
      LocalEvent le;
      bool known = true;
      switch (ev.xcookie.evtype) {
        case XI_KeyPress: le.kind = LocalEvent::Kind::KeyDown; break;
        case XI_KeyRelease: le.kind = LocalEvent::Kind::KeyUp; break;
        case XI_ButtonPress: le.kind = LocalEvent::Kind::ButtonDown; break;
        case XI_ButtonRelease: le.kind = LocalEvent::Kind::ButtonUp; break;
        case XI_Motion: le.kind = LocalEvent::Kind::Motion; break;
        default: known = false;
      }
      if (known && held_.count(de->deviceid) != 0) {
        le.code = static_cast<unsigned>(de->detail);
        le.x = static_cast<std::int32_t>(de->root_x);
        le.y = static_cast<std::int32_t>(de->root_y);
        out.push_back(le);
      }
      XFreeEventData(d, &ev.xcookie);
    }
    return out;
  }

  void pass_key_release(unsigned keycode) override {
    if (c_->broken()) return;
    XTestFakeKeyEvent(c_->get(), keycode, False, CurrentTime);
    XFlush(c_->get());
  }

  void pass_button_release(unsigned button) override {
    if (c_->broken()) return;
    XTestFakeButtonEvent(c_->get(), button, False, CurrentTime);
    XFlush(c_->get());
  }

  bool broken() const override { return c_->broken(); }

 private:
  static constexpr unsigned kRightAltKeycode = 108;

  struct Device {
    int id = 0;
    bool keyboard = false;
    std::string name;
  };

  void close_window(std::uint64_t w) {
    capture::include_in_capture(w);
    if (!c_->broken()) {
      x11::ErrorTrap trap(*c_);
      XDestroyWindow(c_->get(), static_cast<::Window>(w));
      (void)trap.sync();
    }
  }

  bool is_xtest(int id, const std::string& name) {
    ::Display* d = c_->get();
    const Atom prop = XInternAtom(d, "XTEST Device", True);
    if (prop != None) {
      int n = 0;
      Atom* props = XIListProperties(d, id, &n);
      const bool has = props && std::find(props, props + n, prop) != props + n;
      if (props) XFree(props);
      if (has) return true;
    }
    return ends_with(name, "XTEST keyboard") || ends_with(name, "XTEST pointer");
  }

  void find_devices() {
    devices_.clear();
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(c_->get(), XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      // A grabbed slave is listed as floating while the grab lasts (ours
      // too, at the renewal); it is still a local device.
      if (info[i].use != XISlaveKeyboard && info[i].use != XISlavePointer && info[i].use != XIFloatingSlave) continue;
      const std::string name = info[i].name ? info[i].name : "";
      // The viewer's injected input and our own virtual pads stay free.
      if (is_xtest(info[i].deviceid, name) || name.rfind("Kestrune virtual", 0) == 0) continue;
      bool keyboard = info[i].use == XISlaveKeyboard;
      if (info[i].use == XIFloatingSlave) {
        for (int k = 0; k < info[i].num_classes; ++k) keyboard = keyboard || info[i].classes[k]->type == XIKeyClass;
      }
      devices_.push_back(Device{info[i].deviceid, keyboard, name});
    }
    if (info) XIFreeDeviceInfo(info);
  }

  std::unique_ptr<x11::Connection> c_;
  int xi_opcode_ = 0;
  std::set<std::uint64_t> windows_;
  std::vector<Device> devices_;
  std::set<int> held_;
};

}  // namespace

bool available_on(const std::string& display_name) {
  std::string why;
  auto c = x11::Connection::open(display_name, why);
  return c && extensions_present(c->get());
}

bool available() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] {
    std::string why;
    auto c = x11::Connection::open(std::nullopt, why);
    answer = c && extensions_present(c->get());
  });
  return answer;
}

Result<std::unique_ptr<Screen>, std::string> open_screen(const std::optional<std::string>& display_name) {
  std::string why;
  auto c = x11::Connection::open(display_name, why);
  if (!c) return Err("cannot open the X display (" + why + ")");
  if (!extensions_present(c->get())) return Err(std::string(kUnavailableText));
  int opcode = 0, event = 0, error = 0;
  XQueryExtension(c->get(), "XInputExtension", &opcode, &event, &error);
  return std::unique_ptr<Screen>(std::make_unique<X11Screen>(std::move(c), opcode));
}

}  // namespace kestrune::platform::privacy

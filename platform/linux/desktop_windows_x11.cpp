// The desktop's windows over X11: the shared top-level walk, EWMH for the
// focus and activation under a window manager, the core protocol's raise
// and input focus without one. Each call opens its own connection.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/desktop_windows.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_toplevels.hpp"

namespace kestrune::platform::desktop_windows {
namespace {

using namespace std::chrono_literals;

// Bounds two waits, the one in server_time() and the one for the window to become active, so a
// managed activation can take about twice this.
constexpr auto kActivationWait = 500ms;
constexpr auto kActivationPoll = 10ms;
constexpr long kSourcePager = 2;
// WM_STATE's states (ICCCM 4.1.3.1).
constexpr long kWithdrawnState = 0;
constexpr long kIconicState = 3;

// Atom numbers belong to one server, so they are fetched again for each connection. Passing False
// creates a missing atom, which then simply matches no property.
struct Atoms {
  explicit Atoms(::Display* dpy)
      : net_name(XInternAtom(dpy, "_NET_WM_NAME", False)),
        utf8(XInternAtom(dpy, "UTF8_STRING", False)),
        net_pid(XInternAtom(dpy, "_NET_WM_PID", False)),
        active(XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False)),
        wm_state(XInternAtom(dpy, "WM_STATE", False)) {}
  Atom net_name;
  Atom utf8;
  Atom net_pid;
  Atom active;
  Atom wm_state;
};

// Doubles as the test of whether a window still exists: activate() reads no value as closed.
std::optional<XWindowAttributes> attributes(x11::Connection& c, ::Window w) {
  if (c.broken()) return std::nullopt;
  x11::ErrorTrap trap(c);
  XWindowAttributes a{};
  const Status ok = XGetWindowAttributes(c.get(), w, &a);
  // Requests with a reply: their errors are in by now, no extra round trip.
  if (!ok || trap.first()) return std::nullopt;
  return a;
}

// The first item of WM_STATE is the state. No value means that the property is absent or
// unreadable.
std::optional<long> wm_state(x11::Connection& c, ::Window w, const Atoms& atoms) {
  const auto items = x11::property_longs(x11::read_property(c, w, atoms.wm_state, atoms.wm_state, 32));
  if (items.empty()) return std::nullopt;
  return items.front();
}

// _NET_WM_NAME, else WM_NAME in whatever encoding it has, as UTF-8.
std::string title_of(x11::Connection& c, ::Window w, const Atoms& atoms) {
  if (auto t = x11::read_property(c, w, atoms.net_name, atoms.utf8, 8); t && !t->empty()) return *t;
  x11::ErrorTrap trap(c);
  XTextProperty prop{};
  std::string out;
  if (XGetWMName(c.get(), w, &prop) && prop.value && prop.nitems > 0) {
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that could not be converted, and the list is still
    // usable; failures are negative.
    if (Xutf8TextPropertyToTextList(c.get(), &prop, &list, &count) >= Success && list) {
      for (int i = 0; i < count; ++i) out += list[i];
      XFreeStringList(list);
    } else {
      // The explicit length keeps the property's bytes as they are, without relying on a
      // terminator.
      out.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
    }
  }
  if (prop.value) XFree(prop.value);
  (void)trap.sync();
  return out;
}

// Asks the server which process is behind the window, for clients that set no _NET_WM_PID. If
// several ids come back, the last positive one wins.
std::optional<std::uint32_t> client_pid(x11::Connection& c, ::Window w) {
  int event_base = 0;
  int error_base = 0;
  if (!XResQueryExtension(c.get(), &event_base, &error_base)) return std::nullopt;
  x11::ErrorTrap trap(c);
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::optional<std::uint32_t> out;
  if (XResQueryClientIds(c.get(), 1, &spec, &count, &ids) == Success) {
    for (long i = 0; i < count; ++i) {
      const pid_t pid = XResGetClientPid(&ids[i]);
      if (pid > 0) out = static_cast<std::uint32_t>(pid);
    }
    XResClientIdsDestroy(count, ids);
  }
  if (trap.sync()) return std::nullopt;
  return out;
}

// readlink adds no terminator, so its result sets the length. A process that has exited, or whose
// link we may not read, gives no value.
std::optional<std::string> image_of(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n <= 0) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// The top-level window that holds `w` (a direct child of the root), or `w`.
::Window top_level_of(x11::Connection& c, ::Window w) {
  x11::ErrorTrap trap(c);
  // None and PointerRoot are focus values and not windows, so they are returned untouched. The
  // bound of 64 ends the climb even if the tree changes underneath it.
  for (int depth = 0; depth < 64 && w != None && w != PointerRoot; ++depth) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(c.get(), w, &root, &parent, &children, &n)) break;
    // Xlib allocates the child list even though just the parent is wanted.
    if (children) XFree(children);
    if (parent == root || parent == None) break;
    w = parent;
  }
  (void)trap.sync();
  return w;
}

// Window managers may store 0 when nothing is active; that value matches no window.
std::optional<::Window> active_window(x11::Connection& c, const Atoms& atoms) {
  const auto items = x11::property_longs(x11::read_property(c, c.root(), atoms.active, XA_WINDOW, 32));
  if (items.empty()) return std::nullopt;
  return static_cast<::Window>(items.front());
}

::Window input_focus(x11::Connection& c) {
  x11::ErrorTrap trap(c);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(c.get(), &focus, &revert);
  (void)trap.sync();
  return focus;
}

// a.x and a.y are relative to the parent, which may be a window manager's frame, so the origin is
// translated to the root. A client at (5, 30) inside a frame at (100, 100), sized 800 by 600,
// gives 105, 130, 905, 730.
std::optional<WindowRect> rect_of(x11::Connection& c, ::Window w, const XWindowAttributes& a) {
  x11::ErrorTrap trap(c);
  int x = 0;
  int y = 0;
  ::Window child = 0;
  const Bool ok = XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &x, &y, &child);
  if (!ok || trap.first()) return std::nullopt;
  return WindowRect{x, y, x + a.width, y + a.height};
}

// The server's time now: the stamp of a property change of our own.
Time server_time(x11::Connection& c) {
  ::Display* dpy = c.get();
  x11::ErrorTrap trap(c);
  XSetWindowAttributes sa{};
  sa.event_mask = PropertyChangeMask;
  // The probe is never mapped, so nothing appears on screen. Its event mask is set at creation,
  // before the property change that must be noticed.
  const ::Window probe = XCreateWindow(dpy, c.root(), -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                       CWEventMask, &sa);
  const Atom stamp = XInternAtom(dpy, "_KESTRUNE_TIME", False);
  // Appending zero bytes changes no data but still makes the server send a PropertyNotify with its
  // time.
  XChangeProperty(dpy, probe, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XSync(dpy, False);
  // CurrentTime marks "no answer yet" in the loop, and is also what the caller gets when the wait
  // runs out.
  Time t = CurrentTime;
  XEvent ev;
  const auto until = std::chrono::steady_clock::now() + kActivationWait;
  while (t == CurrentTime && std::chrono::steady_clock::now() < until && !c.broken()) {
    if (XCheckTypedWindowEvent(dpy, probe, PropertyNotify, &ev)) {
      t = ev.xproperty.time;
    } else {
      std::this_thread::sleep_for(1ms);
      XSync(dpy, False);
    }
  }
  XDestroyWindow(dpy, probe);
  (void)trap.sync();
  return t;
}

class X11DesktopWindows final : public DesktopWindows {
 public:
  explicit X11DesktopWindows(std::optional<std::string> name) : name_(std::move(name)) {}

  // Windows that vanish during the walk are skipped, and the limit counts those kept, not those
  // looked at.
  Result<std::vector<DesktopWindow>, std::string> list(std::size_t limit) override {
    std::string why;
    auto c = x11::Connection::open(name_, why);
    if (!c) return Err(why);
    auto walk = x11::top_levels(*c);
    if (!walk) return Err(std::string("the window list could not be read"));
    const Atoms atoms(c->get());
    std::optional<::Window> focused;
    if (walk->managed) {
      focused = active_window(*c, atoms);
    } else if (const ::Window f = input_focus(*c); f != None && f != PointerRoot) {
      // Focus often rests on a child inside the window, while the list holds top-level windows, so
      // it is lifted to that level before comparing.
      focused = top_level_of(*c, f);
    }
    std::vector<DesktopWindow> out;
    for (::Window w : walk->windows) {
      if (out.size() >= limit) break;
      auto a = attributes(*c, w);
      if (!a) continue;  // gone since the list was read
      if (walk->managed) {
        // A window must be both withdrawn and not viewable to be skipped. A minimized one has the
        // iconic state and stays, as does a visible one without WM_STATE.
        if (wm_state(*c, w, atoms).value_or(kWithdrawnState) == kWithdrawnState && a->map_state != IsViewable) {
          continue;
        }
      } else if (a->map_state == IsUnmapped || a->override_redirect) {
        // Without a window manager there is no WM_STATE to consult. Override-redirect windows are
        // typically menus and tooltips.
        continue;
      }
      DesktopWindow d;
      d.handle = w;
      d.title = title_of(*c, w, atoms);
      if (d.title.empty()) continue;
      const auto pids = x11::property_longs(x11::read_property(*c, w, atoms.net_pid, XA_CARDINAL, 32));
      if (!pids.empty() && pids.front() > 0) {
        d.pid = static_cast<std::uint32_t>(pids.front());
      } else {
        d.pid = client_pid(*c, w);
      }
      if (d.pid) d.image_path = image_of(*d.pid);
      d.focused = focused && *focused == w;
      d.rect = rect_of(*c, w, *a);
      out.push_back(std::move(d));
    }
    // The helpers turn failures into missing values, so a connection lost midway would otherwise
    // look like a short but complete list.
    if (c->broken()) return Err(std::string("the connection to the X server broke"));
    return out;
  }

  // Closed means the window no longer answers, and Refused that it exists but did not get the
  // focus. Failing to connect also counts as Refused.
  Activation activate(WindowHandle handle) override {
    std::string why;
    auto c = x11::Connection::open(name_, why);
    if (!c) return Activation::Refused;
    const auto w = static_cast<::Window>(handle);
    auto a = attributes(*c, w);
    if (!a) return Activation::Closed;
    ::Display* dpy = c->get();
    const Atoms atoms(dpy);
    auto walk = x11::top_levels(*c);
    // A walk that failed is treated like a desktop without a window manager.
    const bool managed = walk && walk->managed;
    if (!managed) {
      x11::ErrorTrap trap(*c);
      if (a->map_state != IsViewable) XMapRaised(dpy, w);
      XRaiseWindow(dpy, w);
      XSync(dpy, False);
      // The server answers BadMatch if the window is not viewable by now; the trap catches that,
      // and it becomes Refused while the window still exists.
      XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
      if (trap.sync()) return attributes(*c, w) ? Activation::Refused : Activation::Closed;
      const ::Window f = input_focus(*c);
      // A request without an error is no proof, so the focus is read back and must lie in this
      // window or one of its descendants.
      return f != None && f != PointerRoot && top_level_of(*c, f) == w ? Activation::Activated : Activation::Refused;
    }
    {
      x11::ErrorTrap trap(*c);
      // Leaving the iconic state is mapping the window again (ICCCM 4.1.4).
      if (wm_state(*c, w, atoms) == kIconicState || a->map_state != IsViewable) XMapWindow(dpy, w);
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = atoms.active;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = kSourcePager;
      // Window managers can compare this stamp with the user's last activity and ignore a request
      // that looks stale, hence the server's clock and not ours.
      ev.xclient.data.l[1] = static_cast<long>(server_time(*c));
      ev.xclient.data.l[2] = 0;
      // The message names the window but goes to the root, where a window manager listens with
      // these masks.
      XSendEvent(dpy, c->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
      XSync(dpy, False);
      if (trap.sync()) return attributes(*c, w) ? Activation::Refused : Activation::Closed;
    }
    // The window manager acts on the request in its own time, so the active window is polled every
    // 10 ms. It is checked before the deadline, so at least one look happens.
    const auto until = std::chrono::steady_clock::now() + kActivationWait;
    for (;;) {
      if (active_window(*c, atoms) == w) return Activation::Activated;
      if (std::chrono::steady_clock::now() >= until || c->broken()) break;
      std::this_thread::sleep_for(kActivationPoll);
    }
    return attributes(*c, w) ? Activation::Refused : Activation::Closed;
  }

 private:
  std::optional<std::string> name_;
};

}  // namespace

DesktopWindows& os_desktop_windows() {
  static X11DesktopWindows windows{std::nullopt};
  return windows;
}

std::unique_ptr<DesktopWindows> x11_desktop_windows(std::string display_name) {
  return std::make_unique<X11DesktopWindows>(std::move(display_name));
}

}  // namespace kestrune::platform::desktop_windows

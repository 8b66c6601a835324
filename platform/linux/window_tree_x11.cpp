// The desktop's windows as the capture asks about them, on an X connection of
// this file's own. The connection follows DISPLAY: it is opened at the first
// question and again when DISPLAY names another server or the link broke.
// Every question is answered under one lock, so threads may share it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.hpp"
#include "platform/window_tree.hpp"

namespace kestrune::platform::window_tree {
namespace {

class X11WindowTree final : public WindowTree {
 public:
  std::optional<std::uint32_t> foreground_root_process() override {
    return ask([](x11::Connection* c) { return foreground_on(c); });
  }
  std::optional<ScreenPoint> cursor_position() override {
    return ask([](x11::Connection* c) { return cursor_on(c); });
  }
  std::optional<std::uint32_t> root_process_at(ScreenPoint point) override {
    return ask([point](x11::Connection* c) { return process_at_on(c, point); });
  }
  std::optional<std::uint32_t> window_process(std::uint64_t window) override {
    return ask([window](x11::Connection* c) -> std::optional<std::uint32_t> {
      x11::ErrorTrap trap(*c);
      const auto w = static_cast<::Window>(window);
      if (auto pid = pid_property(*c, w)) return pid;
      const ::Window top = toplevel_of(*c, w);
      if (top == None) return std::nullopt;
      return process_of_toplevel(*c, top);
    });
  }
  std::optional<ScreenRect> client_rect_on_screen(std::uint64_t window) override {
    return ask([window](x11::Connection* c) { return rect_of(*c, static_cast<::Window>(window)); });
  }
  std::optional<ScreenRect> monitor_rect_nearest(std::uint64_t window) override {
    return ask([window](x11::Connection* c) { return monitor_on(c, window); });
  }

  std::uint32_t this_process() override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  // One answer under the lock; a link found broken by the question (the
  // server went away and DISPLAY now names a new one of the same number)
  // is opened again and asked once more.
  template <typename F>
  auto ask(F f) -> decltype(f(nullptr)) {
    std::scoped_lock hold(mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      x11::Connection* c = connection();
      if (!c) return std::nullopt;
      auto answer = f(c);
      if (!c->broken()) return answer;
    }
    return std::nullopt;
  }

  static std::optional<std::uint32_t> foreground_on(x11::Connection* c) {
    x11::ErrorTrap trap(*c);
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(c->get(), &focus, &revert);
    // None and PointerRoot name no window of anyone's.
    if (focus == None || focus == PointerRoot) return std::nullopt;
    const ::Window top = toplevel_of(*c, focus);
    if (top == None) return std::nullopt;
    return process_of_toplevel(*c, top);
  }

  static std::optional<ScreenPoint> cursor_on(x11::Connection* c) {
    ::Window root_back = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(c->get(), c->root(), &root_back, &child, &rx, &ry, &wx, &wy, &mask)) {
      return std::nullopt;  // the pointer is on another screen
    }
    return ScreenPoint{rx, ry};
  }

  static std::optional<std::uint32_t> process_at_on(x11::Connection* c, ScreenPoint point) {
    x11::ErrorTrap trap(*c);
    // The root's child that holds the point, topmost first: the top-level
    // window the point is over.
    ::Window child = None;
    int x = 0, y = 0;
    if (!XTranslateCoordinates(c->get(), c->root(), c->root(), point.x, point.y, &x, &y, &child)) return std::nullopt;
    if (child == None) return std::nullopt;
    return process_of_toplevel(*c, child);
  }

  static std::optional<ScreenRect> monitor_on(x11::Connection* c, std::uint64_t window) {
    const auto rect = rect_of(*c, static_cast<::Window>(window));
    if (!rect) return std::nullopt;
    x11::ErrorTrap trap(*c);
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(c->get(), c->root(), True, &n);
    if (!monitors) return std::nullopt;
    std::vector<ScreenRect> all;
    for (int i = 0; i < n; ++i) {
      all.push_back(
          {monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width, monitors[i].y + monitors[i].height});
    }
    XRRFreeMonitors(monitors);
    return nearest(all, *rect);
  }

  static std::optional<ScreenRect> nearest(const std::vector<ScreenRect>& monitors, ScreenRect w) {
    std::optional<ScreenRect> best;
    long long best_overlap = 0;
    for (const auto& m : monitors) {
      const long long ow = std::min(m.right, w.right) - std::max(m.left, w.left);
      const long long oh = std::min(m.bottom, w.bottom) - std::max(m.top, w.top);
      if (ow > 0 && oh > 0 && ow * oh > best_overlap) {
        best_overlap = ow * oh;
        best = m;
      }
    }
    if (best) return best;
    // No overlap (the window is off every monitor, or empty): the monitor
    // with the least distance between the two rectangles.
    long long best_distance = std::numeric_limits<long long>::max();
    for (const auto& m : monitors) {
      if (m.empty()) continue;
      const long long dx = std::max<long long>({0, m.left - static_cast<long long>(w.right) + 1,
                                                static_cast<long long>(w.left) - m.right + 1});
      const long long dy = std::max<long long>({0, m.top - static_cast<long long>(w.bottom) + 1,
                                                static_cast<long long>(w.top) - m.bottom + 1});
      const long long d = dx * dx + dy * dy;
      if (d < best_distance) {
        best_distance = d;
        best = m;
      }
    }
    return best;
  }

  static std::optional<ScreenRect> rect_of(x11::Connection& c, ::Window w) {
    x11::ErrorTrap trap(c);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(c.get(), w, &a) || trap.first()) return std::nullopt;
    ::Window child = None;
    int x = 0, y = 0;
    if (!XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &x, &y, &child) || trap.first()) return std::nullopt;
    return ScreenRect{x, y, x + a.width, y + a.height};
  }

  // The ancestor of `w` whose parent is the root; None when `w` is the root
  // or went away.
  static ::Window toplevel_of(x11::Connection& c, ::Window w) {
    ::Window cur = w;
    for (int depth = 0; depth < 64; ++depth) {
      if (cur == c.root()) return None;
      ::Window root = None, parent = None;
      ::Window* children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(c.get(), cur, &root, &parent, &children, &n)) return None;
      if (children) XFree(children);
      if (parent == root) return cur;
      cur = parent;
    }
    return None;
  }

  static std::optional<std::uint32_t> pid_property(x11::Connection& c, ::Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom pid = XInternAtom(c.get(), "_NET_WM_PID", False);
    if (XGetWindowProperty(c.get(), w, pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success) {
      return std::nullopt;
    }
    std::optional<std::uint32_t> out;
    if (data && type == XA_CARDINAL && format == 32 && n == 1) {
      out = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return out;
  }

  static bool has_wm_state(x11::Connection& c, ::Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom state = XInternAtom(c.get(), "WM_STATE", False);
    if (XGetWindowProperty(c.get(), w, state, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
        Success) {
      return false;
    }
    if (data) XFree(data);
    return type != None;
  }

  // A reparenting window manager's frame holds the client window (the one
  // carrying WM_STATE) somewhere below it; breadth first, bounded.
  static ::Window client_window(x11::Connection& c, ::Window frame) {
    std::vector<::Window> level{frame};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
      std::vector<::Window> next;
      for (::Window w : level) {
        if (w != frame && has_wm_state(c, w)) return w;
        ::Window root = None, parent = None;
        ::Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(c.get(), w, &root, &parent, &children, &n)) continue;
        next.insert(next.end(), children, children + n);
        if (children) XFree(children);
        if (next.size() > 4096) break;
      }
      level = std::move(next);
    }
    return None;
  }

  static std::optional<std::uint32_t> process_of_toplevel(x11::Connection& c, ::Window top) {
    if (auto pid = pid_property(c, top)) return pid;
    if (has_wm_state(c, top)) return std::nullopt;
    const ::Window client = client_window(c, top);
    if (client == None) return std::nullopt;
    return pid_property(c, client);
  }

  x11::Connection* connection() {
    const char* env = std::getenv("DISPLAY");
    const std::string want = env ? env : "";
    if (connection_ && (connection_->broken() || opened_for_ != want)) connection_.reset();
    if (!connection_ && !want.empty()) {
      std::string why;
      connection_ = x11::Connection::open(want, why);
      opened_for_ = want;
    }
    return connection_.get();
  }

  std::mutex mu_;
  std::unique_ptr<x11::Connection> connection_;
  std::string opened_for_;
};

std::atomic<WindowTree*> replaced{nullptr};

}  // namespace

WindowTree& os_window_tree() {
  static X11WindowTree tree;
  if (auto* r = replaced.load()) return *r;
  return tree;
}
void set_os_window_tree(WindowTree* tree) { replaced.store(tree); }

}  // namespace kestrune::platform::window_tree

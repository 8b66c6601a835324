// The drag probe on X11 and the helpers the drop shares with it.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clipboard.hpp"
#include "platform/linux/dragdrop_x11.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

namespace kestrune::platform::dragdrop {
namespace xdnd {
namespace {

// The drag windows this process made, for the own-window test.
std::mutex g_windows_mu;
// create_drag_window adds a window once the server has accepted it, and forget_drag_window removes
// it. The mutex covers both, as the probe and drop threads change the list while other callers
// read it.
std::vector<::Window> g_windows;

std::vector<::Window> our_windows() {
  std::scoped_lock lock(g_windows_mu);
  return g_windows;
}

// Empty when the property is missing or has another type or format. The length of 1 means that a
// longer list yields its first item, so a list of window types is judged by its first entry.
std::optional<long> card32_property(::Display* d, ::Window w, Atom name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1, False, type, &actual, &format, &n, &after, &data) != Success) return {};
  std::optional<long> v;
  // Xlib hands format 32 data back as an array of C long, 8 bytes each on 64-bit Linux, so the
  // cast is to long and not to a 32-bit type.
  if (data && actual == type && format == 32 && n == 1) v = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return v;
}

}  // namespace

Atoms::Atoms(::Display* d) {
  auto a = [d](const char* n) { return XInternAtom(d, n, False); };
  aware = a("XdndAware");
  enter = a("XdndEnter");
  position = a("XdndPosition");
  status = a("XdndStatus");
  leave = a("XdndLeave");
  drop = a("XdndDrop");
  finished = a("XdndFinished");
  selection = a("XdndSelection");
  type_list = a("XdndTypeList");
  action_copy = a("XdndActionCopy");
  action_move = a("XdndActionMove");
  action_link = a("XdndActionLink");
  action_ask = a("XdndActionAsk");
  action_private = a("XdndActionPrivate");
  uri_list = a("text/uri-list");
  text_plain = a("text/plain");
  targets = a("TARGETS");
  wm_pid = a("_NET_WM_PID");
  // The property on the probe window where the source is asked to put the converted data;
  // ProbeTarget::read_paths reads and then deletes it.
  property = a("KESTRUNE_DRAG_DATA");
}

std::string Atoms::action_name(Atom act) const {
  if (act == None) return "none";
  if (act == action_copy) return "copy";
  if (act == action_move) return "move";
  if (act == action_link) return "link";
  if (act == action_ask) return "ask";
  // An atom matched by none of the lines above ends here, XdndActionPrivate as well as an action
  // of some application's own.
  return "private";
}

Result<::Window, std::string> create_drag_window(x11::Connection& c, const Atoms& atoms, Point at, long event_mask,
                                                 bool aware) {
  ::Display* d = c.get();
  // The requests below do not wait for an answer, so a refusal shows up at trap.sync(), which has
  // to come before the window is registered and returned.
  x11::ErrorTrap trap(c);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixmap = None;
  attrs.event_mask = event_mask;
  // Half the size comes off each coordinate: a pointer at 500,300 gives the corner 484,284, and
  // the window covers x from 484 to 515. Nudges of one to three pixels to the right therefore stay
  // inside it.
  const ::Window w = XCreateWindow(d, c.root(), at.x - kDragWindowSize / 2, at.y - kDragWindowSize / 2,
                                   kDragWindowSize, kDragWindowSize, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixmap | CWEventMask, &attrs);
  // The probe has to be found as a target and so announces the protocol; the drop's window is a
  // source and passes false.
  if (aware) {
    const long version = kVersion;
    XChangeProperty(d, w, atoms.aware, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&version),
                    1);
  }
  const long pid = getpid();
  XChangeProperty(d, w, atoms.wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid),
                  1);
  XMapRaised(d, w);
  if (auto e = trap.sync()) {
    // The id is made on the client side, so it is non-zero even when creation failed. Destroying
    // it may raise a second error, which the XSync collects while the trap still stands.
    if (w) XDestroyWindow(d, w);
    XSync(d, False);
    return err(e->text);
  }
  {
    std::scoped_lock lock(g_windows_mu);
    g_windows.push_back(w);
  }
  return w;
}

// Call it once the window is destroyed. The server may later give the same id to another client,
// and window_is_ours would then take that client's window for ours.
void forget_drag_window(::Window w) {
  std::scoped_lock lock(g_windows_mu);
  std::erase(g_windows, w);
}

Result<Point, std::string> pointer_at(::Display* d) {
  ::Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // False means that the pointer is on another screen than the default one; the coordinates then
  // belong to that screen's root.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
    return err(std::string(kNoPointer));
  return Point{rx, ry};
}

void move_pointer(::Display* d, Point at) {
  XTestFakeMotionEvent(d, -1, at.x, at.y, CurrentTime);
  XFlush(d);
}

// XTest presses physical buttons while applications see logical ones, so the map has to be
// inverted: entry i holds the logical number of physical button i + 1. A left-handed map of 3, 2,
// 1 has its 1 at i = 2, which gives button 3.
unsigned primary_physical_button(::Display* d) {
  unsigned char map[256];
  const int n = XGetPointerMapping(d, map, sizeof map);
  for (int i = 0; i < n; ++i) {
    if (map[i] == 1) return static_cast<unsigned>(i + 1);
  }
  return 1;
}

bool press_primary(::Display* d, bool down) {
  const bool sent = XTestFakeButtonEvent(d, primary_physical_button(d), down ? True : False, CurrentTime) != 0;
  XFlush(d);
  return sent;
}

bool primary_down(::Display* d) {
  ::Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // The state names logical buttons, so a swapped mouse needs no mapping here.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return false;
  return (mask & Button1Mask) != 0;
}

// Goes through three levels: w, its children and its grandchildren. Each window is compared with
// the registry, the caller's extra windows and our process id. One without _NET_WM_PID yields an
// empty optional, which equals no id, so the search goes on.
bool window_is_ours(::Display* d, const Atoms& atoms, ::Window w, const std::vector<::Window>& ours) {
  auto known = our_windows();
  known.insert(known.end(), ours.begin(), ours.end());
  const long me = getpid();
  // A window manager's frame holds the client a level or two down.
  std::vector<::Window> level{w};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<::Window> next;
    for (::Window x : level) {
      if (std::find(known.begin(), known.end(), x) != known.end()) return true;
      if (card32_property(d, x, atoms.wm_pid, XA_CARDINAL) == me) return true;
      ::Window root_ret = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (XQueryTree(d, x, &root_ret, &parent, &children, &n)) {
        next.insert(next.end(), children, children + n);
        if (children) XFree(children);
      }
    }
    level = std::move(next);
  }
  return false;
}

std::optional<::Window> toplevel_under_pointer(::Display* d) {
  auto at = pointer_at(d);
  if (!at) return {};
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom dnd = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DND", False);
  ::Window root_ret = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  // XQueryTree lists the children from bottom to top, which is why the loop below counts down from
  // n.
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return {};
  std::optional<::Window> found;
  // Top-most first; a drag's icon under the pointer is no window it is over.
  for (unsigned i = n; i-- > 0 && !found;) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    // Width and height leave out the border, so it is added for both sides, and the upper bounds
    // are exclusive. A window at x = 10, 100 wide with a border of 2, takes x from 10 to 113.
    if (at->x < a.x || at->y < a.y || at->x >= a.x + a.width + 2 * a.border_width ||
        at->y >= a.y + a.height + 2 * a.border_width)
      continue;
    if (card32_property(d, children[i], type, XA_ATOM) == static_cast<long>(dnd)) continue;
    found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// Has three outcomes: empty when no top-level is found, a Target with window 0 when nothing on the
// way down is aware, and otherwise the aware window with its version. A caller has to test the
// window field as well.
std::optional<Target> aware_under_pointer(::Display* d, const Atoms& atoms) {
  auto top = toplevel_under_pointer(d);
  if (!top) return {};
  ::Window w = *top;
  // Down from the top-level to the first window that speaks the protocol.
  for (int depth = 0; depth < 16 && w != None; ++depth) {
    if (auto v = card32_property(d, w, atoms.aware, XA_ATOM)) return Target{w, *v, *top};
    ::Window root_ret = 0, child = None;
    int rx = 0, ry = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, w, &root_ret, &child, &rx, &ry, &x, &y, &mask)) break;
    // This is the child under the pointer, None at the innermost window, which ends the walk.
    w = child;
  }
  return Target{0, 0, *top};
}

void send_message(::Display* d, ::Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = d;
  e.xclient.window = to;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  // With an empty event mask the server delivers to the client that created `to`, so the drag
  // window need not select for these messages.
  XSendEvent(d, to, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace xdnd

namespace {

using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::filesystem::path>;

std::mutex g_stand_in_mu;
std::shared_ptr<DragDesktop> g_stand_in;

std::unique_ptr<x11::Connection> open_desktop(const Desktop& desktop, std::string& why) {
  return x11::Connection::open(desktop.display, why);
}

// What wakes a probe thread's loop; held by the slot and the thread.
struct ProbeWake {
  // The counter keeps its value until it is read, so a wake sent before the thread reaches poll is
  // not lost. It is not read, as the first wake ends the loop.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The descriptor closes with the last holder, so stop() cannot write to a number that has since
  // been reused.
  ~ProbeWake() {
    if (fd >= 0) close(fd);
  }
  void wake() const {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
  }
};

// The live probe; a lock over the wake of the latest probe thread.
std::mutex g_slot_mu;
std::shared_ptr<ProbeWake> g_slot;

// The probe thread's two reports to its caller, each sent at most once.
struct ProbeTalk {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Unit, std::string>> ready;
  std::optional<Paths> paths;
  bool gone = false;

  void report_ready(Result<Unit, std::string> r) {
    {
      std::scoped_lock lock(mu);
      if (!ready) ready = std::move(r);
    }
    cv.notify_all();
  }
  void report_paths(Paths p) {
    {
      std::scoped_lock lock(mu);
      if (!paths) paths = std::move(p);
    }
    cv.notify_all();
  }
  void end() {
    {
      std::scoped_lock lock(mu);
      gone = true;
    }
    cv.notify_all();
  }
};

// The target side: reads the offered files once, refuses everything.
class ProbeTarget {
 public:
  ProbeTarget(::Display* d, const xdnd::Atoms& atoms, ::Window window, std::shared_ptr<ProbeTalk> talk)
      : d_(d), atoms_(atoms), window_(window), talk_(std::move(talk)) {}

  // A SelectionNotify counts while our one request is open. A property of None means that the
  // owner refused the conversion; it is reported as an empty list, which ends the caller's nudging
  // early.
  void on_event(const XEvent& e) {
    if (e.type == ClientMessage) {
      on_message(e.xclient);
    } else if (e.type == SelectionNotify && e.xselection.requestor == window_ && asked_ && !sent_) {
      Paths paths;
      if (e.xselection.property != None) paths = read_paths(e.xselection.property);
      send(std::move(paths));
    }
  }

 private:
  void on_message(const XClientMessageEvent& m) {
    const Atom t = m.message_type;
    if (t == atoms_.enter) {
      source_ = static_cast<::Window>(m.data.l[0]);
      entered_ = true;
      offers_uris_ = false;
      std::vector<Atom> types;
      // Bit 0 says that the source has more than three types and lists them in XdndTypeList on its
      // window. Otherwise items 2 to 4 hold the atoms, with zero for an unused place.
      if (m.data.l[1] & 1) {
        types = type_list(source_);
      } else {
        for (int i = 2; i < 5; ++i) {
          if (m.data.l[i]) types.push_back(static_cast<Atom>(m.data.l[i]));
        }
      }
      offers_uris_ = std::find(types.begin(), types.end(), atoms_.uri_list) != types.end();
    } else if (t == atoms_.position) {
      const auto from = static_cast<::Window>(m.data.l[0]);
      if (!sent_ && !asked_) {
        // A source that entered an earlier probe window under the same id
        // never enters this one; the selection's owner tells what it has.
        if (offers_uris_ || !entered_) {
          // The answer comes later as a SelectionNotify, which on_event picks up; asked_ keeps
          // further positions from starting a second conversion.
          XConvertSelection(d_, atoms_.selection, atoms_.uri_list, atoms_.property, window_,
                            static_cast<Time>(m.data.l[3]));
          XFlush(d_);
          asked_ = true;
        } else {
          // The source entered without offering files, so the empty list goes out now and the
          // caller need not wait for its nudge limit.
          send({});
        }
      }
      xdnd::send_message(d_, from, atoms_.status, static_cast<long>(window_), 0, 0, 0, None);
    } else if (t == atoms_.drop) {
      // Finished with 0 and None tells a source that drops all the same that nothing was taken, so
      // it can end its drag.
      xdnd::send_message(d_, static_cast<::Window>(m.data.l[0]), atoms_.finished, static_cast<long>(window_), 0, None,
                         0, 0);
    } else if (t == atoms_.leave) {
      source_ = None;
      entered_ = false;
    }
  }

  std::vector<Atom> type_list(::Window source) {
    std::vector<Atom> out;
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, source, atoms_.type_list, 0, 1024, False, XA_ATOM, &actual, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
      const auto* atoms = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < n; ++i) out.push_back(static_cast<Atom>(atoms[i]));
    }
    if (data) XFree(data);
    return out;
  }

  Paths read_paths(Atom property) {
    std::string bytes;
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long offset = 0;
    do {
      data = nullptr;
      if (XGetWindowProperty(d_, window_, property, offset, 1 << 16, False, AnyPropertyType, &actual, &format, &n,
                             &after, &data) != Success)
        break;
      if (data && format == 8) bytes.append(reinterpret_cast<const char*>(data), n);
      if (data) XFree(data);
      // Offset and length count units of 4 bytes, so one pass brings at most 65536 × 4 = 262144
      // bytes. Of 300000 bytes the first pass leaves after = 37856 and moves offset to 65536; the
      // second fetches the rest.
      offset += static_cast<long>(n / 4);
    } while (after > 0 && format == 8);
    XDeleteProperty(d_, window_, property);
    return clipboard::paths_from_uri_list(bytes);
  }

  void send(Paths paths) {
    sent_ = true;
    talk_->report_paths(std::move(paths));
  }

  ::Display* d_;
  const xdnd::Atoms& atoms_;
  ::Window window_;
  std::shared_ptr<ProbeTalk> talk_;
  ::Window source_ = None;
  bool entered_ = false;
  bool offers_uris_ = false;
  bool asked_ = false;
  bool sent_ = false;
};

// Runs detached on a connection of its own. On each way out a ready report comes first and end()
// last, so read_drag is not left waiting for its full limit.
void probe_thread(ProbeOptions options, Point at, std::shared_ptr<ProbeTalk> talk, std::shared_ptr<ProbeWake> wake) {
  std::string why;
  auto c = open_desktop(options.desktop, why);
  if (!c) {
    talk->report_ready(err(std::string(kProbeWindowPrefix) + why));
    talk->end();
    return;
  }
  ::Display* d = c->get();
  const xdnd::Atoms atoms(d);
  auto window = xdnd::create_drag_window(*c, atoms, at, PropertyChangeMask, true);
  if (!window) {
    talk->report_ready(err(std::string(kProbeWindowPrefix) + window.error()));
    talk->end();
    return;
  }
  // Counted from before the delay, so ready_delay uses up part of self_close.
  const auto deadline = Clock::now() + options.self_close;
  if (options.ready_delay > 0ms) std::this_thread::sleep_for(options.ready_delay);
  talk->report_ready(Unit{});

  ProbeTarget target(d, atoms, *window, talk);
  while (!c->broken()) {
    // Xlib may hold events it has already read from the socket, which poll would not see, so the
    // queue is emptied before each wait.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      target.on_event(e);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake->fd, POLLIN, 0}};
    // The cast above rounds down, hence the extra millisecond: with 10.4 ms left, poll waits 11
    // and not 10. A long wait is cut at one minute and the loop then works out the rest anew.
    const int n = poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000)));
    if (n > 0 && (fds[1].revents & POLLIN)) break;
    if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP))) break;
  }
  // The window goes before its id is forgotten, so it counts as ours for as long as it exists.
  XDestroyWindow(d, *window);
  XSync(d, False);
  xdnd::forget_drag_window(*window);
  talk->end();
}

}  // namespace

std::shared_ptr<DragDesktop> drag_stand_in() {
  std::scoped_lock lock(g_stand_in_mu);
  return g_stand_in;
}

void set_drag_desktop(std::shared_ptr<DragDesktop> stand_in) {
  std::scoped_lock lock(g_stand_in_mu);
  g_stand_in = std::move(stand_in);
}

Result<Point, std::string> pointer_position(const Desktop& desktop) {
  std::string why;
  auto c = open_desktop(desktop, why);
  if (!c) return err(std::string(kNoPointer));
  return xdnd::pointer_at(c->get());
}

void restore_pointer(const Desktop& desktop, Point at) {
  std::string why;
  if (auto c = open_desktop(desktop, why)) {
    xdnd::move_pointer(c->get(), at);
    XSync(c->get(), False);
  }
}

bool send_primary_button(const Desktop& desktop, bool down) {
  std::string why;
  auto c = open_desktop(desktop, why);
  if (!c) return false;
  const bool sent = xdnd::press_primary(c->get(), down);
  XSync(c->get(), False);
  return sent;
}

bool primary_button_down(const Desktop& desktop) {
  if (auto s = drag_stand_in()) return s->primary_button_down();
  std::string why;
  auto c = open_desktop(desktop, why);
  return c && xdnd::primary_down(c->get());
}

Result<bool, std::string> pointer_over_own_window(const Desktop& desktop) {
  if (auto s = drag_stand_in()) return s->pointer_over_own_window();
  std::string why;
  auto c = open_desktop(desktop, why);
  if (!c) return err(std::string(kNoPointer));
  ::Display* d = c->get();
  // Asked separately because toplevel_under_pointer is empty both for a failed query and for the
  // bare root; here the first is an error and the second a plain false.
  if (!xdnd::pointer_at(d)) return err(std::string(kNoPointer));
  const auto top = xdnd::toplevel_under_pointer(d);
  if (!top) return false;
  const xdnd::Atoms atoms(d);
  return xdnd::window_is_ours(d, atoms, *top, {});
}

void stop() {
  if (auto s = drag_stand_in()) return s->stop();
  std::shared_ptr<ProbeWake> wake;
  {
    std::scoped_lock lock(g_slot_mu);
    // Taken out under the lock and woken after it, so a second stop finds nothing to do. The call
    // does not wait for the thread to close its window.
    wake = std::move(g_slot);
    g_slot.reset();
  }
  if (wake) wake->wake();
}

bool probe_live() {
  std::scoped_lock lock(g_slot_mu);
  return g_slot != nullptr;
}

// Ends the previous probe, opens a window under the pointer and nudges until the source's data
// arrives or nudge_limit passes. An empty list means that no files were read in that time. After a
// non-empty one the probe stays open until stop or self_close.
Result<Paths, std::string> read_drag(const ProbeOptions& options) {
  if (auto s = drag_stand_in()) return s->read_drag(options);
  stop();
  std::string why;
  auto c = open_desktop(options.desktop, why);
  if (!c) return err(std::string(kNoPointer));
  ::Display* d = c->get();
  auto start_at = xdnd::pointer_at(d);
  if (!start_at) return err(start_at.error());
  const Point at = *start_at;

  auto talk = std::make_shared<ProbeTalk>();
  auto wake = std::make_shared<ProbeWake>();
  if (wake->fd < 0) return err(std::string(kProbeWindowPrefix) + "no wake-up descriptor");
  try {
    // Captured by value, because the detached thread can outlive this call, for example when
    // ready_limit passes first.
    std::thread t([options, at, talk, wake] {
      pthread_setname_np(pthread_self(), "kestrune-drag-probe");
      probe_thread(options, at, talk, wake);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }

  {
    std::unique_lock lock(talk->mu);
    talk->cv.wait_for(lock, options.ready_limit, [&] { return talk->ready.has_value() || talk->gone; });
    if (!talk->ready) {
      // A late probe is never put in the slot; it closes on its own clock.
      return err(std::string(kProbeDidNotOpen));
    }
    if (!talk->ready->ok()) return err(talk->ready->error());
  }
  {
    std::scoped_lock lock(g_slot_mu);
    g_slot = wake;
  }

  const auto start = Clock::now();
  Paths paths;
  int offset = 1;
  for (;;) {
    if (Clock::now() - start >= options.nudge_limit) {
      xdnd::move_pointer(d, at);
      break;
    }
    // Alternates between one pixel to the right and the start: from x = 500 to 501, 500, 501. A
    // source reacts to motion, so under a still pointer the new window could go unnoticed.
    xdnd::move_pointer(d, Point{at.x + offset, at.y});
    offset = 1 - offset;
    std::unique_lock lock(talk->mu);
    if (talk->cv.wait_for(lock, options.nudge_step, [&] { return talk->paths.has_value(); })) {
      paths = *talk->paths;
      lock.unlock();
      xdnd::move_pointer(d, at);
      break;
    }
  }
  XSync(d, False);
  if (paths.empty()) stop();
  return paths;
}

}  // namespace kestrune::platform::dragdrop

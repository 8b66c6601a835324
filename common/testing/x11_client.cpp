/*
 * Drives and observes an X server from a test through Xlib: lays out monitors, makes and paints
 * windows, injects input through XTest, reads back events, keys and selections, and copies pixels
 * from the root window. connect() opens a connection of its own and keeps it in a State that the
 * methods share and that closes it at the end. One process-wide handler swallows protocol errors
 * on these connections, so failures show only in return values and read-backs. Calls that end in
 * XSync return once the server has handled them; those that end in XFlush have only sent their
 * requests. open_input_window() must succeed before next_input_event() can report keys or buttons.
 */
#include "common/testing/x11_client.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace kestrune::testing {

struct XClient::State {
  ::Display* display = nullptr;
  XClient::Keymap keymap = XClient::Keymap::xkb;
  // Names this client has defined, so that the next set_monitors() can delete them first.
  std::vector<std::string> monitors;
  ::Window input_window = 0;
  int xkb_event = -1;  // XKB's event code, once its map changes are selected
  ~State();
};

struct XClient::ShmReader::State {
  ::Display* display = nullptr;  // the client's; the reader lives shorter
  XImage* image = nullptr;
  // Zeroed, so that ~State can tell from shmaddr whether a segment was mapped; (char*)-1 is
  // shmat's answer on failure.
  XShmSegmentInfo shm{};
  int x = 0;
  int y = 0;
  // Also cleans up after shm_reader() gives up halfway, hence the tests. The server is told to
  // detach while shm still describes the segment, and the sync waits until it has. This side
  // unmaps last, which frees the segment, as it is already marked for removal.
  ~State() {
    if (image) {
      XShmDetach(display, &shm);
      XDestroyImage(image);
      XSync(display, False);
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
  }
};

namespace {

// Guards g_clients and g_before, which the error handler may read on whichever thread meets the
// error.
std::mutex g_clients_mu;
std::vector<::Display*> g_clients;
XErrorHandler g_before = nullptr;
// Per thread, so that one thread passing an error on does not make another thread drop its own.
thread_local bool t_chaining = false;

// Xlib's default handler ends the process on any error, and a test asks about
// windows that may just have gone: errors of our connections are answered by
// the failing call's status. Others go to whoever was there before; the guard
// ends a loop with a handler that chains back to us.
int on_client_error(::Display* display, ::XErrorEvent* event) {
  XErrorHandler before = nullptr;
  {
    std::scoped_lock lock(g_clients_mu);
    if (std::find(g_clients.begin(), g_clients.end(), display) != g_clients.end()) return 0;
    // Copied out so that the call below runs without the lock: a handler that chains back here
    // takes the mutex again, and a std::mutex locked twice by one thread would hang.
    before = g_before;
  }
  // Without an earlier handler, or on the second pass of a loop, the error ends here.
  if (before == nullptr || t_chaining) return 0;
  t_chaining = true;
  const int r = before(display, event);
  t_chaining = false;
  return r;
}

void track_client(::Display* display, bool add) {
  static std::once_flag installed;
  // Installed once per process and never taken out again, so a second client cannot store our own
  // handler as the one before. An error that comes before g_before is set finds null there and is
  // dropped.
  std::call_once(installed, [] {
    XErrorHandler previous = XSetErrorHandler(on_client_error);
    std::scoped_lock lock(g_clients_mu);
    g_before = previous;
  });
  std::scoped_lock lock(g_clients_mu);
  if (add) {
    g_clients.push_back(display);
  } else {
    std::erase(g_clients, display);
  }
}

}  // namespace

XClient::State::~State() {
  // connect() also drops a State whose display never opened; there is nothing to close then.
  if (display) {
    track_client(display, false);
    XCloseDisplay(display);
  }
}

std::unique_ptr<XClient> XClient::connect(const std::string& display, Keymap keymap) {
  auto s = std::make_unique<State>();
  // Xlib's switch is process-wide and read when a display opens.
  if (keymap == Keymap::core_only) XkbIgnoreExtension(True);
  s->display = XOpenDisplay(display.c_str());
  // Switched back before the failure check, so that a display that cannot be opened does not leave
  // XKB off for later connections.
  if (keymap == Keymap::core_only) XkbIgnoreExtension(False);
  if (!s->display) return nullptr;
  track_client(s->display, true);
  s->keymap = keymap;
  return std::unique_ptr<XClient>(new XClient(std::move(s)));
}

XClient::XClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete: unique_ptr needs the full type to delete it. The same
// holds for ShmReader below.
XClient::~XClient() = default;

int XClient::screen_width() const { return DisplayWidth(state_->display, DefaultScreen(state_->display)); }
int XClient::screen_height() const { return DisplayHeight(state_->display, DefaultScreen(state_->display)); }

// Replaces the monitors set earlier through this client with the given ones. The requests
// themselves report nothing, so the result comes from counting what the server lists afterwards.
bool XClient::set_monitors(const std::vector<TestMonitor>& monitors) {
  ::Display* d = state_->display;
  const ::Window root = DefaultRootWindow(d);
  for (const auto& name : state_->monitors) XRRDeleteMonitor(d, root, XInternAtom(d, name.c_str(), False));
  state_->monitors.clear();
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  if (!res || res->noutput < 1) {
    if (res) XRRFreeScreenResources(res);
    return false;
  }
  // Copied out, because the array goes with the resources freed on the next line.
  const RROutput screen_output = res->outputs[0];
  XRRFreeScreenResources(res);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const TestMonitor& m = monitors[i];
    // Only the first monitor has room for an output; the others are plain rectangles without one.
    XRRMonitorInfo* info = XRRAllocateMonitor(d, i == 0 ? 1 : 0);
    info->name = XInternAtom(d, m.name.c_str(), False);
    info->primary = m.primary ? True : False;
    info->automatic = False;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    // Physical size in millimetres at about 96 dpi.
    info->mwidth = m.width * 254 / 960;
    // Integer arithmetic, rounded down: 1080 pixels are 11.25 inches, and 1080 * 254 / 960 gives
    // 285 mm.
    info->mheight = m.height * 254 / 960;
    // The first monitor takes over the screen's output, so the server does not list an automatic
    // monitor for that output beside ours, which would upset the count below.
    if (i == 0) info->outputs[0] = screen_output;
    XRRSetMonitor(d, root, info);
    XRRFreeMonitors(info);
    state_->monitors.push_back(m.name);
  }
  XSync(d, False);
  int n = 0;
  // True asks for active monitors only. The call waits for the server's answer, so it sees the
  // changes above.
  XRRMonitorInfo* listed = XRRGetMonitors(d, root, True, &n);
  if (listed) XRRFreeMonitors(listed);
  return n == static_cast<int>(monitors.size());
}

bool XClient::delete_monitor(const std::string& name) {
  ::Display* d = state_->display;
  XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, name.c_str(), False));
  // Forgotten here too, or the next set_monitors() would ask to delete it again.
  std::erase(state_->monitors, name);
  XSync(d, False);
  return true;
}

// Paints straight onto the root window, using rgb as the pixel value without a colour lookup.
// Windows on top are not painted over, since a new GC clips to child windows. Call sync() before
// another connection looks at the result.
void XClient::fill_rect(int x, int y, int width, int height, std::uint32_t rgb) {
  ::Display* d = state_->display;
  const ::Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(d, gc);
  XFlush(d);
}

// Answers the new window's id, or 0 when a mapped window was asked for and no MapNotify came
// within 5 seconds. Properties and hints are set before mapping, so a window manager finds them
// when it first handles the window.
unsigned long XClient::create_window(int x, int y, int width, int height, const WindowOptions& options) {
  ::Display* d = state_->display;
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 0, 0, options.background);
  if (w == 0) return 0;
  if (!options.title.empty()) {
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, w, net_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options.title.data()),
                    static_cast<int>(options.title.size()));
    // The older WM_NAME beside the UTF-8 property, for programs that read only that one.
    XStoreName(d, w, options.title.c_str());
  }
  if (options.owner != 0) XSetTransientForHint(d, w, options.owner);
  if (options.user_position) {
    XSizeHints hints{};
    // Marks position and size as the user's choice, which window managers usually respect instead
    // of placing the window themselves.
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(d, w, &hints);
  }
  if (options.pid != 0) {
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&options.pid), 1);
  }
  if (options.utility) {
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    Atom utility = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    XChangeProperty(d, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&utility), 1);
  }
  if (options.mapped) {
    // Selected before mapping, or the MapNotify could be missed.
    XSelectInput(d, w, StructureNotifyMask);
    XMapWindow(d, w);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      XEvent ev;
      // Takes only this window's MapNotify and leaves other events queued for their readers. It
      // also sends pending requests, so the map request is out before the poll.
      if (XCheckTypedWindowEvent(d, w, MapNotify, &ev)) break;
      if (std::chrono::steady_clock::now() > deadline) return 0;
      // Events Xlib has already queued do not wake poll, so it sleeps 50 ms at most before the
      // queue and the deadline are checked again.
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    // Deselected, so that later moves and resizes do not pile up in the queue unread.
    XSelectInput(d, w, NoEventMask);
  }
  XSync(d, False);
  return w;
}

void XClient::fill_window(unsigned long window, int x, int y, int width, int height, std::uint32_t rgb) {
  ::Display* d = state_->display;
  GC gc = XCreateGC(d, window, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, window, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(d, gc);
  XFlush(d);
}

void XClient::resize_window(unsigned long window, int width, int height) {
  XResizeWindow(state_->display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(state_->display, False);
}

void XClient::lower_window(unsigned long window) {
  XLowerWindow(state_->display, window);
  XSync(state_->display, False);
}

void XClient::destroy_window(unsigned long window) {
  XDestroyWindow(state_->display, window);
  XSync(state_->display, False);
}

bool XClient::define_root_cursor(const std::vector<std::uint8_t>& source, const std::vector<std::uint8_t>& mask,
                                 int hot_x, int hot_y, std::uint32_t foreground, std::uint32_t background) {
  // A 16x16 bitmap has one bit per pixel: 16 * 16 / 8 = 32 bytes. The calls below read that much
  // whatever the vector's size.
  if (source.size() != 32 || mask.size() != 32) return false;
  ::Display* d = state_->display;
  const ::Window root = DefaultRootWindow(d);
  // Two bytes per row, with the lowest bit of each byte as its leftmost pixel.
  Pixmap src = XCreateBitmapFromData(d, root, reinterpret_cast<const char*>(source.data()), 16, 16);
  Pixmap msk = XCreateBitmapFromData(d, root, reinterpret_cast<const char*>(mask.data()), 16, 16);
  auto colour = [](std::uint32_t rgb) {
    XColor c{};
    // X colours have 16 bits per channel. Multiplying by 257 repeats the byte, so 0xFF becomes
    // 0xFFFF and 0x80 becomes 0x8080.
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    return c;
  };
  XColor fg = colour(foreground);
  XColor bg = colour(background);
  Cursor cursor =
      XCreatePixmapCursor(d, src, msk, &fg, &bg, static_cast<unsigned>(hot_x), static_cast<unsigned>(hot_y));
  XDefineCursor(d, root, cursor);
  // Only our names for these are given up: the server keeps the cursor as long as the root window
  // uses it, and the cursor does not need its pixmaps any more.
  XFreeCursor(d, cursor);
  XFreePixmap(d, src);
  XFreePixmap(d, msk);
  XSync(d, False);
  return true;
}

void XClient::warp_pointer(int x, int y) {
  ::Display* d = state_->display;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

void XClient::sync() { XSync(state_->display, False); }

// A black, mapped child at the parent's top left corner; 0 when the parent does not exist. It
// becomes visible only while its parent is.
unsigned long XClient::create_child_window(unsigned long parent, int width, int height) {
  ::Display* d = state_->display;
  XWindowAttributes attrs;
  // A round trip that fails for a window that has gone; our error handler keeps that from ending
  // the process.
  if (!XGetWindowAttributes(d, parent, &attrs)) return 0;
  ::Window w = XCreateSimpleWindow(d, parent, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, 0);
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

// Position and size, or nothing when the window has gone. The position is relative to the parent,
// which is a frame rather than the root once a window manager has reparented the window.
std::optional<std::array<int, 4>> XClient::geometry(unsigned long window) {
  ::Display* d = state_->display;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs)) return std::nullopt;
  return std::array<int, 4>{attrs.x, attrs.y, attrs.width, attrs.height};
}

// Asks the window's client to close it, as a window manager's close button does. True means the
// window existed and the message was sent; whether it closes is up to that client.
bool XClient::request_close(unsigned long window) {
  ::Display* d = state_->display;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs)) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window, whatever events it selected.
  XSendEvent(d, window, False, NoEventMask, &e);
  XSync(d, False);
  return true;
}

// The unmapped owner window is kept on purpose: destroying it would give up the selection, which
// now lasts until another client takes it or this connection closes.
bool XClient::own_selection(const std::string& name) {
  ::Display* d = state_->display;
  ::Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom selection = XInternAtom(d, name.c_str(), False);
  XSetSelectionOwner(d, selection, owner, CurrentTime);
  XSync(d, False);
  // Setting an owner returns no result, so the server is asked who owns the selection now.
  return XGetSelectionOwner(d, selection) == owner;
}

// The owning window's id, or 0 when nobody owns the selection.
unsigned long XClient::selection_owner(const std::string& name) {
  ::Display* d = state_->display;
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False));
}

PointerState XClient::query_pointer() {
  ::Display* d = state_->display;
  ::Window root = 0;
  ::Window child = 0;
  PointerState p;
  int wx = 0;
  int wy = 0;
  // Xlib writes through each pointer, so the values not wanted need a place too. The position kept
  // is relative to the root.
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
  return p;
}

bool XClient::key_down(unsigned keycode) {
  char keys[32] = {};
  XQueryKeymap(state_->display, keys);
  // The server sends 256 bits, one per keycode: keycode 38 is bit 6 of byte 4. The range check
  // comes first, so a larger keycode answers false without reading past the array.
  return keycode < 256 && (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8) & 1) != 0;
}

std::vector<unsigned> XClient::keys_down() {
  char keys[32] = {};
  XQueryKeymap(state_->display, keys);
  std::vector<unsigned> down;
  for (unsigned k = 0; k < 256; ++k) {
    if ((static_cast<unsigned char>(keys[k / 8]) >> (k % 8) & 1) != 0) down.push_back(k);
  }
  return down;
}

std::string XClient::keysym_name(std::uint32_t keysym) {
  const char* name = XKeysymToString(keysym);
  return name ? name : "(unnamed keysym)";
}

namespace {

// Waits for an event until `deadline`, reading what arrives; keymap changes
// are taken in passing, as every keyboard client does.
bool wait_for_event(::Display* d, int xkb_event, std::chrono::steady_clock::time_point deadline, XEvent& ev) {
  for (;;) {
    // Like any client, send what it asked for (Xlib's own requests too)
    // before it waits.
    XFlush(d);
    // Queued events are handled before the deadline is checked, so one that is already there is
    // returned even with a limit of zero.
    while (XPending(d) > 0) {
      XNextEvent(d, &ev);
      if (ev.type == MappingNotify) {
        // Xlib caches the keymap; without this refresh, later lookups would use the old one.
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      }
      if (xkb_event >= 0 && ev.type == xkb_event) {
        // XKB sends its events under a single event code, and the kind is in xkb_type.
        auto* xe = reinterpret_cast<XkbEvent*>(&ev);
        if (xe->any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xe->map);
        continue;
      }
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // The result does not matter: after an event, a timeout or a signal, the loop looks at the
    // queue and the clock again.
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

// Opens a window over the whole screen and gives it the keyboard focus, so that injected keys and
// clicks arrive there. Returns false when it was not mapped within the limit; input_window is then
// left as it was.
bool XClient::open_input_window(std::chrono::milliseconds limit) {
  ::Display* d = state_->display;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  // Keeps the window manager out, which could otherwise frame, move or resize the window.
  attrs.override_redirect = True;
  const ::Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                   static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
  int xkb_error = 0;
  // The query reads these as the version the program was built with and overwrites them with the
  // server's.
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (state_->keymap == Keymap::xkb && XkbQueryExtension(d, nullptr, &state_->xkb_event, &xkb_error, &major, &minor)) {
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  } else {
    // Reset, since a failed query may have written to it. wait_for_event() then follows core
    // MappingNotify events only.
    state_->xkb_event = -1;
  }
  XMapRaised(d, w);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  XEvent ev;
  bool mapped = false;
  // Other events that arrive meanwhile are dropped. The wait is needed because focusing a window
  // that is not yet viewable is an error.
  while (!mapped && wait_for_event(d, state_->xkb_event, deadline, ev)) {
    mapped = ev.type == MapNotify && ev.xmap.window == w;
  }
  if (!mapped) return false;
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  state_->input_window = w;
  return true;
}

std::optional<InputEventSeen> XClient::next_input_event(std::chrono::milliseconds limit) {
  ::Display* d = state_->display;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  XEvent ev;
  // The deadline covers the whole call, so skipped events do not extend the wait.
  while (wait_for_event(d, state_->xkb_event, deadline, ev)) {
    if (ev.xany.window != state_->input_window) continue;
    InputEventSeen seen;
    switch (ev.type) {
      case KeyPress:
      case KeyRelease:
        seen.type = ev.type == KeyPress ? InputEventSeen::Type::KeyDown : InputEventSeen::Type::KeyUp;
        seen.keycode = ev.xkey.keycode;
        // Index 0 is the key's unshifted symbol: with Shift held, the A key still gives "a".
        seen.keysym = static_cast<std::uint32_t>(XLookupKeysym(&ev.xkey, 0));
        return seen;
      case ButtonPress:
      case ButtonRelease:
        seen.type = ev.type == ButtonPress ? InputEventSeen::Type::ButtonDown : InputEventSeen::Type::ButtonUp;
        seen.button = ev.xbutton.button;
        return seen;
      default: break;
    }
  }
  return std::nullopt;
}

bool XClient::has_xtest() {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(state_->display, &event_base, &error_base, &major, &minor) != 0;
}

unsigned long XClient::input_window() const { return state_->input_window; }

void XClient::set_focus(unsigned long window) {
  XSetInputFocus(state_->display, window, RevertToParent, CurrentTime);
  XSync(state_->display, False);
}

// May also answer 0 (no focus) or 1 (focus follows the pointer), which are not windows.
unsigned long XClient::focus_window() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(state_->display, &focus, &revert);
  return focus;
}

// Xlib takes 32-bit property data as an array of long, even where long has 64 bits, hence the
// parameter's type.
void XClient::set_window_pid(unsigned long window, long pid) {
  XChangeProperty(state_->display, window, XInternAtom(state_->display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSync(state_->display, False);
}

// Moves to an absolute position on the default screen. The request is sent but not awaited; use
// sync() when the server must have handled it.
void XClient::fake_motion(int x, int y) {
  XTestFakeMotionEvent(state_->display, DefaultScreen(state_->display), x, y, CurrentTime);
  XFlush(state_->display);
}

void XClient::fake_relative_motion(int dx, int dy) {
  constexpr int kSteps = 10;
  // Sent as ten equal moves, so 300 goes out as ten times 30. Each share is an integer division,
  // so multiples of ten are sent whole.
  for (int i = 0; i < kSteps; ++i) XTestFakeRelativeMotionEvent(state_->display, dx / kSteps, dy / kSteps, CurrentTime);
  XSync(state_->display, False);
}

// Tells whether the pointer is free by taking the grab and giving it back at once; it fails while
// another client holds one. The sync makes sure the grab is gone on return.
bool XClient::can_grab_pointer() {
  ::Display* d = state_->display;
  const int got = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                               None, CurrentTime);
  if (got == GrabSuccess) XUngrabPointer(d, CurrentTime);
  XSync(d, False);
  return got == GrabSuccess;
}

void XClient::fake_key(unsigned keycode, bool down) {
  XTestFakeKeyEvent(state_->display, keycode, down ? True : False, CurrentTime);
  XFlush(state_->display);
}

void XClient::fake_button(unsigned button, bool down) {
  XTestFakeButtonEvent(state_->display, button, down ? True : False, CurrentTime);
  XFlush(state_->display);
}

// Copies a root window rectangle into tightly packed rows of 4 bytes per pixel. Nothing is
// returned when the server refuses, as for a rectangle reaching off the screen, or when pixels are
// not 32-bit little-endian.
std::optional<Bytes> XClient::read_root(int x, int y, int width, int height) {
  ::Display* d = state_->display;
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst) {
    XDestroyImage(image);
    return std::nullopt;
  }
  Bytes out(static_cast<std::size_t>(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    // Row by row, because an image row may be padded: bytes_per_line can exceed width * 4.
    std::memcpy(out.data() + static_cast<std::size_t>(row) * width * 4,
                image->data + static_cast<std::size_t>(row) * image->bytes_per_line,
                static_cast<std::size_t>(width) * 4);
  }
  XDestroyImage(image);
  return out;
}

XClient::ShmReader::ShmReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
XClient::ShmReader::~ShmReader() = default;

// The server writes the rectangle into the shared segment, over the previous picture; data() keeps
// pointing at the same memory.
bool XClient::ShmReader::read() {
  return XShmGetImage(state_->display, DefaultRootWindow(state_->display), state_->image, state_->x, state_->y,
                      AllPlanes) != 0;
}

const std::uint8_t* XClient::ShmReader::data() const {
  return reinterpret_cast<const std::uint8_t*>(state_->image->data);
}

// Counts whole image rows with their padding, unlike the packed result of read_root().
std::size_t XClient::ShmReader::bytes() const {
  return static_cast<std::size_t>(state_->image->bytes_per_line) * state_->image->height;
}

std::unique_ptr<XClient::ShmReader> XClient::shm_reader(int x, int y, int width, int height) {
  ::Display* d = state_->display;
  if (!XShmQueryExtension(d)) return nullptr;
  auto s = std::make_unique<ShmReader::State>();
  s->display = d;
  s->x = x;
  s->y = y;
  const int screen = DefaultScreen(d);
  // Makes only the description, with no pixel memory; its bytes_per_line gives the segment's size
  // below.
  s->image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                             nullptr, &s->shm, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!s->image) return nullptr;
  s->shm.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(s->image->bytes_per_line) * s->image->height, IPC_CREAT | 0600);
  if (s->shm.shmid < 0) return nullptr;
  s->shm.shmaddr = s->image->data = static_cast<char*>(shmat(s->shm.shmid, nullptr, 0));
  s->shm.readOnly = False;
  XShmAttach(d, &s->shm);
  XSync(d, False);
  // Only after the sync, when the server has handled the attach by id. The segment then lives
  // until both sides have detached, and does not outlast a test that crashes.
  shmctl(s->shm.shmid, IPC_RMID, nullptr);
  return std::unique_ptr<ShmReader>(new ShmReader(std::move(s)));
}

}  // namespace kestrune::testing

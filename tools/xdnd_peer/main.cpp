// A small program of the desktop's drag protocol (version 5) for the drag
// tests, driven from outside with xdotool. It prints one line per thing it
// sees on standard output, flushed at once.
//
//   kestrune-xdnd-peer target [--refuse] [--geometry WxH+X+Y]
//     a window that takes file drops: "ready <window>", "enter <types>",
//     "accepted" (or "refused") per position answered, "drop <uri>" for
//     each URI of a drop, then "dropped <n>"; with --refuse
//     it answers every position refused and never reads the data.
//   kestrune-xdnd-peer source [--text|--many-types] [--geometry WxH+X+Y] PATH...
//     a window that drags the paths (as text/uri-list, or only as text with
//     --text; --many-types offers four types through XdndTypeList, the
//     list last) when the primary button goes down on it: "ready <window>",
//     "status <accepted 0|1> <action>" per status, "released", then
//     "finished <accepted> <action>" or "left".

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The atoms both roles use, looked up once at the start of a run. Passing False makes the server
// create a name it does not know yet, so a lookup does not depend on another client having used
// the protocol before.
struct Atoms {
  Atom aware, enter, position, status, leave, drop, finished, selection, type_list, copy, uri_list, text_plain,
      utf8, targets, data;
  explicit Atoms(Display* d) {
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
    copy = a("XdndActionCopy");
    uri_list = a("text/uri-list");
    text_plain = a("text/plain");
    utf8 = a("UTF8_STRING");
    targets = a("TARGETS");
    data = a("XDND_PEER_DATA");
  }
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Standard output into a pipe is buffered in blocks, so without the flush a test waiting for a
  // line would not see it in time.
  std::fflush(stdout);
}

std::string atom_name(Display* d, Atom a) {
  if (a == None) return "None";
  char* n = XGetAtomName(d, a);
  // XGetAtomName gives null for an atom the server does not know; since on_error lets the program
  // go on, that case prints "?".
  std::string s = n ? n : "?";
  if (n) XFree(n);
  return s;
}

// Sends one protocol message. Every caller puts its own window in l0, which tells the receiver
// whom to answer. With an empty event mask the server delivers the event to the client that
// created `to`, whatever events that client selected.
void send_message(Display* d, Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = to;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d, to, False, NoEventMask, &e);
  XFlush(d);
}

// Reads the version a window announces, or nothing when the property is missing or has another
// type or format. Xlib hands out 32-bit property items as an array of long, also where long has 64
// bits, hence the cast. The data is freed on the failing paths too.
std::optional<long> aware_version(Display* d, Window w, const Atoms& at) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> v;
  if (XGetWindowProperty(d, w, at.aware, 0, 1, False, XA_ATOM, &actual, &format, &n, &after, &data) == Success &&
      data && format == 32 && n == 1)
    v = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return v;
}

// The window speaking the protocol under the pointer, searched from the root down.
Window target_under_pointer(Display* d, const Atoms& at, Window self) {
  Window w = DefaultRootWindow(d);
  // Each query names the child of `w` that holds the pointer, so a round goes one level down. The
  // outermost window with the property wins; the limit of 16 levels bounds the round trips for one
  // motion event.
  for (int depth = 0; depth < 16; ++depth) {
    Window root_ret = 0, child = None;
    int rx = 0, ry = 0, x = 0, y = 0;
    unsigned mask = 0;
    // No child means the pointer is over `w` itself with nothing further down to search.
    if (!XQueryPointer(d, w, &root_ret, &child, &rx, &ry, &x, &y, &mask) || child == None) return None;
    if (child != self && aware_version(d, child, at)) return child;
    w = child;
  }
  return None;
}

// Creates and maps the window of either role. Without a geometry it covers the whole default
// screen. XParseGeometry writes just the parts its string holds, so "200x100" keeps the position
// 0, 0.
Window make_window(Display* d, const char* geometry, long mask) {
  int x = 0, y = 0;
  unsigned w = static_cast<unsigned>(DisplayWidth(d, DefaultScreen(d)));
  unsigned h = static_cast<unsigned>(DisplayHeight(d, DefaultScreen(d)));
  if (geometry) XParseGeometry(geometry, &x, &y, &w, &h);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(d, DefaultScreen(d));
  attrs.event_mask = mask;
  // Without a window manager in the tests, placement is exactly as asked.
  attrs.override_redirect = True;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWEventMask | CWOverrideRedirect, &attrs);
  XMapRaised(d, win);
  // Waits until the server has handled the requests, so the window is mapped before a caller
  // prints "ready".
  XSync(d, False);
  return win;
}

bool next_event(Display* d, XEvent& e) {
  // Events Xlib has already read from the socket would not wake poll, so its queue is looked at
  // first. XPending also flushes pending requests before the wait.
  while (XPending(d) == 0) {
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    // A minute without anything from the server ends the caller's loop, so a forgotten peer exits
    // by itself.
    if (poll(&fd, 1, 60000) <= 0) return false;
    if (fd.revents & (POLLERR | POLLHUP)) return false;
  }
  XNextEvent(d, &e);
  return true;
}

// Answers the messages as they come: enter notes the source, position gets a status, and drop asks
// for the data. The data arrives later as a SelectionNotify, and only then is the drop reported
// finished. Neither kind of event needs a bit in the window's event mask.
int run_target(Display* d, bool refuse, const char* geometry) {
  const Atoms at(d);
  Window win = make_window(d, geometry, PropertyChangeMask);
  const long version = 5;
  // Set and synced before "ready", so a drag started on that line finds the window announced.
  XChangeProperty(d, win, at.aware, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&version), 1);
  XSync(d, False);
  say("ready " + std::to_string(win));
  Window source = None;
  XEvent e;
  while (next_event(d, e)) {
    if (e.type == ClientMessage) {
      const auto& m = e.xclient;
      if (m.message_type == at.enter) {
        // Kept for the finished message, because the later SelectionNotify does not name the
        // source window.
        source = static_cast<Window>(m.data.l[0]);
        std::string types;
        // The last three longs hold up to three types, with zero for an unused slot. A longer list
        // in the source's XdndTypeList is not read here.
        for (int i = 2; i < 5; ++i) {
          if (m.data.l[i]) types += (types.empty() ? "" : ",") + atom_name(d, static_cast<Atom>(m.data.l[i]));
        }
        say("enter " + types);
      } else if (m.message_type == at.position) {
        // Bit 0 of the second long is the yes or no. The two zeros are an empty rectangle, which
        // asks the source to keep sending positions, and the last long is the action.
        send_message(d, static_cast<Window>(m.data.l[0]), at.status, static_cast<long>(win), refuse ? 0 : 1, 0, 0,
                     refuse ? None : static_cast<long>(at.copy));
        // After the answer, so whoever reads this knows the source has it coming.
        say(refuse ? "refused" : "accepted");
      } else if (m.message_type == at.drop) {
        if (refuse) {
          send_message(d, source, at.finished, static_cast<long>(win), 0, None, 0, 0);
          say("dropped 0");
          continue;
        }
        // The time from the drop message goes into the request, so it asks for the selection as it
        // was owned at that moment.
        XConvertSelection(d, at.selection, at.uri_list, at.data, win, static_cast<Time>(m.data.l[2]));
        XFlush(d);
      } else if (m.message_type == at.leave) {
        say("leave");
      }
    } else if (e.type == SelectionNotify && e.xselection.property != None) {
      Atom actual = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      // The length counts 32-bit units, so up to 4 MiB are read; True deletes the property once it
      // has been read to its end.
      XGetWindowProperty(d, win, at.data, 0, 1 << 20, True, AnyPropertyType, &actual, &format, &n, &after, &data);
      std::string text = data ? std::string(reinterpret_cast<char*>(data), n) : std::string();
      if (data) XFree(data);
      int count = 0;
      std::size_t pos = 0;
      while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line[0] != '#') {
          say("drop " + line);
          ++count;
        }
        pos = end + 2;
      }
      send_message(d, source, at.finished, static_cast<long>(win), 1, static_cast<long>(at.copy), 0, 0);
      say("dropped " + std::to_string(count));
    } else if (e.type == SelectionNotify) {
      // No property means the owner could not deliver the type; the source still gets its finished
      // message, or it would keep waiting.
      send_message(d, source, at.finished, static_cast<long>(win), 0, None, 0, 0);
      say("dropped 0");
    }
  }
  return 0;
}

std::string uri_of(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Runs one drag after another. `dragging` holds from press to release, `dropped` from the drop
// message until the target's finished, and `accepted` is the answer in the latest status received.
int run_source(Display* d, bool text_only, bool many_types, const char* geometry,
               const std::vector<std::string>& paths) {
  const Atoms at(d);
  Window win = make_window(d, geometry, ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
  if (many_types) {
    const long types[] = {static_cast<long>(at.text_plain), static_cast<long>(at.utf8),
                          static_cast<long>(XInternAtom(d, "text/x-moz-url", False)), static_cast<long>(at.uri_list)};
    // The list has to be on the window before an enter message points the target to it.
    XChangeProperty(d, win, at.type_list, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(types),
                    4);
    XSync(d, False);
  }
  std::string data;
  for (const auto& p : paths) data += (text_only ? p : uri_of(p)) + "\r\n";
  say("ready " + std::to_string(win));
  bool dragging = false;
  bool dropped = false;
  bool accepted = false;
  Window target = None;
  XEvent e;
  while (next_event(d, e)) {
    // A press while a drop still waits for its finished message is ignored, so two drags never
    // overlap.
    if (e.type == ButtonPress && e.xbutton.button == 1 && !dragging && !dropped) {
      dragging = true;
      // The grab on the root window keeps motion and release coming here while the pointer is over
      // other windows.
      XGrabPointer(d, DefaultRootWindow(d), False, PointerMotionMask | ButtonReleaseMask, GrabModeAsync,
                   GrabModeAsync, None, None, e.xbutton.time);
      // Ownership is taken at the press, so the data can be asked for as soon as a target has seen
      // the enter message.
      XSetSelectionOwner(d, at.selection, win, e.xbutton.time);
      XFlush(d);
      say("pressed");
    } else if (e.type == MotionNotify && dragging) {
      // Looked up again on each motion. When the window changes, the old one gets its leave first,
      // then the new one its enter, and the position follows, since a target must know the source
      // and types before it answers.
      Window t = target_under_pointer(d, at, win);
      if (t != target && target != None) send_message(d, target, at.leave, static_cast<long>(win), 0, 0, 0, 0);
      if (t != target && t != None) {
        if (many_types) {
          // The top byte carries version 5 and bit 0 says that the full list is in XdndTypeList,
          // together 0x05000001. The URI list is missing from the slots here, so a target finds it
          // only through that property.
          send_message(d, t, at.enter, static_cast<long>(win), (5L << 24) | 1, static_cast<long>(at.text_plain),
                       static_cast<long>(at.utf8), 0);
        } else if (text_only) {
          send_message(d, t, at.enter, static_cast<long>(win), 5L << 24, static_cast<long>(at.text_plain),
                       static_cast<long>(at.utf8), 0);
        } else {
          send_message(d, t, at.enter, static_cast<long>(win), 5L << 24, static_cast<long>(at.uri_list), 0, 0);
        }
      }
      target = t;
      // The root position is packed as x in the upper and y in the lower 16 bits: 300, 200 gives
      // 19661000. The mask keeps the sign bits of a negative y out of x.
      if (target != None)
        send_message(d, target, at.position, static_cast<long>(win), 0,
                     (static_cast<long>(e.xmotion.x_root) << 16) | (e.xmotion.y_root & 0xFFFF),
                     static_cast<long>(e.xmotion.time), static_cast<long>(at.copy));
    } else if (e.type == ButtonRelease && dragging) {
      dragging = false;
      XUngrabPointer(d, e.xbutton.time);
      XFlush(d);
      say("released");
      if (target != None && accepted) {
        // The release time travels along for the target's selection request. `target` stays set
        // until the finished message.
        send_message(d, target, at.drop, static_cast<long>(win), 0, static_cast<long>(e.xbutton.time), 0, 0);
        dropped = true;
      } else {
        if (target != None) send_message(d, target, at.leave, static_cast<long>(win), 0, 0, 0, 0);
        say("left");
        // Cleared so that the next drag sends a new enter even to the same window.
        target = None;
      }
    } else if (e.type == ClientMessage && e.xclient.message_type == at.status) {
      accepted = (e.xclient.data.l[1] & 1) != 0;
      say("status " + std::to_string(accepted ? 1 : 0) + " " +
          atom_name(d, static_cast<Atom>(e.xclient.data.l[4])));
    } else if (e.type == ClientMessage && e.xclient.message_type == at.finished) {
      say("finished " + std::to_string(e.xclient.data.l[1] & 1) + " " +
          atom_name(d, static_cast<Atom>(e.xclient.data.l[2])));
      // From here on a new press can start the next drag.
      dropped = false;
      target = None;
    } else if (e.type == SelectionRequest) {
      const auto& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      // None tells the requestor that the conversion was refused; it is replaced only when the
      // type is served. With --many-types that is the URI list alone.
      reply.xselection.property = None;
      const bool offered = text_only ? (r.target == at.text_plain || r.target == at.utf8) : r.target == at.uri_list;
      if (offered) {
        // Written before the notification goes out, because the requestor reads the property as
        // soon as it hears of it.
        XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
    }
  }
  return 0;
}

// A window of the other side may go at any time (a probe closing); the
// protocol expects a peer to carry on, not to exit as Xlib's default would.
int on_error(Display*, XErrorEvent* e) {
  // Goes to standard error, so standard output keeps to the lines the tests read.
  std::fprintf(stderr, "kestrune-xdnd-peer: X error %d of request %d\n", e->error_code, e->request_code);
  return 0;
}

}  // namespace

// Returns 2 for wrong usage, 1 without a display, and 0 once a role's event loop has ended. Both
// roles share one set of flags, and a flag of the other role is taken without effect.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kestrune-xdnd-peer target [--refuse] [--geometry G] | source [--text] [--geometry G] PATH...\n",
               stderr);
    return 2;
  }
  const std::string mode = argv[1];
  bool refuse = false, text_only = false, many_types = false;
  const char* geometry = nullptr;
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--refuse") {
      refuse = true;
    } else if (a == "--text") {
      text_only = true;
    } else if (a == "--many-types") {
      many_types = true;
    } else if (a == "--geometry" && i + 1 < argc) {
      geometry = argv[++i];
    } else {
      // Whatever is not a known flag counts as a path, also a "--geometry" that has no value after
      // it.
      paths.push_back(a);
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fputs("kestrune-xdnd-peer: cannot open the display\n", stderr);
    return 1;
  }
  // Installed before either role makes its window, so it covers the requests of the whole run.
  XSetErrorHandler(on_error);
  if (mode == "target") return run_target(d, refuse, geometry);
  if (mode == "source") return run_source(d, text_only, many_types, geometry, paths);
  std::fputs("kestrune-xdnd-peer: unknown mode\n", stderr);
  return 2;
}

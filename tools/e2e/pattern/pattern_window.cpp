/*
 * Covers the screen with a window, paints the timestamped pattern into it at a fixed rate and
 * prints the input events it receives. run_pattern checks that the screen's pixel format suits the
 * painter, creates the window and a Canvas, waits until the window is mapped, prints the ready
 * line and then alternates between draining X events and painting due frames. The painter writes
 * straight into the Canvas's memory through span, and put sends rows of it to the server. That
 * memory may be in use by the server until an XSync, so each frame ends with one. Signals set
 * g_stop, which the loops poll.
 */
#include "tools/e2e/pattern/pattern_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/e2e/monotonic.hpp"
#include "tools/e2e/pattern_layout.hpp"

namespace kestrune::tools::e2e {
namespace {

// How long to wait for the window's MapNotify before giving up.
constexpr std::uint64_t kMapLimitUs = 5'000'000;

// A volatile sig_atomic_t is what a signal handler may portably write; the handler does nothing
// else.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Written by record_error, which is installed just for the attach in make_shared; 0 means no error
// came.
int g_x_error = 0;
int record_error(::Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}

// A refused request costs at most a frame; Xlib's default would end the program.
int report_error(::Display* d, XErrorEvent* e) {
  char text[128] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::fprintf(stderr, "kestrune-pattern: X error: %s (request %u)\n", text, static_cast<unsigned>(e->request_code));
  return 0;
}

// Xlib ends the program after this handler returns; say why and end cleanly first.
int on_connection_lost(::Display*) {
  std::fflush(stdout);
  std::fprintf(stderr, "kestrune-pattern: the X connection was lost\n");
  // Status 0 makes a server that went away count as a normal end.
  std::exit(0);
}

void catch_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the wait for the next frame ends at once.
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing the
  // process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

// ppoll is used because frame times need finer steps than poll's milliseconds: 16666 µs becomes 0
// s and 16666000 ns. False means a timeout or an interrupting signal alike; callers ignore the
// result and check the clock and g_stop again.
bool wait_fd(int fd, std::uint64_t timeout_us) {
  pollfd p{fd, POLLIN, 0};
  timespec t{static_cast<time_t>(timeout_us / 1'000'000), static_cast<long>(timeout_us % 1'000'000) * 1000};
  return ::ppoll(&p, 1, &t, nullptr) > 0;
}

// The screen's picture and how it reaches the window: a shared segment
// where the server offers one, else a plain image over our own buffer.
struct Canvas {
  ::Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  // Holds the pixels when there is no shared segment; it must live as long as the image that
  // points to it.
  std::vector<char> own;

  // Needs the connection still open, so a Canvas must be destroyed before XCloseDisplay.
  ~Canvas() {
    if (!image) return;
    if (shared) {
      XShmDetach(display, &shm);
      XDestroyImage(image);
      shmdt(shm.shmaddr);
    } else {
      image->data = nullptr;  // ours, not Xlib's
      XDestroyImage(image);
    }
  }

  bool make(::Display* d, Visual* visual, int depth, int width, int height) {
    display = d;
    if (XShmQueryExtension(d) && make_shared(visual, depth, width, height)) return true;
    // Four bytes per pixel is right because run_pattern has already checked, with
    // plain_true_colour, that this depth is stored in 32 bits.
    own.assign(static_cast<std::size_t>(width) * height * 4, 0);
    image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, own.data(), static_cast<unsigned>(width),
                         static_cast<unsigned>(height), 32, width * 4);
    return image != nullptr;
  }

  // On failure the image is null and shm is cleared again, so make can go on to the plain image as
  // if nothing had been tried.
  bool make_shared(Visual* visual, int depth, int width, int height) {
    image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                            static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return false;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm.shmid >= 0) shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    bool attached = false;
    if (shm.shmid >= 0 && shm.shmaddr != reinterpret_cast<char*>(-1)) {
      // The server just copies out of the segment, so it needs no write access.
      shm.readOnly = True;
      XSync(display, False);
      g_x_error = 0;
      auto* previous = XSetErrorHandler(record_error);
      attached = XShmAttach(display, &shm) != 0;
      // XShmAttach returns before the server has answered; a refusal shows up in g_x_error only
      // after this round trip.
      XSync(display, False);
      XSetErrorHandler(previous);
      attached = attached && g_x_error == 0;
    }
    // Removed with the last detach, also when we are killed.
    if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
      // The memory was unmapped above, or never mapped, so the image must not keep pointing at it.
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
      shm = {};
      return false;
    }
    shared = true;
    return true;
  }

  // Rows are bytes_per_line apart, which the server's padding rules may make more than width * 4.
  // The span is good for as long as the Canvas lives.
  PixelSpan span() const {
    return {reinterpret_cast<std::uint8_t*>(image->data), image->width, image->height,
            static_cast<std::size_t>(image->bytes_per_line)};
  }

  // Sends full-width rows from first_row up to but not including end_row, to the same place in the
  // window. An empty or reversed range sends nothing; the check comes before the unsigned row
  // count is used.
  void put(::Window w, GC gc, int first_row, int end_row) {
    const unsigned rows = static_cast<unsigned>(end_row - first_row);
    if (end_row <= first_row) return;
    if (shared) {
      // The False asks for no completion event, so the caller has to XSync before it changes the
      // pixels again.
      XShmPutImage(display, w, gc, image, 0, first_row, 0, first_row, static_cast<unsigned>(image->width), rows, False);
    } else {
      XPutImage(display, w, gc, image, 0, first_row, 0, first_row, static_cast<unsigned>(image->width), rows);
    }
  }
};

// The masks and byte order fix blue, green, red, unused in memory. Depth alone does not tell the
// storage size, as 24-bit pixels may be packed in three bytes, so the server's format list is
// searched for this depth at 32 bits.
bool plain_true_colour(::Display* d, Visual* visual, int depth) {
  if (visual->c_class != TrueColor || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF || ImageByteOrder(d) != LSBFirst) {
    return false;
  }
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
  bool thirty_two = false;
  for (int i = 0; i < count; ++i) thirty_two = thirty_two || (formats[i].depth == depth && formats[i].bits_per_pixel == 32);
  if (formats) XFree(formats);
  return thirty_two;
}

void report(std::FILE* out, const XEvent& e) {
  switch (e.type) {
    case KeyPress: std::fprintf(out, "key press %u\n", e.xkey.keycode); break;
    case KeyRelease: std::fprintf(out, "key release %u\n", e.xkey.keycode); break;
    case ButtonPress: std::fprintf(out, "button press %u\n", e.xbutton.button); break;
    case MotionNotify: std::fprintf(out, "motion %d %d\n", e.xmotion.x, e.xmotion.y); break;
    // Events that are not input, such as map or expose, print nothing.
    default: return;
  }
  std::fflush(out);
}

}  // namespace

Result<PatternOptions, std::string> parse_pattern_args(const std::vector<std::string>& args) {
  PatternOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--fps") return err("unknown argument " + args[i]);
    if (i + 1 >= args.size()) return err(std::string("--fps needs a value"));
    const std::string& v = args[++i];
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 10);
    // The range is checked on the long, before the cast to int. "60x" fails because parsing stops
    // at the x, and an overflowing number fails through errno. When --fps is repeated, the last
    // one counts.
    if (errno != 0 || end == v.c_str() || *end != '\0' || n < 1 || n > kMaxFps) {
      return err("--fps takes frames per second from 1 to " + std::to_string(kMaxFps) + ", not " + v);
    }
    o.fps = static_cast<int>(n);
  }
  return o;
}

int run_pattern(const PatternOptions& options, std::FILE* out, std::FILE* errs) {
  const auto fail = [&](const std::string& message) {
    std::fprintf(errs, "kestrune-pattern: %s\n", message.c_str());
    std::fflush(errs);
    return 1;
  };
  // Comes before the connection is opened, so a signal during start-up already sets g_stop and
  // leads to an orderly end.
  catch_signals();
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open the display ") + (display ? display : "(DISPLAY is not set)"));
  }
  XSetIOErrorHandler(on_connection_lost);
  // make_shared swaps in its own handler for a moment and then puts this one back.
  XSetErrorHandler(report_error);
  const int screen = DefaultScreen(d);
  const int width = DisplayWidth(d, screen);
  const int height = DisplayHeight(d, screen);
  Visual* visual = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  if (!plain_true_colour(d, visual, depth)) {
    XCloseDisplay(d);
    return fail("the display's default visual is not 24-bit TrueColor in 32-bit pixels");
  }

  XSetWindowAttributes attrs{};
  // Keeps a window manager from placing, resizing or decorating the window, so it covers the
  // screen from 0,0.
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, screen);
  // StructureNotify brings the MapNotify that start-up waits for; the focus and exposure events
  // drive the repairs in the frame loop.
  attrs.event_mask =
      KeyPressMask | KeyReleaseMask | ButtonPressMask | PointerMotionMask | StructureNotifyMask | FocusChangeMask |
      ExposureMask;
  const ::Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, depth, InputOutput, visual,
                                   CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XStoreName(d, w, std::string(kPatternWindowName).c_str());
  GC gc = XCreateGC(d, w, 0, nullptr);
  int result = 0;
  {
    // The enclosing block ends the Canvas before the connection is closed below.
    Canvas canvas;
    if (!canvas.make(d, visual, depth, width, height)) {
      result = fail("cannot make an image of the screen's size");
    } else {
      // Windows mapped later (a host program's own window, say) would cover the
      // picture and take the keys: the pattern stays on top and keeps the focus.
      XSelectInput(d, RootWindow(d, screen), SubstructureNotifyMask);
      XMapRaised(d, w);
      XFlush(d);
      const std::uint64_t map_deadline = monotonic_us() + kMapLimitUs;
      bool mapped = false;
      while (!mapped && !g_stop) {
        // The queue must be emptied before waiting on the socket: events Xlib has already read no
        // longer make the descriptor readable.
        while (!mapped && XPending(d)) {
          XEvent e;
          XNextEvent(d, &e);
          // The selection on the root window also reports other windows being mapped, hence the
          // comparison with w.
          mapped = e.type == MapNotify && e.xmap.window == w;
        }
        const std::uint64_t now = monotonic_us();
        if (mapped || now >= map_deadline) break;
        wait_fd(ConnectionNumber(d), map_deadline - now);
      }
      // A signal during the wait is no failure: both branches are skipped and result stays 0.
      if (!mapped && !g_stop) {
        result = fail("the window was not mapped in time");
      } else if (!g_stop) {
        // Has to wait for the mapping, since X refuses the focus to a window that is not viewable.
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        const PixelSpan span = canvas.span();
        paint_picture(span, monotonic_us());
        canvas.put(w, gc, 0, height);
        // Once this returns the server has handled the first picture, so the ready line is not
        // printed too early.
        XSync(d, False);
        std::fprintf(out, "%s\n", std::string(kReadyLine).c_str());
        std::fflush(out);

        const PatternLayout layout(width, height);
        // The row ranges that differ from frame to frame; sending just these keeps the ordinary
        // frame cheap.
        const auto rows = changed_rows(layout);
        // Whole microseconds, rounded down: 60 frames per second gives 16666.
        const std::uint64_t period = 1'000'000 / static_cast<std::uint64_t>(options.fps);
        std::uint64_t next = monotonic_us() + period;
        // The server keeps no copy of a covered part: an exposed window is painted whole again.
        bool whole = false;
        while (!g_stop) {
          while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            // Our own window is left out because raising it can itself cause a ConfigureNotify,
            // and answering that would go round in circles.
            if ((e.type == MapNotify && e.xmap.window != w) ||
                (e.type == ConfigureNotify && e.xconfigure.window != w && e.xconfigure.event != w)) {
              XRaiseWindow(d, w);
            } else if (e.type == FocusOut && e.xfocus.window == w && e.xfocus.mode == NotifyNormal) {
              // NotifyNormal leaves out focus events caused by keyboard grabs, during which the
              // focus has not really been given to another window.
              XSetInputFocus(d, w, RevertToParent, CurrentTime);
            } else if (e.type == Expose && e.xexpose.window == w) {
              // Just noted here; the next due frame sends every row, however many Expose events
              // came in.
              whole = true;
            }
            report(out, e);
          }
          std::uint64_t now = monotonic_us();
          if (now >= next) {
            // Read right before painting rather than taken from the due time, so a late frame does
            // not carry a stale timestamp.
            const std::uint64_t ts = monotonic_us();
            paint_frame(span, ts);
            // Reads the flag and clears it in one step, so one exposure costs one full repaint.
            if (std::exchange(whole, false)) {
              canvas.put(w, gc, 0, height);
            } else {
              for (const auto& r : rows) canvas.put(w, gc, r[0], r[1]);
            }
            // Waits until the server has taken the pixels; painting the next frame sooner could
            // change them in the middle of the copy.
            XSync(d, False);
            // Counted from the due time, so small delays do not add up. With a period of 16666, a
            // frame due at 100000 and done at 105000 is followed by one at 116666; done at 120000,
            // the next is at 136666.
            next += period;
            now = monotonic_us();
            // A late frame is not made up for with a burst.
            if (next <= now) next = now + period;
            // Goes back to look at events and g_stop before any sleep.
            continue;
          }
          // Wakes for the next frame or for X input, whichever is first. Here now is below next,
          // so the difference cannot wrap.
          wait_fd(ConnectionNumber(d), next - now);
        }
      }
    }
  }
  XFreeGC(d, gc);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return result;
}

}  // namespace kestrune::tools::e2e

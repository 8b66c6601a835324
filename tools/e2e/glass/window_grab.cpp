/*
 * Finds a window by name in the X window tree and hands out its on-screen pixels as four-byte
 * blue, green, red, unused. State owns the connection and the image buffers; find_named walks the
 * tree through it, and grab clips the window to the screen, reads it through a shared segment or a
 * plain request, and passes either image to view_of. The returned view points into State's memory,
 * so the next grab may overwrite or free it. Requests on windows that may vanish at any moment run
 * inside trapped, which turns X errors into a false result.
 */
#include "tools/e2e/glass/window_grab.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrune::tools::e2e {
namespace {

// The code of the last X error since a trap was set (the tools are single-threaded).
int g_x_error = 0;

// Xlib ignores the returned value; what matters is that the handler returns instead of exiting.
int record_error(::Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}

// Runs `call` with errors recorded instead of ending the program; true when
// the server reported none.
template <class F>
bool trapped(::Display* d, F&& call) {
  // Delivers errors of earlier requests to the old handler, so they are not blamed on this call.
  XSync(d, False);
  g_x_error = 0;
  auto* previous = XSetErrorHandler(record_error);
  const bool ok = call();
  // Errors arrive asynchronously. Without this round trip one could come in after the old handler
  // is back, be missed here and end the program. Traps must not be nested, as an inner one resets
  // the shared error code.
  XSync(d, False);
  XSetErrorHandler(previous);
  return ok && g_x_error == 0;
}

// A channel of an X pixel as eight bits.
struct Channel {
  int shift = 0;
  int bits = 0;
  // Counts the zero bits below the mask, then the run of ones: 0xF800 gives shift 11 and bits 5.
  // An empty mask must return early, since the first loop would never end on it.
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    while ((mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    while ((mask & 1) != 0) {
      mask >>= 1;
      ++bits;
    }
  }
  std::uint8_t of(unsigned long pixel) const {
    if (bits == 0) return 0;
    const unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    // Wide channels lose their low bits, so a 10-bit 1023 becomes 255. Narrow ones are scaled so
    // that full stays full: of five bits, 31 gives 255 and 16 gives 131.
    return static_cast<std::uint8_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1ul << bits) - 1));
  }
};

// With these masks and the low byte first, memory already holds blue, green, red, unused, so the
// image can be used without a copy.
bool plain_layout(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
         img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
}

}  // namespace

struct WindowGrabber::State {
  ::Display* display = nullptr;
  Atom net_wm_name = None;
  Atom utf8_string = None;
  // Cleared for good once a plain read succeeds where the segment failed.
  bool shm_usable = false;
  XImage* shm_image = nullptr;
  XShmSegmentInfo shm{};
  XImage* plain_image = nullptr;  // the last XGetImage answer
  // Kept between grabs to reuse its memory; a resize may move it, which ends any earlier view.
  std::vector<std::uint8_t> converted;

  // The images go first because detaching the segment needs the open connection.
  ~State() {
    drop_shm();
    drop_plain();
    if (display) XCloseDisplay(display);
  }
  // The server is told to let go before our own mapping is dropped. Destroying a shared image does
  // not free its pixels, so shmdt does that part. Clearing shm makes a second call harmless.
  void drop_shm() {
    if (shm_image) {
      XShmDetach(display, &shm);
      XDestroyImage(shm_image);
      XSync(display, False);
      shm_image = nullptr;
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    shm = {};
  }
  void drop_plain() {
    // Frees the pixels along with the image, so views into it end here.
    if (plain_image) XDestroyImage(plain_image);
    plain_image = nullptr;
  }

  // A segment image of exactly this size for the window's visual.
  bool ensure_shm(const XWindowAttributes& a, int width, int height) {
    // While size and depth stay the same, the segment serves grab after grab without new system
    // calls to set it up.
    if (shm_image && shm_image->width == width && shm_image->height == height && shm_image->depth == a.depth) {
      return true;
    }
    drop_shm();
    shm_image = XShmCreateImage(display, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &shm,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!shm_image) return false;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(shm_image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(shm_image);
      shm_image = nullptr;
      return false;
    }
    // Both pointers must be set: XShm works out the offset inside the segment from their
    // difference.
    shm.shmaddr = shm_image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    // The server writes the pixels into the segment, so it needs write access.
    shm.readOnly = False;
    // A server can offer the extension and still refuse the attach, for example when it runs on
    // another machine; that refusal comes as an X error.
    const bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) &&
                          trapped(display, [&] { return XShmAttach(display, &shm) != 0; });
    // Marked for removal at once: it goes with the last detach, also when we are killed.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shm_image->data = nullptr;
      XDestroyImage(shm_image);
      shm_image = nullptr;
      if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
      shm = {};
      return false;
    }
    return true;
  }

  PixelView view_of(const XImage* img) {
    if (plain_layout(img)) {
      return {reinterpret_cast<const std::uint8_t*>(img->data), img->width, img->height,
              static_cast<std::size_t>(img->bytes_per_line)};
    }
    converted.resize(static_cast<std::size_t>(img->width) * img->height * 4);
    const Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
    for (int y = 0; y < img->height; ++y) {
      std::uint8_t* out = converted.data() + static_cast<std::size_t>(y) * img->width * 4;
      for (int x = 0; x < img->width; ++x) {
        // Slow but independent of depth and byte order. The cast is there because XGetPixel takes
        // a non-const pointer.
        const unsigned long p = XGetPixel(const_cast<XImage*>(img), x, y);
        out[x * 4] = b.of(p);
        out[x * 4 + 1] = g.of(p);
        out[x * 4 + 2] = r.of(p);
        out[x * 4 + 3] = 0;
      }
    }
    return {converted.data(), img->width, img->height, static_cast<std::size_t>(img->width) * 4};
  }

  std::optional<std::string> name_of(::Window w) {
    std::optional<std::string> name;
    unsigned char* data = nullptr;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    // The length is in 32-bit units, so at most 4096 bytes of the name are fetched; a longer name
    // is cut and compares as its first part.
    if (XGetWindowProperty(display, w, net_wm_name, 0, 1024, False, utf8_string, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      if (type == utf8_string && format == 8) name = std::string(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return name;
  }

  // Either property may match, and the comparison is byte for byte. WM_NAME is tried even when
  // _NET_WM_NAME is set to something else.
  bool named(::Window w, std::string_view want) {
    if (auto n = name_of(w); n && *n == want) return true;
    char* plain = nullptr;
    bool same = false;
    if (XFetchName(display, w, &plain) && plain) {
      same = want == plain;
      XFree(plain);
    }
    return same;
  }

  // Copied so that Xlib's list is freed before callers recurse. A window that is gone or has no
  // children gives an empty list.
  std::vector<::Window> children_of(::Window w) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* list = nullptr;
    unsigned n = 0;
    std::vector<::Window> out;
    if (XQueryTree(display, w, &root, &parent, &list, &n) && list) {
      out.assign(list, list + n);
      XFree(list);
    }
    return out;
  }

  // The area of a mapped window that holds pixels; 0 for every other.
  long drawable_area(::Window w, XWindowAttributes& a) {
    // Fills `a` for the caller too: an input-only window has area 0 but is still viewable, so
    // callers go on to look at its children.
    if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable || a.c_class != InputOutput) return 0;
    return static_cast<long>(a.width) * a.height;
  }

  // The largest mapped descendant and its area.
  std::pair<::Window, long> largest_descendant(::Window w) {
    std::pair<::Window, long> best{0, 0};
    for (::Window c : children_of(w)) {
      XWindowAttributes a{};
      const long area = drawable_area(c, a);
      if (a.map_state != IsViewable) continue;
      // Only a strictly larger area replaces the best, so on a tie a child wins over its own
      // descendants and over later siblings. A child of 800x600 (480000) stays ahead of its
      // 800x580 grandchild (464000).
      if (area > best.second) best = {c, area};
      const auto below = largest_descendant(c);
      if (below.second > best.second) best = below;
    }
    return best;
  }

  // `best` is shared by the whole recursion. Matches compete by the area of the window that would
  // be read, not of the one bearing the name. The walk continues below a match because another may
  // be nested in it.
  void search(::Window w, std::string_view want, std::pair<::Window, long>& best) {
    for (::Window c : children_of(w)) {
      XWindowAttributes a{};
      const long area = drawable_area(c, a);
      if (a.map_state != IsViewable) continue;
      if (named(c, want)) {
        auto target = largest_descendant(c);
        if (target.first == 0) target = {c, area};
        if (target.first != 0 && target.second > best.second) best = target;
      }
      search(c, want, best);
    }
  }
};

std::unique_ptr<WindowGrabber> WindowGrabber::open(const std::string& display) {
  auto s = std::make_unique<State>();
  s->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!s->display) return nullptr;
  // False creates the atom if nobody has yet, so it is also right for windows that set their name
  // later.
  s->net_wm_name = XInternAtom(s->display, "_NET_WM_NAME", False);
  s->utf8_string = XInternAtom(s->display, "UTF8_STRING", False);
  s->shm_usable = XShmQueryExtension(s->display) != 0;
  return std::unique_ptr<WindowGrabber>(new WindowGrabber(std::move(s)));
}

WindowGrabber::WindowGrabber(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because State is incomplete in the header, where unique_ptr could not delete it.
WindowGrabber::~WindowGrabber() = default;

std::string WindowGrabber::display_name() const { return DisplayString(state_->display); }

bool WindowGrabber::exists(WindowId window) {
  XWindowAttributes a{};
  return trapped(state_->display, [&] { return XGetWindowAttributes(state_->display, window, &a) != 0; });
}

WindowId WindowGrabber::find_named(std::string_view name) {
  std::pair<::Window, long> best{0, 0};
  ::Display* d = state_->display;
  // Windows may go away during the walk; their errors only end that branch.
  trapped(d, [&] {
    state_->search(DefaultRootWindow(d), name, best);
    return true;
  });
  return best.first;
}

std::optional<PixelView> WindowGrabber::grab(WindowId window) {
  State& s = *state_;
  ::Display* d = s.display;
  XWindowAttributes a{};
  int root_x = 0;
  int root_y = 0;
  // Both queries share one trap, since the window can vanish between them.
  const bool known = trapped(d, [&] {
    ::Window child = 0;
    return XGetWindowAttributes(d, window, &a) != 0 &&
           XTranslateCoordinates(d, window, RootWindowOfScreen(a.screen), 0, 0, &root_x, &root_y, &child) != 0;
  });
  if (!known || a.map_state != IsViewable || a.c_class != InputOutput) return std::nullopt;
  // Only what is on the screen can be read.
  const int x0 = std::max(0, -root_x);
  // The bounds are in window coordinates. On a 1920-wide screen an 800-wide window at -100 gives x
  // from 100 to 800; at 1500 it gives 0 to 420.
  const int y0 = std::max(0, -root_y);
  const int x1 = std::min(a.width, WidthOfScreen(a.screen) - root_x);
  const int y1 = std::min(a.height, HeightOfScreen(a.screen) - root_y);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const int w = x1 - x0;
  const int h = y1 - y0;

  if (s.shm_usable) {
    // A failure here is not final: control falls through to the plain read.
    if (s.ensure_shm(a, w, h) &&
        trapped(d, [&] { return XShmGetImage(d, window, s.shm_image, x0, y0, AllPlanes) != 0; })) {
      return s.view_of(s.shm_image);
    }
  }
  s.drop_plain();
  const bool read = trapped(d, [&] {
    s.plain_image =
        XGetImage(d, window, x0, y0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    return s.plain_image != nullptr;
  });
  // When both ways fail the window itself may be the cause, so shm_usable stays set and the
  // segment is tried again next time.
  if (!read) {
    s.drop_plain();
    return std::nullopt;
  }
  // The segment failed where a plain read works: keep to plain reads.
  if (s.shm_usable) {
    s.drop_shm();
    s.shm_usable = false;
  }
  return s.view_of(s.plain_image);
}

}  // namespace kestrune::tools::e2e

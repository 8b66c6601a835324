// One window of an X server captured: automatic XComposite redirection, the
// window's named pixmap read with MIT-SHM (XGetImage without it), XDamage on
// the window to know when a new image exists, and the window's structure
// events for its size and its end. The offer list reads the root's
// stacking list and each window's properties.

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/capture_window.hpp"
#include "platform/linux/capture_x11.hpp"
#include "platform/linux/capture_x11_pixels.hpp"
#include "platform/linux/x11_toplevels.hpp"

namespace kestrune::platform::capture {
namespace {

constexpr std::string_view kNotAWindowText = "the id names no window";

// A window can vanish at any moment, and Xlib's default handler ends the process on the resulting
// BadWindow. The trap turns that into an empty answer. A broken connection is tested first so that
// no request is sent on it.
std::optional<XWindowAttributes> attributes(X11Display& d, ::Window w) {
  if (d.connection().broken()) return std::nullopt;
  x11::ErrorTrap trap(d.connection());
  XWindowAttributes a{};
  const Status ok = XGetWindowAttributes(d.get(), w, &a);
  if (!ok || trap.sync()) return std::nullopt;
  return a;
}

std::optional<std::string> property(X11Display& d, ::Window w, Atom name, Atom type, int format) {
  return x11::read_property(d.connection(), w, name, type, format);
}

std::vector<long> longs(const std::optional<std::string>& bytes) { return x11::property_longs(bytes); }

// Captures one window by polling. After start succeeds, each try_get_next_frame lets drain_events
// turn queued X events into flags, and grabs only if those flags call for a new image. grab reuses
// the named pixmap and its buffer until pixmap_stale_ is set, then has prepare rebuild both.
class X11WindowSession final : public WindowCaptureSession {
 public:
  X11WindowSession(std::shared_ptr<X11Display> display, ::Window window)
      : display_(std::move(display)), window_(window) {}

  // The flags and IDs show how far start came, so a session that failed halfway is undone too. The
  // window may already be destroyed, which makes these requests fail; the XSync brings such errors
  // in while the trap still stands.
  ~X11WindowSession() override {
    ::Display* dpy = display_->get();
    x11::ErrorTrap trap(display_->connection());
    release_image();
    if (damage_) XDamageDestroy(dpy, damage_);
    if (redirected_) XCompositeUnredirectWindow(dpy, window_, CompositeRedirectAutomatic);
    XSync(dpy, False);
  }

  // Must succeed before frames are asked for. The extension checks come first because calls into a
  // missing extension cannot work.
  Result<void, Error> start() {
    ::Display* dpy = display_->get();
    int event_base = 0;
    int error_base = 0;
    if (!XCompositeQueryExtension(dpy, &event_base, &error_base)) {
      return err(Error{"XCompositeQueryExtension", "the X server has no Composite extension", kErrorNotFound});
    }
    if (!display_->extensions().damage) {
      return err(Error{"XDamageQueryExtension", "the X server has no DAMAGE extension", kErrorNotFound});
    }
    auto a = attributes(*display_, window_);
    if (!a) return err(Error{"XGetWindowAttributes", std::string(kNotAWindowText), kErrorInvalidArg});
    if (a->depth != 24 && a->depth != 32) {
      return err(Error{"XGetWindowAttributes",
                       "the window has depth " + std::to_string(a->depth) + "; capture needs 24 or 32",
                       kErrorInvalidArg});
    }
    visual_ = a->visual;
    depth_ = a->depth;
    width_ = static_cast<std::uint32_t>(std::max(1, a->width));
    height_ = static_cast<std::uint32_t>(std::max(1, a->height));
    border_ = a->border_width;
    mapped_ = a->map_state == IsViewable;

    x11::ErrorTrap trap(display_->connection());
    XCompositeRedirectWindow(dpy, window_, CompositeRedirectAutomatic);
    // Set before the sync below, so that the destructor takes the redirection back even when a
    // later request in this group fails.
    redirected_ = true;
    XSelectInput(dpy, window_, StructureNotifyMask);
    // NonEmpty reports once, when the damage region stops being empty. Further drawing is silent
    // until try_get_next_frame subtracts the region.
    damage_ = XDamageCreate(dpy, window_, XDamageReportNonEmpty);
    if (auto e = trap.sync()) return err(x_failure("XCompositeRedirectWindow", e, ""));
    return {};
  }

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

  // Events already queued may settle the question; otherwise the server is asked directly.
  bool window_exists() override {
    drain_events();
    if (gone_) return false;
    return attributes(*display_, window_).has_value();
  }

  std::optional<WindowFrame> try_get_next_frame() override {
    drain_events();
    if (gone_ || !mapped_) return std::nullopt;
    // The first frame is due without any damage, so a window that never redraws still delivers one
    // image.
    if (!first_ && !damaged_) return std::nullopt;
    first_ = false;
    damaged_ = false;
    ::Display* dpy = display_->get();
    // The region is emptied before the image is read. Drawing that lands in between then raises a
    // new event and leads to another frame; with the order reversed it could be wiped out unseen.
    XDamageSubtract(dpy, damage_, None, None);
    WindowFrame f;
    f.width = width_;
    f.height = height_;
    if (auto grabbed = grab(); !grabbed) {
      // A failed read still produces a frame, carrying the size and the error, so the caller can
      // tell it from having nothing new.
      f.surface_error = std::move(grabbed).error();
      return f;
    }
    // Built over image_bytes_, a buffer that the next grab overwrites or frees.
    f.pixels = {image_bytes_, std::size_t{image_width_} * image_height_ * kBytesPerPixel};
    return f;
  }

  Result<CursorInfo, Error> cursor_info() override {
    x11::ErrorTrap trap(display_->connection());
    ::Window root_return = 0;
    ::Window child = 0;
    int rx = 0;
    int ry = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    // wx and wy count from the window's origin inside its border, and can be negative or beyond
    // its size when the pointer is outside. A false answer means that the pointer is on another
    // screen.
    const Bool same = XQueryPointer(display_->get(), window_, &root_return, &child, &rx, &ry, &wx, &wy, &mask);
    if (auto e = trap.sync()) return err(x_failure("XQueryPointer", e, ""));
    return CursorInfo{same != 0, wx, wy};
  }

  Result<PointerShape, Error> pointer_shape() override {
    if (!display_->extensions().fixes) {
      return err(Error{"XFixesQueryVersion", "the X server has no XFIXES extension", kErrorNotFound});
    }
    x11::ErrorTrap trap(display_->connection());
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_->get());
    if (cursor == nullptr) return err(x_failure("XFixesGetCursorImage", trap.first(), "no pointer image"));
    PointerShape shape = pointer_shape_of(*cursor);
    XFree(cursor);
    return shape;
  }

 private:
  void drain_events() {
    ::Display* dpy = display_->get();
    // A lost connection counts as the end of the window.
    if (display_->connection().broken()) {
      gone_ = true;
      return;
    }
    const int damage_event = display_->extensions().damage_event;
    // Flushes requests and takes in what has arrived without waiting. The loop then runs only
    // while events are queued, so XNextEvent does not block.
    XEventsQueued(dpy, QueuedAfterFlush);
    while (XQLength(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ConfigureNotify && ev.xconfigure.window == window_) {
        const auto w = static_cast<std::uint32_t>(std::max(1, ev.xconfigure.width));
        const auto h = static_cast<std::uint32_t>(std::max(1, ev.xconfigure.height));
        border_ = ev.xconfigure.border_width;
        // A plain move also sends ConfigureNotify; only a change of size costs a new pixmap.
        if (w != width_ || h != height_) {
          width_ = w;
          height_ = h;
          // The window's new image is a new pixmap; a frame says the new size.
          pixmap_stale_ = true;
          damaged_ = true;
        }
      } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == window_) {
        gone_ = true;
      } else if (ev.type == UnmapNotify && ev.xunmap.window == window_) {
        mapped_ = false;
        // A pixmap named earlier does not follow the window through unmapping and mapping, so a
        // new one must be named once it is viewable again.
        pixmap_stale_ = true;
      } else if (ev.type == MapNotify && ev.xmap.window == window_) {
        mapped_ = true;
        pixmap_stale_ = true;
        damaged_ = true;
      } else if (ev.type == damage_event + XDamageNotify) {
        // The event number is the extension's base plus XDamageNotify, known only at run time,
        // hence no switch over constants.
        if (reinterpret_cast<XDamageNotifyEvent*>(&ev)->damage == damage_) damaged_ = true;
      }
    }
  }

  // May be called on a half-built or empty state, since each resource is tested and then reset.
  // The server detaches before the local mapping goes.
  void release_image() {
    ::Display* dpy = display_->get();
    if (image_) {
      if (attached_) XShmDetach(dpy, &shm_);
      if (!shm_used_) image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    // shmat reports failure as -1 rather than null, so neither value is a mapping to detach.
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    shm_ = {};
    attached_ = false;
    if (pixmap_) XFreePixmap(dpy, pixmap_);
    pixmap_ = 0;
    image_bytes_ = nullptr;
  }

  // Names the window's present pixmap and makes a buffer of matching size. An early return leaves
  // pixmap_stale_ true, so the next grab comes here again and release_image clears the remains.
  Result<void, Error> prepare() {
    ::Display* dpy = display_->get();
    release_image();
    x11::ErrorTrap trap(display_->connection());
    pixmap_ = XCompositeNameWindowPixmap(dpy, window_);
    if (auto e = trap.sync()) {
      // The ID was handed out locally but names nothing on the server, so it must not reach
      // XFreePixmap.
      pixmap_ = 0;
      return err(x_failure("XCompositeNameWindowPixmap", e, ""));
    }
    image_width_ = width_;
    image_height_ = height_;
    const std::size_t bytes = std::size_t{width_} * height_ * kBytesPerPixel;
    shm_used_ = display_->extensions().shm;
    if (shm_used_) {
      image_ = XShmCreateImage(dpy, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_, width_, height_);
      if (image_ == nullptr) return err(Error{"XShmCreateImage", "the image could not be made", kErrorFail});
      // Rows must be tightly packed, as the frame is passed on as one block with no stride: a
      // width of 1366 needs exactly 5464 bytes per line.
      if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst ||
          image_->bytes_per_line != static_cast<int>(width_ * kBytesPerPixel)) {
        return err(Error{"XShmCreateImage", "the window's pixel layout is not 32-bit BGRA", kErrorInvalidArg});
      }
      if (auto attached = attach_shm_segment(dpy, image_, shm_, bytes, trap); !attached) {
        return err(std::move(attached).error());
      }
      attached_ = true;
      image_bytes_ = reinterpret_cast<std::uint8_t*>(shm_.shmaddr);
    } else {
      fallback_.assign(bytes, 0);
      image_bytes_ = fallback_.data();
    }
    pixmap_stale_ = false;
    return {};
  }

  Result<void, Error> grab() {
    if (pixmap_stale_ || !pixmap_) {
      if (auto made = prepare(); !made) return made;
    }
    ::Display* dpy = display_->get();
    x11::ErrorTrap trap(display_->connection());
    if (image_) {
      // The named pixmap includes the window's border, so the content starts at (border_,
      // border_); a border of 2 means reading from (2, 2).
      const Bool ok = XShmGetImage(dpy, pixmap_, image_, border_, border_, AllPlanes);
      // The sync stands in the initializer, so it runs even if the call has already answered
      // false.
      if (auto e = trap.sync(); !ok || e) {
        // The pixmap may belong to an earlier size or mapping, so the next grab names a fresh one.
        pixmap_stale_ = true;
        return err(x_failure("XShmGetImage", e, "the image could not be read"));
      }
      return {};
    }
    XImage* got = XGetImage(dpy, pixmap_, border_, border_, image_width_, image_height_, AllPlanes, ZPixmap);
    if (got == nullptr) {
      pixmap_stale_ = true;
      return err(x_failure("XGetImage", trap.sync(), "the image could not be read"));
    }
    const std::size_t row = std::size_t{image_width_} * kBytesPerPixel;
    // Unlike the shared memory path, padding at the end of a row is accepted here, because the
    // row-by-row copy drops it.
    const bool fits = got->bits_per_pixel == 32 && got->byte_order == LSBFirst &&
                      got->bytes_per_line >= static_cast<int>(row);
    if (fits) {
      for (std::uint32_t y = 0; y < image_height_; ++y) {
        std::memcpy(fallback_.data() + y * row, got->data + static_cast<std::size_t>(got->bytes_per_line) * y, row);
      }
    }
    // Freed ahead of the layout test so that both outcomes release the image.
    XDestroyImage(got);
    if (!fits) return err(Error{"XGetImage", "the window's pixel layout is not 32-bit BGRA", kErrorInvalidArg});
    return {};
  }

  std::shared_ptr<X11Display> display_;
  ::Window window_;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  // Latest size known from events. image_width_ and image_height_ instead hold the size the
  // current buffer was made for.
  std::uint32_t width_ = 1;
  std::uint32_t height_ = 1;
  int border_ = 0;
  bool mapped_ = false;
  bool redirected_ = false;
  Damage damage_ = 0;
  Pixmap pixmap_ = 0;
  bool pixmap_stale_ = true;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shm_used_ = false;
  bool attached_ = false;
  Bytes fallback_;
  std::uint8_t* image_bytes_ = nullptr;
  std::uint32_t image_width_ = 0;
  std::uint32_t image_height_ = 0;
  bool first_ = true;
  bool damaged_ = false;
  // Never reset: an ended window stays ended for this session.
  bool gone_ = false;
};

// Holds just the display name; each call opens the display by it, and a started session keeps its
// own share of that display.
class X11WindowSystem final : public WindowSystem {
 public:
  explicit X11WindowSystem(std::optional<std::string> name) : name_(std::move(name)) {}

  bool is_window(WindowHandle window) override {
    auto d = X11Display::open(name_);
    if (!d) return false;
    return attributes(**d, static_cast<::Window>(window)).has_value();
  }

  Result<std::unique_ptr<WindowCaptureSession>, Error> start_capture(WindowHandle window) override {
    auto d = X11Display::open(name_);
    if (!d) return err(std::move(d).error());
    auto s = std::make_unique<X11WindowSession>(std::move(d).value(), static_cast<::Window>(window));
    // On failure the session is destroyed here, and its destructor undoes what start had set up.
    if (auto started = s->start(); !started) return err(std::move(started).error());
    return std::unique_ptr<WindowCaptureSession>(std::move(s));
  }

  // Gathers facts without judging them: tool windows and unmapped ones are listed too, marked by
  // their fields. A display that cannot be opened gives an empty list.
  std::vector<WindowFacts> top_level_windows() override {
    std::vector<WindowFacts> out;
    auto opened = X11Display::open(name_);
    if (!opened) return out;
    X11Display& d = **opened;
    ::Display* dpy = d.get();
    const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
    const Atom type_normal = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    const Atom type_dialog = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
    const Atom skip_taskbar = XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False);

    auto walk = x11::top_levels(d.connection());
    if (!walk) return out;
    const std::vector<::Window>& windows = walk->windows;

    for (::Window w : windows) {
      auto a = attributes(d, w);
      if (!a) continue;  // gone since the list was read
      WindowFacts f;
      f.window = w;
      f.viewable = a->map_state == IsViewable;
      f.override_redirect = a->override_redirect != 0;
      {
        x11::ErrorTrap trap(d.connection());
        ::Window owner = 0;
        f.has_owner = XGetTransientForHint(dpy, w, &owner) != 0 && owner != 0;
        (void)trap.sync();
      }
      const auto types = longs(property(d, w, type, XA_ATOM, 32));
      if (!types.empty()) {
        const auto t = static_cast<Atom>(types.front());
        // Only the first type counts, as clients list them by preference. A window without a type
        // is not marked here.
        if (t != type_normal && t != type_dialog) f.tool_window = true;
      }
      for (long s : longs(property(d, w, state, XA_ATOM, 32))) {
        if (static_cast<Atom>(s) == skip_taskbar) f.tool_window = true;
      }
      // Left, top, right, bottom: a window at 100, 50 of 800x600 gives 100, 50, 900, 650.
      f.rect = Rect{a->x, a->y, a->x + a->width, a->y + a->height};
      f.title = property(d, w, net_name, utf8, 8);
      // Older clients set only WM_NAME, which is accepted in whatever type it has.
      if (!f.title) f.title = property(d, w, XA_WM_NAME, AnyPropertyType, 8);
      out.push_back(std::move(f));
    }
    return out;
  }

 private:
  std::optional<std::string> name_;
};

}  // namespace

WindowSystem& os_window_system() {
  // Made on the first call and shared by later callers.
  static X11WindowSystem system{std::nullopt};
  return system;
}

std::unique_ptr<WindowSystem> x11_window_system(std::string display_name) {
  return std::make_unique<X11WindowSystem>(std::move(display_name));
}

}  // namespace kestrune::platform::capture

// One monitor of an X server duplicated: an MIT-SHM image of the monitor's
// part of the root window (XGetImage where the server is not on this
// machine), XDamage's rectangles to tell whether anything changed on it,
// XFixes for the pointer shape, and RandR or root configure events for a
// changed layout.

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <limits>

#include "platform/linux/capture_x11.hpp"
#include "platform/linux/capture_x11_compose.hpp"
#include "platform/linux/capture_x11_pixels.hpp"

namespace kestrune::platform::capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLayoutChangedText = "the screen or its monitors changed";
constexpr std::string_view kNoShmNotice =
    "MIT-SHM is not available on this X display (is it on another machine?); images are read with XGetImage";
// One image stays below what shmget and a signed size can describe.
constexpr std::size_t kMaxImageBytes = std::size_t{1} << 31;

bool supported_layout(const XImage* image, const Visual* visual, std::uint32_t width) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->bytes_per_line == static_cast<int>(width * kBytesPerPixel) && visual->red_mask == 0xFF0000 &&
         visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
}

class X11Duplication final : public Duplication {
 public:
  X11Duplication(std::shared_ptr<X11Display> display, OutputDesc output)
      : display_(std::move(display)), output_(std::move(output)) {
    mode_.width = static_cast<std::uint32_t>(output_.desktop.right - output_.desktop.left);
    mode_.height = static_cast<std::uint32_t>(output_.desktop.bottom - output_.desktop.top);
    mode_.rotation = Rotation::Identity;  // the root image is always upright
    mode_.desktop_in_system_memory = true;
  }

  ~X11Duplication() override {
    ::Display* dpy = display_->get();
    composer_.reset();
    if (damage_) XDamageDestroy(dpy, damage_);
    if (image_) {
      if (attached_) XShmDetach(dpy, &shm_);
      XDestroyImage(image_);  // the segment's memory is not the image's to free
    }
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    if (started_) display_->duplication_ended();
    XSync(dpy, False);
  }

  Result<void, Error> start() {
    const auto& ext = display_->extensions();
    if (!ext.damage) return err(Error{"XDamageQueryExtension", "the X server has no DAMAGE extension", kErrorNotFound});
    if (!ext.fixes) return err(Error{"XFixesQueryVersion", "the X server has no XFIXES extension", kErrorNotFound});
    ::Display* dpy = display_->get();
    const Rect r = output_.desktop;
    if (r.right <= r.left || r.bottom <= r.top) {
      return err(
          Error{"duplicate_output", "the monitor \"" + output_.device_name + "\" has no area", kErrorInvalidArg});
    }
    const int screen = DefaultScreen(dpy);
    if (r.left < 0 || r.top < 0 || r.right > DisplayWidth(dpy, screen) || r.bottom > DisplayHeight(dpy, screen)) {
      return err(Error{"duplicate_output", "the monitor \"" + output_.device_name + "\" lies outside the screen",
                       kErrorInvalidArg});
    }
    const std::size_t bytes = std::size_t{mode_.width} * mode_.height * kBytesPerPixel;
    if (bytes >= kMaxImageBytes) {
      return err(
          Error{"duplicate_output", "the monitor \"" + output_.device_name + "\" is too large", kErrorOutOfMemory});
    }
    Visual* visual = DefaultVisual(dpy, screen);
    const int depth = DefaultDepth(dpy, screen);
    if (depth != 24 && depth != 32) {
      return err(Error{"duplicate_output",
                       "the X screen has depth " + std::to_string(depth) + "; capture needs 24 or 32",
                       kErrorInvalidArg});
    }

    x11::ErrorTrap trap(display_->connection());
    // Events older than this duplication belong to an earlier one.
    first_serial_ = NextRequest(dpy);
    display_->duplication_started();
    started_ = true;
    damage_ = XDamageCreate(dpy, display_->root(), XDamageReportRawRectangles);
    if (auto e = trap.sync()) return err(x_failure("XDamageCreate", e, ""));

    if (ext.shm) {
      image_ = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_, mode_.width,
                               mode_.height);
      if (image_ == nullptr) return err(Error{"XShmCreateImage", "the image could not be made", kErrorFail});
      if (!supported_layout(image_, visual, mode_.width)) {
        return err(Error{"XShmCreateImage", "the X screen's pixel layout is not 32-bit BGRA", kErrorInvalidArg});
      }
      if (auto attached = attach_shm_segment(dpy, image_, shm_, bytes, trap); !attached) {
        return err(std::move(attached).error());
      }
      attached_ = true;
      pixels_ = {reinterpret_cast<std::uint8_t*>(shm_.shmaddr), bytes};
    } else {
      fallback_.assign(bytes, 0);
      pixels_ = {fallback_.data(), bytes};
      notice_ = std::string(kNoShmNotice);
    }

    // A monitor that changed between its selection and now is a lost duplication.
    auto now = display_->output_rect(output_);
    if (!now || *now != output_.desktop) {
      return err(Error{"XRRGetMonitors", "the monitor \"" + output_.device_name + "\" changed while it was duplicated",
                       kErrorAccessLost});
    }
    return {};
  }

  ModeDesc desc() const override { return mode_; }
  std::span<const std::uint8_t> image() const override { return pixels_; }
  std::optional<std::string> notice() const override { return notice_; }

  Acquired acquire_next_frame(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (display_->connection().broken()) return failed(Error{"XNextEvent", std::string(kBrokenLinkText), kErrorFail});
      drain_events();
      if (layout_changed_) return lost();
      if (auto followed = follow_exclusions(); !followed) return failed(std::move(followed).error());
      const bool changed = first_ || damaged_;
      damaged_ = false;
      if (changed) {
        if (auto grabbed = grab(); !grabbed) {
          drain_events();
          if (layout_changed_) return lost();
          return failed(std::move(grabbed).error());
        }
        return frame();
      }
      // A new pointer shape over an unchanged desktop still makes a frame.
      if (shape_pending_) return frame();
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Acquired{AcquireStatus::NoNewFrame, {}, std::nullopt};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd pfd{ConnectionNumber(display_->get()), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max())));
    }
  }

  Result<PointerShape, Error> pointer_shape() override {
    if (display_->connection().broken()) {
      return err(Error{"XFixesGetCursorImage", std::string(kBrokenLinkText), kErrorFail});
    }
    x11::ErrorTrap trap(display_->connection());
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_->get());
    if (cursor == nullptr) return err(x_failure("XFixesGetCursorImage", trap.first(), "no pointer image"));
    cursor_serial_ = cursor->cursor_serial;
    PointerShape shape = pointer_shape_of(*cursor);
    XFree(cursor);
    return shape;
  }

 private:
  Acquired frame() {
    Acquired a{AcquireStatus::Frame, {}, std::nullopt};
    a.info.shape_changed = first_ || shape_pending_;
    first_ = false;
    shape_pending_ = false;
    return a;
  }
  static Acquired failed(Error e) { return Acquired{AcquireStatus::Failed, {}, std::move(e)}; }
  static Acquired lost() {
    return Acquired{AcquireStatus::Lost, {}, Error{"XNextEvent", std::string(kLayoutChangedText), kErrorAccessLost}};
  }

  void drain_events() {
    ::Display* dpy = display_->get();
    const auto& ext = display_->extensions();
    // One read of what arrived; the events are then taken from memory.
    XEventsQueued(dpy, QueuedAfterFlush);
    while (XQLength(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.xany.serial < first_serial_) continue;
      if (composer_ && composer_->handle(ev)) damaged_ = true;
      if (ev.type == ConfigureNotify && ev.xconfigure.window == display_->root()) {
        XRRUpdateConfiguration(&ev);
        layout_changed_ = true;
      } else if (ev.type == ext.randr_event + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&ev);
        layout_changed_ = true;
      } else if (ev.type == ext.damage_event + XDamageNotify) {
        // Every damaged rectangle comes as an event of its own; taking them
        // all is taking the damage, so nothing needs subtracting.
        const auto* d = reinterpret_cast<XDamageNotifyEvent*>(&ev);
        if (d->damage == damage_ && on_this_monitor(d->area)) damaged_ = true;
      } else if (ev.type == ext.fixes_event + XFixesCursorNotify) {
        if (reinterpret_cast<XFixesCursorNotifyEvent*>(&ev)->cursor_serial != cursor_serial_) shape_pending_ = true;
      }
    }
  }

  bool on_this_monitor(const XRectangle& area) const {
    const Rect r = output_.desktop;
    const std::int64_t x = area.x;
    const std::int64_t y = area.y;
    return x < r.right && x + area.width > r.left && y < r.bottom && y + area.height > r.top;
  }

  // The exclusion list is read on every frame (one atomic load while it
  // stays put); the composition runs while it is not empty.
  Result<void, Error> follow_exclusions() {
    const std::uint64_t changes = capture_exclusion_changes();
    if (changes == exclusion_changes_) return {};
    auto now = capture_exclusions();
    exclusion_changes_ = now.changes;
    if (now.windows.empty()) {
      if (composer_) {
        composer_.reset();
        damaged_ = true;
      }
      return {};
    }
    if (!composer_) {
      auto started = X11Composer::start(display_, output_.desktop);
      if (!started) {
        exclusion_changes_ = 0;  // tried again with the next frame
        return err(std::move(started).error());
      }
      composer_ = std::move(started).value();
    }
    composer_->set_excluded(std::move(now.windows));
    damaged_ = true;
    return {};
  }

  Result<void, Error> grab() {
    ::Display* dpy = display_->get();
    ::Drawable source = display_->root();
    int x = output_.desktop.left;
    int y = output_.desktop.top;
    if (composer_) {
      if (auto composed = composer_->compose(); !composed) return err(std::move(composed).error());
      source = composer_->target();
      x = 0;
      y = 0;
    }
    x11::ErrorTrap trap(display_->connection());
    if (image_) {
      const Bool ok = XShmGetImage(dpy, source, image_, x, y, AllPlanes);
      if (!ok || trap.first()) return err(x_failure("XShmGetImage", trap.first(), "the image could not be read"));
      return {};
    }
    XImage* got = XGetImage(dpy, source, x, y, mode_.width, mode_.height, AllPlanes, ZPixmap);
    if (got == nullptr) return err(x_failure("XGetImage", trap.first(), "the image could not be read"));
    const bool fits = got->width == static_cast<int>(mode_.width) && got->height == static_cast<int>(mode_.height) &&
                      got->bits_per_pixel == 32 && got->byte_order == LSBFirst &&
                      got->bytes_per_line >= static_cast<int>(mode_.width * kBytesPerPixel);
    if (!fits) {
      XDestroyImage(got);
      return err(Error{"XGetImage", "the image does not have the monitor's size and 32-bit layout", kErrorInvalidArg});
    }
    const std::size_t row = std::size_t{mode_.width} * kBytesPerPixel;
    for (std::uint32_t y = 0; y < mode_.height; ++y) {
      std::memcpy(fallback_.data() + y * row, got->data + static_cast<std::size_t>(got->bytes_per_line) * y, row);
    }
    XDestroyImage(got);
    return {};
  }

  std::shared_ptr<X11Display> display_;
  OutputDesc output_;
  ModeDesc mode_;
  bool started_ = false;
  unsigned long first_serial_ = 0;
  Damage damage_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  Bytes fallback_;
  std::span<std::uint8_t> pixels_;
  std::optional<std::string> notice_;
  bool first_ = true;
  bool damaged_ = false;
  bool shape_pending_ = false;
  bool layout_changed_ = false;
  unsigned long cursor_serial_ = 0;
  std::uint64_t exclusion_changes_ = 0;
  std::unique_ptr<X11Composer> composer_;
};

}  // namespace

Result<std::unique_ptr<Duplication>, Error> duplicate_x11_output(std::shared_ptr<X11Display> display,
                                                                 const OutputDesc& output) {
  if (display->connection().broken()) {
    return err(Error{"duplicate_output", std::string(kBrokenLinkText), kErrorFail});
  }
  auto d = std::make_unique<X11Duplication>(std::move(display), output);
  auto started = d->start();
  if (!started) return err(std::move(started).error());
  return std::unique_ptr<Duplication>(std::move(d));
}

}  // namespace kestrune::platform::capture

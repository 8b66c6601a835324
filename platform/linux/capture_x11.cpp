// Outputs, devices, the pointer and the desktops of an X server.

#include "platform/linux/capture_x11.hpp"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/capture_x11_pixels.hpp"

namespace kestrune::platform::capture {
namespace {

// RandR 1.5 is the version that lists monitors.
constexpr int kRandrMajor = 1;
constexpr int kRandrMinor = 5;
constexpr std::string_view kDesktopName = "Default";

// Holds a share of the display, so the connection outlives the caller's own pointer to it, and
// passes that share on to each duplication.
class X11Device final : public Device {
 public:
  explicit X11Device(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}
  // The server schedules its own drawing; there is nothing to raise.
  void set_gpu_thread_priority(int) override {}
  Result<std::unique_ptr<Duplication>, Error> duplicate_output(const OutputDesc& output) override {
    return duplicate_x11_output(display_, output);
  }

 private:
  std::shared_ptr<X11Display> display_;
};

class X11DisplaySystem final : public DisplaySystem {
 public:
  explicit X11DisplaySystem(std::optional<std::string> name) : name_(std::move(name)) {}
  Result<std::shared_ptr<Display>, Error> open() override {
    auto d = X11Display::open(name_);
    if (!d) return err(std::move(d).error());
    return std::shared_ptr<Display>(std::move(d).value());
  }

 private:
  std::optional<std::string> name_;
};

// One constant desktop stands for both the input desktop and the thread's, so a caller comparing
// their names finds nothing to switch.
class X11Desktops final : public Desktops {
 public:
  std::optional<DesktopHandle> open_input_desktop() override { return 1; }
  std::optional<std::string> thread_desktop_name() override { return std::string(kDesktopName); }
  std::optional<std::string> desktop_name(DesktopHandle) override { return std::string(kDesktopName); }
  bool set_thread_desktop(DesktopHandle) override { return true; }
  void close_desktop(DesktopHandle) override {}
};

}  // namespace

// A protocol error from the server wins, with its own text and code; `otherwise` and `code` serve
// when the call failed without one.
Error x_failure(std::string call, const std::optional<x11::ProtocolError>& error, std::string_view otherwise,
                std::uint32_t code) {
  if (error) return Error{std::move(call), error->text, static_cast<std::uint32_t>(error->code)};
  return Error{std::move(call), std::string(otherwise), code};
}

PointerShape pointer_shape_of(const XFixesCursorImage& cursor) {
  PointerShape shape;
  shape.type = static_cast<std::uint32_t>(PointerShapeType::Colour);
  shape.width = cursor.width;
  shape.height = cursor.height;
  shape.pitch = shape.width * kBytesPerPixel;
  shape.hot_x = cursor.xhot;
  shape.hot_y = cursor.yhot;
  // XFixes stores one premultiplied pixel per unsigned long, so the span counts pixels, not bytes.
  // The factors are widened first because unsigned short promotes to int, which 65535 × 65535
  // would overflow.
  shape.data = straight_bgra_from_premultiplied(
      {cursor.pixels, static_cast<std::size_t>(cursor.width) * static_cast<std::size_t>(cursor.height)});
  return shape;
}

// Backs `image` with memory shared with the server. `trap` must already cover this connection,
// since a refusal by the server arrives only as a protocol error.
Result<void, Error> attach_shm_segment(::Display* dpy, XImage* image, XShmSegmentInfo& shm, std::size_t bytes,
                                       x11::ErrorTrap& trap) {
  shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shm.shmid < 0) return err(Error{"shmget", std::strerror(errno), static_cast<std::uint32_t>(errno)});
  shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
    // Saved before shmctl, which may overwrite errno.
    const int e = errno;
    shmctl(shm.shmid, IPC_RMID, nullptr);
    return err(Error{"shmat", std::strerror(e), static_cast<std::uint32_t>(e)});
  }
  image->data = shm.shmaddr;
  shm.readOnly = False;
  const Bool ok = XShmAttach(dpy, &shm);
  // XShmAttach only queues a request; the sync waits until the server has carried it out or
  // refused. Were the id removed earlier, the server might find nothing to attach.
  auto e = trap.sync();
  // Removed on success too: the kernel keeps the memory until the last process detaches, so no
  // segment is left behind after a crash.
  shmctl(shm.shmid, IPC_RMID, nullptr);
  if (!ok || e) return err(x_failure("XShmAttach", e, "the server could not attach the segment"));
  return {};
}

// RandR 1.5 is required because outputs() depends on it; Damage, XFixes and shared memory are
// optional, and their absence is only recorded in `extensions_`.
Result<std::shared_ptr<X11Display>, Error> X11Display::open(const std::optional<std::string>& name) {
  std::string why;
  auto connection = x11::Connection::open(name, why);
  if (!connection) return err(Error{"XOpenDisplay", why, kErrorFail});
  std::shared_ptr<X11Display> d(new X11Display(std::move(connection)));
  ::Display* dpy = d->get();
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(dpy, &d->extensions_.randr_event, &error_base) || !XRRQueryVersion(dpy, &major, &minor)) {
    return err(Error{"XRRQueryExtension", "the X server has no RandR extension", kErrorNotFound});
  }
  // The minor version counts only when the majors are equal: 1.4 is refused, while 1.5 and 2.0
  // pass.
  if (major < kRandrMajor || (major == kRandrMajor && minor < kRandrMinor)) {
    return err(Error{"XRRQueryVersion",
                     "the X server has RandR " + std::to_string(major) + "." + std::to_string(minor) +
                         "; listing monitors needs 1.5",
                     kErrorNotFound});
  }
  if (XDamageQueryExtension(dpy, &d->extensions_.damage_event, &error_base)) {
    // Damage, like XFixes below, expects the client to negotiate a version before its other
    // requests, so this call matters beyond its answer.
    d->extensions_.damage = XDamageQueryVersion(dpy, &major, &minor) != 0;
  }
  if (XFixesQueryExtension(dpy, &d->extensions_.fixes_event, &error_base)) {
    d->extensions_.fixes = XFixesQueryVersion(dpy, &major, &minor) != 0;
  }
  d->extensions_.shm = XShmQueryExtension(dpy) != 0;
  return d;
}

Result<std::vector<OutputDesc>, Error> X11Display::outputs() {
  if (connection_->broken()) return err(Error{"XRRGetMonitors", std::string(kBrokenLinkText), kErrorFail});
  x11::ErrorTrap trap(*connection_);
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(get(), root(), True, &n);
  // A null list with a count of 0 means no active monitors and gives an empty result, not an
  // error.
  if (n < 0 || (monitors == nullptr && n > 0)) {
    if (monitors) XRRFreeMonitors(monitors);
    return err(x_failure("XRRGetMonitors", trap.sync(),
                         connection_->broken() ? kBrokenLinkText : "the X server did not list its monitors"));
  }
  std::vector<OutputDesc> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    OutputDesc o;
    // The monitor's name is an atom; its number is the identity output_rect() matches on.
    o.id = m.name;
    char* name = XGetAtomName(get(), m.name);
    if (name) {
      o.device_name = name;
      XFree(name);
    }
    // Edges, not sizes: a monitor at x 1920 that is 2560 wide ends at 4480. The sum is made in 64
    // bits so it cannot overflow before it is clamped.
    o.desktop = Rect{clamp_coordinate(m.x), clamp_coordinate(m.y), clamp_coordinate(std::int64_t{m.x} + m.width),
                     clamp_coordinate(std::int64_t{m.y} + m.height)};
    o.attached = true;
    o.marked_primary = m.primary != 0;
    out.push_back(std::move(o));
  }
  if (monitors) XRRFreeMonitors(monitors);
  if (auto e = trap.first()) return err(x_failure("XGetAtomName", e, ""));
  return out;
}

// Lists the monitors afresh on each call, so the answer follows one that was moved or resized
// since `output` was filled.
Result<Rect, Error> X11Display::output_rect(const OutputDesc& output) {
  auto all = outputs();
  if (!all) return err(std::move(all).error());
  for (const auto& o : *all) {
    if (o.id == output.id) return o.desktop;
  }
  return err(Error{"XRRGetMonitors", "the monitor \"" + output.device_name + "\" is gone", kErrorNotFound});
}

Result<std::unique_ptr<Device>, Error> X11Display::create_device(const OutputDesc&) {
  // shared_from_this needs an owning shared_ptr, which open() sets up.
  return std::unique_ptr<Device>(new X11Device(shared_from_this()));
}

Result<CursorInfo, Error> X11Display::cursor_info() {
  if (connection_->broken()) return err(Error{"XQueryPointer", std::string(kBrokenLinkText), kErrorFail});
  x11::ErrorTrap trap(*connection_);
  ::Window root_return = 0;
  ::Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned mask = 0;
  const Bool same_screen = XQueryPointer(get(), root(), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  if (auto e = trap.first()) return err(x_failure("XQueryPointer", e, ""));
  // Tested again because the link may break during the query, and the zeros set above would then
  // pass for a real position.
  if (connection_->broken()) return err(Error{"XQueryPointer", std::string(kBrokenLinkText), kErrorFail});
  // A pointer on another screen of the server is not shown on this one.
  return CursorInfo{same_screen != 0, root_x, root_y};
}

// Events are selected once for all duplications: the first start takes the count from 0 to 1 and
// selects, a second returns early. Each start needs one matching duplication_ended().
void X11Display::duplication_started() {
  if (live_duplications_++ > 0) return;
  XSelectInput(get(), root(), StructureNotifyMask);
  XRRSelectInput(get(), root(), RRScreenChangeNotifyMask);
  if (extensions_.fixes) XFixesSelectCursorInput(get(), root(), XFixesDisplayCursorNotifyMask);
}

void X11Display::duplication_ended() {
  // With two running, the first end leaves 1 and changes nothing; the second reaches 0 and
  // deselects.
  if (--live_duplications_ > 0) return;
  // Nobody reads events any more: stop them piling up in the queue.
  XSelectInput(get(), root(), NoEventMask);
  XRRSelectInput(get(), root(), 0);
  if (extensions_.fixes) XFixesSelectCursorInput(get(), root(), 0);
  // Xlib buffers requests, and with no duplication left nothing else may send them soon.
  XFlush(get());
}

// Built on first use and shared by the process; no connection is made until open().
DisplaySystem& os_display_system() {
  static X11DisplaySystem system{std::nullopt};
  return system;
}

std::unique_ptr<DisplaySystem> x11_display_system(std::string display_name) {
  return std::make_unique<X11DisplaySystem>(std::move(display_name));
}

Desktops& os_desktops() {
  static X11Desktops desktops;
  return desktops;
}

}  // namespace kestrune::platform::capture

// The composed desktop: automatic redirection of the root's subwindows, the
// mapped top-level windows kept from SubstructureNotify with their named
// pixmaps, and XRender drawing them over the root's background pixmap into
// an off-screen pixmap the duplication reads as it reads the root.

#include "platform/linux/capture_x11_compose.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>

namespace kestrune::platform::capture {

Result<std::unique_ptr<X11Composer>, Error> X11Composer::start(std::shared_ptr<X11Display> display, Rect output) {
  std::unique_ptr<X11Composer> c(new X11Composer(std::move(display), output));
  if (auto begun = c->begin(); !begun) return err(std::move(begun).error());
  return c;
}

Result<void, Error> X11Composer::begin() {
  ::Display* dpy = display_->get();
  const ::Window root = display_->root();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 2;
  if (!XCompositeQueryExtension(dpy, &event_base, &error_base) || !XCompositeQueryVersion(dpy, &major, &minor) ||
      (major == 0 && minor < 2)) {
    return err(Error{"XCompositeQueryVersion", "the X server has no Composite 0.2 extension", kErrorNotFound});
  }
  if (!XRenderQueryExtension(dpy, &event_base, &error_base)) {
    return err(Error{"XRenderQueryExtension", "the X server has no RENDER extension", kErrorNotFound});
  }
  damage_event_ = display_->extensions().damage_event;
  root_pixmap_atom_ = XInternAtom(dpy, "_XROOTPMAP_ID", False);

  x11::ErrorTrap trap(display_->connection());
  // Events first, so no window made between the tree query and now is missed.
  XSelectInput(dpy, root, StructureNotifyMask | SubstructureNotifyMask | PropertyChangeMask);
  XCompositeRedirectSubwindows(dpy, root, CompositeRedirectAutomatic);
  if (auto e = trap.sync()) return err(x_failure("XCompositeRedirectSubwindows", e, ""));
  redirected_ = true;

  const int screen = DefaultScreen(dpy);
  const auto width = static_cast<unsigned>(output_.right - output_.left);
  const auto height = static_cast<unsigned>(output_.bottom - output_.top);
  target_ = XCreatePixmap(dpy, root, width, height, static_cast<unsigned>(DefaultDepth(dpy, screen)));
  XRenderPictFormat* format = XRenderFindVisualFormat(dpy, DefaultVisual(dpy, screen));
  if (format == nullptr) return err(Error{"XRenderFindVisualFormat", "the root visual has no RENDER format", kErrorFail});
  target_picture_ = XRenderCreatePicture(dpy, target_, format, 0, nullptr);
  if (auto e = trap.sync()) return err(x_failure("XCreatePixmap", e, ""));

  ::Window root_back = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &root_back, &parent, &children, &count)) {
    return err(x_failure("XQueryTree", trap.first(), "the window tree could not be read"));
  }
  for (unsigned i = 0; i < count; ++i) learn(children[i], windows_.size());
  if (children != nullptr) XFree(children);
  read_background();
  trap.sync();  // a window gone meanwhile is only left out
  return {};
}

X11Composer::~X11Composer() {
  ::Display* dpy = display_->get();
  x11::ErrorTrap trap(display_->connection());
  for (auto& w : windows_) {
    release_pixmap(w);
    if (w.damage) XDamageDestroy(dpy, w.damage);
  }
  if (background_picture_) XRenderFreePicture(dpy, background_picture_);
  if (target_picture_) XRenderFreePicture(dpy, target_picture_);
  if (target_) XFreePixmap(dpy, target_);
  if (redirected_) XCompositeUnredirectSubwindows(dpy, display_->root(), CompositeRedirectAutomatic);
  XSelectInput(dpy, display_->root(), StructureNotifyMask);
  trap.sync();
}

void X11Composer::set_excluded(std::vector<std::uint64_t> windows) { excluded_ = std::move(windows); }

bool X11Composer::is_excluded(::Window id) const {
  return std::find(excluded_.begin(), excluded_.end(), std::uint64_t{id}) != excluded_.end();
}

bool X11Composer::overlaps(const Tracked& w) const {
  return w.x < output_.right && w.x + w.width > output_.left && w.y < output_.bottom && w.y + w.height > output_.top;
}

std::ptrdiff_t X11Composer::find(::Window id) const {
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    if (windows_[i].id == id) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// One round trip for a window that is new to us; never one per frame.
void X11Composer::learn(::Window id, std::size_t at) {
  ::Display* dpy = display_->get();
  x11::ErrorTrap trap(display_->connection());
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, id, &a) || trap.first()) return;
  Tracked w;
  w.id = id;
  w.x = a.x;
  w.y = a.y;
  w.width = a.width + 2 * a.border_width;
  w.height = a.height + 2 * a.border_width;
  w.input_output = a.c_class == InputOutput;
  w.mapped = a.map_state == IsViewable;
  w.visual = a.visual;
  if (w.input_output) {
    XRenderPictFormat* f = XRenderFindVisualFormat(dpy, a.visual);
    w.alpha = f != nullptr && f->type == PictTypeDirect && f->direct.alphaMask != 0;
    w.damage = XDamageCreate(dpy, id, XDamageReportNonEmpty);
  }
  if (w.mapped) name_pixmap(w);
  windows_.insert(windows_.begin() + static_cast<std::ptrdiff_t>(std::min(at, windows_.size())), w);
}

void X11Composer::name_pixmap(Tracked& w) {
  release_pixmap(w);
  if (!w.input_output || !w.mapped) return;
  ::Display* dpy = display_->get();
  XRenderPictFormat* format = XRenderFindVisualFormat(dpy, w.visual);
  if (format == nullptr) return;
  x11::ErrorTrap trap(display_->connection());
  w.pixmap = XCompositeNameWindowPixmap(dpy, w.id);
  w.picture = XRenderCreatePicture(dpy, w.pixmap, format, 0, nullptr);
  if (trap.sync()) {
    // Gone or unmapped meanwhile: its destroy or unmap event follows.
    release_pixmap(w);
  }
}

void X11Composer::release_pixmap(Tracked& w) {
  ::Display* dpy = display_->get();
  x11::ErrorTrap trap(display_->connection());
  if (w.picture) XRenderFreePicture(dpy, w.picture);
  if (w.pixmap) XFreePixmap(dpy, w.pixmap);
  w.picture = 0;
  w.pixmap = 0;
}

void X11Composer::forget(std::size_t index) {
  Tracked& w = windows_[index];
  release_pixmap(w);
  if (w.damage) {
    x11::ErrorTrap trap(display_->connection());
    XDamageDestroy(display_->get(), w.damage);
  }
  windows_.erase(windows_.begin() + static_cast<std::ptrdiff_t>(index));
}

// `above` is the sibling just below the window, None for the bottom.
void X11Composer::restack(::Window id, ::Window above) {
  const auto at = find(id);
  if (at < 0) return;
  Tracked w = windows_[static_cast<std::size_t>(at)];
  windows_.erase(windows_.begin() + at);
  std::size_t place = 0;
  if (above != None) {
    const auto below = find(above);
    place = below < 0 ? windows_.size() : static_cast<std::size_t>(below) + 1;
  }
  windows_.insert(windows_.begin() + static_cast<std::ptrdiff_t>(place), w);
}

void X11Composer::read_background() {
  ::Display* dpy = display_->get();
  x11::ErrorTrap trap(display_->connection());
  if (background_picture_) XRenderFreePicture(dpy, background_picture_);
  background_picture_ = 0;
  background_ = 0;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, display_->root(), root_pixmap_atom_, 0, 1, False, XA_PIXMAP, &type, &format, &items,
                         &after, &data) == Success &&
      data != nullptr && type == XA_PIXMAP && format == 32 && items == 1) {
    background_ = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  if (background_ == 0) return;
  const int screen = DefaultScreen(dpy);
  XRenderPictFormat* f = XRenderFindVisualFormat(dpy, DefaultVisual(dpy, screen));
  background_picture_ = XRenderCreatePicture(dpy, background_, f, 0, nullptr);
  // A stale id (its owner gone) is no background.
  if (trap.sync()) background_picture_ = 0;
}

bool X11Composer::handle(const XEvent& ev) {
  const ::Window root = display_->root();
  switch (ev.type) {
    case CreateNotify:
      if (ev.xcreatewindow.parent == root) learn(ev.xcreatewindow.window, windows_.size());
      return false;
    case DestroyNotify: {
      const auto at = find(ev.xdestroywindow.window);
      if (at < 0) return false;
      const bool shown = windows_[static_cast<std::size_t>(at)].mapped;
      forget(static_cast<std::size_t>(at));
      return shown;
    }
    case ReparentNotify: {
      if (ev.xreparent.event != root) return false;
      const auto at = find(ev.xreparent.window);
      if (ev.xreparent.parent == root) {
        if (at < 0) learn(ev.xreparent.window, windows_.size());
        return true;
      }
      if (at < 0) return false;
      forget(static_cast<std::size_t>(at));
      return true;
    }
    case MapNotify: {
      if (ev.xmap.event != root) return false;
      const auto at = find(ev.xmap.window);
      if (at < 0) return false;
      Tracked& w = windows_[static_cast<std::size_t>(at)];
      w.mapped = true;
      name_pixmap(w);
      return true;
    }
    case UnmapNotify: {
      if (ev.xunmap.event != root) return false;
      const auto at = find(ev.xunmap.window);
      if (at < 0) return false;
      Tracked& w = windows_[static_cast<std::size_t>(at)];
      w.mapped = false;
      release_pixmap(w);
      return true;
    }
    case ConfigureNotify: {
      if (ev.xconfigure.event != root || ev.xconfigure.window == root) return false;
      const auto at = find(ev.xconfigure.window);
      if (at < 0) return false;
      Tracked& w = windows_[static_cast<std::size_t>(at)];
      const int width = ev.xconfigure.width + 2 * ev.xconfigure.border_width;
      const int height = ev.xconfigure.height + 2 * ev.xconfigure.border_width;
      const bool resized = width != w.width || height != w.height;
      w.x = ev.xconfigure.x;
      w.y = ev.xconfigure.y;
      w.width = width;
      w.height = height;
      // A resized window has a new pixmap.
      if (resized && w.mapped) name_pixmap(w);
      restack(ev.xconfigure.window, ev.xconfigure.above);
      return true;
    }
    case CirculateNotify: {
      if (ev.xcirculate.event != root) return false;
      const auto at = find(ev.xcirculate.window);
      if (at < 0) return false;
      const ::Window top = windows_.back().id;
      if (ev.xcirculate.place == PlaceOnTop) {
        if (top != ev.xcirculate.window) restack(ev.xcirculate.window, top);
      } else {
        restack(ev.xcirculate.window, None);
      }
      return true;
    }
    case PropertyNotify:
      if (ev.xproperty.window != root || ev.xproperty.atom != root_pixmap_atom_) return false;
      read_background();
      return true;
    default:
      break;
  }
  if (ev.type == damage_event_ + XDamageNotify) {
    const auto* d = reinterpret_cast<const XDamageNotifyEvent*>(&ev);
    for (auto& w : windows_) {
      if (w.damage != d->damage) continue;
      XDamageSubtract(display_->get(), w.damage, None, None);
      return w.mapped && !is_excluded(w.id) && overlaps(w);
    }
  }
  return false;
}

Result<void, Error> X11Composer::compose() {
  ::Display* dpy = display_->get();
  x11::ErrorTrap trap(display_->connection());
  const auto width = static_cast<unsigned>(output_.right - output_.left);
  const auto height = static_cast<unsigned>(output_.bottom - output_.top);
  if (background_picture_) {
    XRenderComposite(dpy, PictOpSrc, background_picture_, None, target_picture_, output_.left, output_.top, 0, 0, 0,
                     0, width, height);
  } else {
    const XRenderColor black{0, 0, 0, 0xFFFF};
    XRenderFillRectangle(dpy, PictOpSrc, target_picture_, &black, 0, 0, width, height);
  }
  for (const auto& w : windows_) {
    if (!w.mapped || w.picture == 0 || is_excluded(w.id) || !overlaps(w)) continue;
    XRenderComposite(dpy, w.alpha ? PictOpOver : PictOpSrc, w.picture, None, target_picture_, 0, 0, 0, 0,
                     w.x - output_.left, w.y - output_.top, static_cast<unsigned>(w.width),
                     static_cast<unsigned>(w.height));
  }
  // A window gone meanwhile is only left out of this frame; its destroy
  // event follows.
  trap.sync();
  return {};
}

}  // namespace kestrune::platform::capture

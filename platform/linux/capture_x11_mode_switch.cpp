/*
 * Reads the live mode of one named monitor, switches it to another mode and puts the old one back.
 * current_mode fills a SavedMonitorMode with the CRTC, its outputs, position, rotation and the
 * screen size; set_mode takes that record with a new mode ID, and restore replays it. Call
 * current_mode before set_mode, because the record is the sole source for the way back. Each call
 * opens its own connection and traps X errors for its duration, so no state lives here between
 * calls.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <vector>

#include "platform/display_modes.hpp"
#include "platform/linux/x11_connection.hpp"

namespace kestrune::platform::capture {

namespace {

// Negative, so it cannot be taken for a RandR status or an X error code, neither of which goes
// below zero.
constexpr int kUnreachable = -1;

// Pixel clock divided by the pixels of a whole frame, blanking included, rounded to the nearest
// hertz. 148500000 over 2200 x 1125 gives 60, and 148350000 gives 59.94, which also becomes 60.
// Zero means the rate cannot be worked out.
std::uint32_t mode_refresh_hz(const XRRModeInfo& mode) {
  const double total = static_cast<double>(mode.hTotal) * static_cast<double>(mode.vTotal);
  if (total <= 0.0 || mode.dotClock == 0) return 0;
  return static_cast<std::uint32_t>(static_cast<double>(mode.dotClock) / total + 0.5);
}

// The answer points into resources, so it must not be used after XRRFreeScreenResources.
const XRRModeInfo* find_mode(const XRRScreenResources* resources, RRMode id) {
  for (int k = 0; k < resources->nmode; ++k) {
    if (resources->modes[k].id == id) return &resources->modes[k];
  }
  return nullptr;
}

// The CRTC config call with the screen grabbed, so no other client sees the
// half-changed layout; answers the RandR status.
int set_crtc(::Display* dpy, XRRScreenResources* resources, const SavedMonitorMode& at, RRMode mode) {
  std::vector<RROutput> outputs(at.outputs.begin(), at.outputs.end());
  return XRRSetCrtcConfig(dpy, resources, static_cast<RRCrtc>(at.crtc), CurrentTime, at.x, at.y, mode,
                          static_cast<Rotation>(at.rotation), outputs.data(), static_cast<int>(outputs.size()));
}

// A trapped X error outranks the RandR status, so zero comes back only when both are clear.
int finish(x11::ErrorTrap& trap, int status) {
  if (auto error = trap.sync()) return error->code;
  return status;
}

}  // namespace

std::optional<CurrentMonitorMode> current_mode(std::string_view monitor, const std::optional<std::string>& display_name) {
  std::string why;
  auto connection = x11::Connection::open(display_name, why);
  if (!connection) return std::nullopt;
  x11::ErrorTrap trap(*connection);
  ::Display* dpy = connection->get();
  const ::Window root = connection->root();
  const int screen = DefaultScreen(dpy);
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, root);
  std::optional<CurrentMonitorMode> out;
  // The !out tests end both loops at the first output whose CRTC runs a mode found in the table.
  for (int i = 0; monitors && resources && i < n && !out; ++i) {
    char* name = XGetAtomName(dpy, monitors[i].name);
    const bool match = name && monitor == name;
    if (name) XFree(name);
    if (!match) continue;
    for (int o = 0; o < monitors[i].noutput && !out; ++o) {
      XRROutputInfo* info = XRRGetOutputInfo(dpy, resources, monitors[i].outputs[o]);
      if (!info) continue;
      XRRCrtcInfo* crtc = info->crtc != 0 ? XRRGetCrtcInfo(dpy, resources, info->crtc) : nullptr;
      const XRRModeInfo* mode = crtc ? find_mode(resources, crtc->mode) : nullptr;
      if (mode) {
        CurrentMonitorMode c;
        c.width = mode->width;
        c.height = mode->height;
        c.bits_per_pixel = static_cast<std::uint32_t>(DefaultDepth(dpy, screen));
        c.refresh_hz = mode_refresh_hz(*mode);
        auto& s = c.saved;
        s.display_name = display_name;
        s.monitor = std::string(monitor);
        s.output = monitors[i].outputs[o];
        s.crtc = info->crtc;
        s.mode = crtc->mode;
        s.x = crtc->x;
        s.y = crtc->y;
        s.rotation = crtc->rotation;
        // All outputs of the CRTC are kept, not just the matched one, since set_crtc must name the
        // full set or a mirrored output would drop off.
        s.outputs.assign(crtc->outputs, crtc->outputs + crtc->noutput);
        s.screen_width = DisplayWidth(dpy, screen);
        s.screen_height = DisplayHeight(dpy, screen);
        s.screen_mm_width = DisplayWidthMM(dpy, screen);
        s.screen_mm_height = DisplayHeightMM(dpy, screen);
        out = std::move(c);
      }
      if (crtc) XRRFreeCrtcInfo(crtc);
      XRRFreeOutputInfo(info);
    }
  }
  if (resources) XRRFreeScreenResources(resources);
  if (monitors) XRRFreeMonitors(monitors);
  // An X error anywhere above discards even a filled answer, as part of it may be stale.
  if (trap.sync()) return std::nullopt;
  return out;
}

int set_mode(const SavedMonitorMode& current, std::uint64_t mode_id) {
  std::string why;
  auto connection = x11::Connection::open(current.display_name, why);
  if (!connection) return kUnreachable;
  x11::ErrorTrap trap(*connection);
  ::Display* dpy = connection->get();
  const ::Window root = connection->root();
  const int screen = DefaultScreen(dpy);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, root);
  if (!resources) return finish(trap, RRSetConfigFailed);
  const XRRModeInfo* mode = find_mode(resources, static_cast<RRMode>(mode_id));
  if (!mode) {
    XRRFreeScreenResources(resources);
    return finish(trap, RRSetConfigFailed);
  }
  // A quarter turn puts the mode's width along the screen's height.
  const bool turned = (current.rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
  // A 1920x1080 mode turned by 90 degrees at x 1920, y 0 needs 1920 + 1080 = 3000 by 1920.
  const int need_w = current.x + static_cast<int>(turned ? mode->height : mode->width);
  const int need_h = current.y + static_cast<int>(turned ? mode->width : mode->height);
  const int have_w = DisplayWidth(dpy, screen);
  const int have_h = DisplayHeight(dpy, screen);
  XGrabServer(dpy);
  // The screen grows before the CRTC changes, because the server refuses a CRTC that reaches
  // outside the screen. It is not shrunk here: 3840x1080 with a need of 3000x1920 becomes
  // 3840x1920, and a height of 300 mm becomes 533.
  if (need_w > have_w || need_h > have_h) {
    const int w = std::max(need_w, have_w);
    const int h = std::max(need_h, have_h);
    // The same pixel density in the larger screen.
    const int mm_w = have_w > 0 ? DisplayWidthMM(dpy, screen) * w / have_w : 0;
    const int mm_h = have_h > 0 ? DisplayHeightMM(dpy, screen) * h / have_h : 0;
    XRRSetScreenSize(dpy, root, w, h, mm_w, mm_h);
  }
  const int status = set_crtc(dpy, resources, current, static_cast<RRMode>(mode_id));
  XUngrabServer(dpy);
  XRRFreeScreenResources(resources);
  return finish(trap, status);
}

int restore(const SavedMonitorMode& saved) {
  std::string why;
  auto connection = x11::Connection::open(saved.display_name, why);
  if (!connection) return kUnreachable;
  x11::ErrorTrap trap(*connection);
  ::Display* dpy = connection->get();
  const ::Window root = connection->root();
  const int screen = DefaultScreen(dpy);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, root);
  if (!resources) return finish(trap, RRSetConfigFailed);
  XGrabServer(dpy);
  const int status = set_crtc(dpy, resources, saved, static_cast<RRMode>(saved.mode));
  // The reverse order of set_mode: the CRTC must be back in its smaller area before the screen can
  // shrink around it. If that failed, the screen keeps its size.
  if (status == RRSetConfigSuccess &&
      (DisplayWidth(dpy, screen) != saved.screen_width || DisplayHeight(dpy, screen) != saved.screen_height) &&
      saved.screen_width > 0 && saved.screen_height > 0) {
    XRRSetScreenSize(dpy, root, saved.screen_width, saved.screen_height, saved.screen_mm_width,
                     saved.screen_mm_height);
  }
  XUngrabServer(dpy);
  XRRFreeScreenResources(resources);
  return finish(trap, status);
}

}  // namespace kestrune::platform::capture

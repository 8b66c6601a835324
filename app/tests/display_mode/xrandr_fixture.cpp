/*
 * Gives tests a real X server to switch modes on: one function adds made-up modes through RandR,
 * the other reads back the size in use. Both open a connection of their own and work on the first
 * output that has a CRTC, so they agree on the monitor as long as the outputs don't change in
 * between. Adding reports problems as text, empty on success, and reading gives no value on
 * failure.
 */
#include "display_mode/xrandr_fixture.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

namespace kestrune::app::testing {

namespace {

// unique_ptr calls this only for a non-null pointer, so a failed XOpenDisplay is not closed, and
// each early return closes an open one.
struct XrfDisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};
using XrfDisplay = std::unique_ptr<::Display, XrfDisplayCloser>;

// The first output that has a CRTC.
RROutput xrf_first_output(::Display* dpy, XRRScreenResources* res, RRCrtc* crtc) {
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (!info) continue;
    // Copied out first, because the info is freed before the value is used.
    const RRCrtc c = info->crtc;
    XRRFreeOutputInfo(info);
    if (c != 0) {
      *crtc = c;
      return res->outputs[i];
    }
  }
  return 0;
}

}  // namespace

std::string xrandr_add_modes(const std::string& display, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes) {
  XrfDisplay dpy(XOpenDisplay(display.c_str()));
  if (!dpy) return "cannot open " + display;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Creating modes and adding them to outputs needs RandR 1.2. The version is asked for only once
  // the extension is known to exist.
  if (!XRRQueryExtension(dpy.get(), &event_base, &error_base) || !XRRQueryVersion(dpy.get(), &major, &minor) ||
      major < 1 || (major == 1 && minor < 2)) {
    return kNoRandrSkip;
  }
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy.get(), DefaultRootWindow(dpy.get()));
  if (!res) return "no screen resources";
  RRCrtc crtc = 0;
  const RROutput output = xrf_first_output(dpy.get(), res, &crtc);
  XRRFreeScreenResources(res);
  if (output == 0) return "no output with a CRTC";
  for (auto [w, h] : sizes) {
    const std::string name = std::to_string(w) + "x" + std::to_string(h) + "_test";
    XRRModeInfo* mode = XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size()));
    mode->width = w;
    mode->height = h;
    // The sync pulse must lie between the visible size and the total. For a width of 1280 that is
    // 1328 to 1360 within 1440.
    mode->hTotal = w + 160;
    mode->vTotal = h + 30;
    mode->hSyncStart = w + 48;
    mode->hSyncEnd = w + 80;
    mode->vSyncStart = h + 3;
    mode->vSyncEnd = h + 9;
    // Gives 60 frames a second: 1280x800 has totals of 1440 and 830, so the clock is 71712000.
    mode->dotClock = static_cast<unsigned long>(mode->hTotal) * mode->vTotal * 60;
    const RRMode id = XRRCreateMode(dpy.get(), DefaultRootWindow(dpy.get()), mode);
    XRRFreeModeInfo(mode);
    XRRAddOutputMode(dpy.get(), output, id);
  }
  // Adding a mode has no reply, so this waits until the server has handled every request.
  XSync(dpy.get(), False);
  return {};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> xrandr_crtc_size(const std::string& display) {
  XrfDisplay dpy(XOpenDisplay(display.c_str()));
  if (!dpy) return std::nullopt;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy.get(), DefaultRootWindow(dpy.get()));
  if (!res) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> out;
  RRCrtc crtc = 0;
  if (xrf_first_output(dpy.get(), res, &crtc) != 0) {
    if (XRRCrtcInfo* info = XRRGetCrtcInfo(dpy.get(), res, crtc)) {
      out = std::pair(info->width, info->height);
      XRRFreeCrtcInfo(info);
    }
  }
  // Freed only here, since XRRGetCrtcInfo above still needs the resources.
  XRRFreeScreenResources(res);
  return out;
}

}  // namespace kestrune::app::testing

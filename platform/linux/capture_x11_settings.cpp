/*
 * Reads the rotation and refresh rate of one monitor, named or default. It first picks the
 * monitor, then walks its outputs until one has a readable CRTC, and takes both values from there.
 * Nothing comes back if no monitor is picked or none of its outputs is lit.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "platform/display_modes.hpp"
#include "platform/linux/x11_connection.hpp"

namespace kestrune::platform::capture {

namespace {

// Tests single bits, because a RandR rotation value can carry reflection bits beside the angle.
// Unrotated gives 0.
std::uint32_t quarter_turns(Rotation rotation) {
  if (rotation & RR_Rotate_90) return 1;
  if (rotation & RR_Rotate_180) return 2;
  if (rotation & RR_Rotate_270) return 3;
  return 0;
}

std::uint32_t mode_hz(const XRRModeInfo& mode) {
  const double total = static_cast<double>(mode.hTotal) * static_cast<double>(mode.vTotal);
  if (total <= 0.0 || mode.dotClock == 0) return 0;
  return static_cast<std::uint32_t>(static_cast<double>(mode.dotClock) / total + 0.5);
}

}  // namespace

std::optional<MonitorSettings> monitor_settings(std::optional<std::string_view> monitor,
                                                const std::optional<std::string>& display_name) {
  std::string why;
  auto connection = x11::Connection::open(display_name, why);
  if (!connection) return std::nullopt;
  x11::ErrorTrap trap(*connection);
  ::Display* dpy = connection->get();
  const ::Window root = connection->root();
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, root);
  std::optional<MonitorSettings> out;
  int chosen = -1;
  for (int i = 0; monitors && i < n && chosen < 0; ++i) {
    if (!monitor) {
      if (monitors[i].primary) chosen = i;
      continue;
    }
    char* name = XGetAtomName(dpy, monitors[i].name);
    if (name && *monitor == name) chosen = i;
    if (name) XFree(name);
  }
  if (!monitor && chosen < 0 && monitors && n > 0) chosen = 0;
  if (chosen >= 0 && resources) {
    for (int o = 0; o < monitors[chosen].noutput && !out; ++o) {
      XRROutputInfo* info = XRRGetOutputInfo(dpy, resources, monitors[chosen].outputs[o]);
      if (!info) continue;
      if (info->crtc != 0) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, resources, info->crtc);
        if (crtc) {
          MonitorSettings s;
          s.quarter_turns = quarter_turns(crtc->rotation);
          for (int k = 0; k < resources->nmode; ++k) {
            // A mode missing from the table leaves refresh_hz at its initial value, and the
            // rotation is still reported.
            if (resources->modes[k].id == crtc->mode) s.refresh_hz = mode_hz(resources->modes[k]);
          }
          out = s;
          XRRFreeCrtcInfo(crtc);
        }
      }
      XRRFreeOutputInfo(info);
    }
  }
  if (resources) XRRFreeScreenResources(resources);
  if (monitors) XRRFreeMonitors(monitors);
  return out;
}

}  // namespace kestrune::platform::capture

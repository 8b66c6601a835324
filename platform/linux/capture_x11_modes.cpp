/*
 * Lists the modes that the outputs of one named monitor offer. An output carries mode IDs only, so
 * each is looked up in the screen's resource table for its size. Entry i of modes belongs to entry
 * i of ids, and those IDs are of the kind set_mode looks up.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "platform/display_modes.hpp"
#include "platform/linux/x11_connection.hpp"

namespace kestrune::platform::capture {

MonitorModes monitor_modes(std::string_view monitor, const std::optional<std::string>& display_name) {
  MonitorModes out;
  std::string why;
  auto connection = x11::Connection::open(display_name, why);
  if (!connection) return out;
  x11::ErrorTrap trap(*connection);
  ::Display* dpy = connection->get();
  const ::Window root = connection->root();
  out.current_bits_per_pixel = static_cast<std::uint32_t>(DefaultDepth(dpy, DefaultScreen(dpy)));
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, root);
  for (int i = 0; monitors && resources && i < n; ++i) {
    char* name = XGetAtomName(dpy, monitors[i].name);
    const bool match = name && monitor == name;
    if (name) XFree(name);
    if (!match) continue;
    for (int o = 0; o < monitors[i].noutput; ++o) {
      XRROutputInfo* info = XRRGetOutputInfo(dpy, resources, monitors[i].outputs[o]);
      if (!info) continue;
      // Order follows the output's own list. A mode shared by two outputs of the monitor appears
      // twice.
      for (int m = 0; m < info->nmode; ++m) {
        for (int k = 0; k < resources->nmode; ++k) {
          if (resources->modes[k].id != info->modes[m]) continue;
          out.modes.push_back({resources->modes[k].width, resources->modes[k].height, *out.current_bits_per_pixel});
          out.ids.push_back(resources->modes[k].id);
          break;
        }
      }
      XRRFreeOutputInfo(info);
    }
    break;
  }
  if (resources) XRRFreeScreenResources(resources);
  if (monitors) XRRFreeMonitors(monitors);
  // Both lists are emptied together to stay in step; the colour depth read earlier remains.
  if (trap.sync()) {
    out.modes.clear();
    out.ids.clear();
  }
  return out;
}

}  // namespace kestrune::platform::capture

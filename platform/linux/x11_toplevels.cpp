/*
 * Reads window properties as raw bytes and builds the list of top-level windows from them. The
 * window manager's stacking list is asked for first through read_property and unpacked by
 * property_longs; if that property cannot be read, the root's children are queried instead. Both
 * sources run bottom to top, so one reversal at the end serves either.
 */
#include "platform/linux/x11_toplevels.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstring>

namespace kestrune::platform::x11 {

std::optional<std::string> read_property(Connection& connection, ::Window w, Atom name, Atom type, int format) {
  if (connection.broken()) return std::nullopt;
  ErrorTrap trap(connection);
  Atom got_type = 0;
  int got_format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 4 MiB of a property is read.
  const int status = XGetWindowProperty(connection.get(), w, name, 0, 1 << 20, False, type, &got_type, &got_format,
                                        &items, &after, &data);
  std::optional<std::string> out;
  if (status == Success && data != nullptr && got_type != None && (type == AnyPropertyType || got_type == type) &&
      got_format == format) {
    // Xlib hands out format 32 items as longs: with a 64-bit long, three items are 24 bytes here,
    // not 12.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out = std::string(reinterpret_cast<const char*>(data), items * unit);
  }
  if (data) XFree(data);
  // The request has its reply, so an error of it has been seen already.
  if (trap.first()) return std::nullopt;
  return out;
}

std::vector<long> property_longs(const std::optional<std::string>& bytes) {
  std::vector<long> out;
  if (!bytes || bytes->size() < sizeof(long)) return out;  // memcpy must not see an empty vector's null
  // Bytes short of a whole long are dropped: 20 bytes with an 8-byte long give two values.
  out.resize(bytes->size() / sizeof(long));
  std::memcpy(out.data(), bytes->data(), out.size() * sizeof(long));
  return out;
}

std::optional<TopLevels> top_levels(Connection& connection) {
  if (connection.broken()) return std::nullopt;
  ::Display* dpy = connection.get();
  const Atom stacking = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False);
  TopLevels out;
  // Bottom to top either way; the list is wanted top first.
  if (auto managed = read_property(connection, connection.root(), stacking, XA_WINDOW, 32)) {
    for (long w : property_longs(managed)) out.windows.push_back(static_cast<::Window>(w));
    out.managed = true;
  } else {
    ErrorTrap trap(connection);
    ::Window root_return = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned n = 0;
    const Status ok = XQueryTree(dpy, connection.root(), &root_return, &parent, &children, &n);
    if (ok && children) out.windows.assign(children, children + n);
    if (children) XFree(children);
    if (!ok || trap.sync()) return std::nullopt;
  }
  // Stacked bottom to top as A, B, C, the windows come out as C, B, A.
  std::reverse(out.windows.begin(), out.windows.end());
  return out;
}

}  // namespace kestrune::platform::x11

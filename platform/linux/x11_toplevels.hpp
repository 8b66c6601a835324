#pragma once
// The desktop's top-level windows as X has them, read one way for every
// caller: the window manager's _NET_CLIENT_LIST_STACKING, else (no window
// manager) the root's children, top of the stacking order first. Each
// caller reads the facts it needs of each window.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.hpp"

namespace kestrune::platform::x11 {

struct TopLevels {
  std::vector<::Window> windows;  // top first
  bool managed = false;           // from the window manager's list
};

// Nothing when the list cannot be read at all.
std::optional<TopLevels> top_levels(Connection& connection);

// A property's items as bytes; nothing when the window has none of that
// type (AnyPropertyType takes any) and format.
std::optional<std::string> read_property(Connection& connection, ::Window window, Atom name, Atom type, int format);
// The items of a format-32 property.
std::vector<long> property_longs(const std::optional<std::string>& bytes);

}  // namespace kestrune::platform::x11

#pragma once
// What the probe and the drop share on X11: the protocol's atoms, the drag
// window, the pointer helpers on a given connection and the look-up of the
// drop target under the pointer.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/dragdrop.hpp"
#include "platform/linux/x11_connection.hpp"

namespace kestrune::platform::dragdrop {
// The stand-in set for tests, none normally.
std::shared_ptr<DragDesktop> drag_stand_in();
}  // namespace kestrune::platform::dragdrop

namespace kestrune::platform::dragdrop::xdnd {

inline constexpr long kVersion = 5;
// The oldest version we talk to as a source.
inline constexpr long kOldestTarget = 3;
inline constexpr int kDragWindowSize = 32;

struct Atoms {
  Atom aware, enter, position, status, leave, drop, finished, selection, type_list;
  Atom action_copy, action_move, action_link, action_ask, action_private;
  Atom uri_list, text_plain, targets, wm_pid, property;
  explicit Atoms(::Display* d);
  std::string action_name(Atom a) const;
};

// An override-redirect window of 32 × 32 centred on `at`, painting nothing,
// mapped and raised; an error text when the server refused it.
Result<::Window, std::string> create_drag_window(x11::Connection& c, const Atoms& atoms, Point at, long event_mask,
                                                 bool aware);

void forget_drag_window(::Window w);

Result<Point, std::string> pointer_at(::Display* d);
void move_pointer(::Display* d, Point at);
// The physical button that the pointer mapping makes button 1.
unsigned primary_physical_button(::Display* d);
bool press_primary(::Display* d, bool down);
bool primary_down(::Display* d);

// Whether `w` (a top-level) belongs to this process: one of our windows, or
// its _NET_WM_PID (on it or on one of its children, for a frame) is ours.
bool window_is_ours(::Display* d, const Atoms& atoms, ::Window w, const std::vector<::Window>& ours);
// The top-level under the pointer (the child of the root), none over the bare root.
std::optional<::Window> toplevel_under_pointer(::Display* d);
// The window with XdndAware under the pointer and its version, none when there is none.
struct Target {
  ::Window window = 0;
  long version = 0;
  ::Window toplevel = 0;
};
std::optional<Target> aware_under_pointer(::Display* d, const Atoms& atoms);

// A ClientMessage of format 32 to `to`.
void send_message(::Display* d, ::Window to, Atom type, long l0, long l1, long l2, long l3, long l4);

}  // namespace kestrune::platform::dragdrop::xdnd

#pragma once
// The desktop of one monitor composed from the top-level windows' own
// pixmaps, for the time some windows must stay out of the capture: every
// reader of the root sees what the screen shows, the black windows included.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/capture_x11.hpp"

namespace kestrune::platform::capture {

class X11Composer {
 public:
  // Redirects the root's subwindows (the screen stays painted as before) and
  // learns the top-level windows; `output` is the monitor's rectangle.
  static Result<std::unique_ptr<X11Composer>, Error> start(std::shared_ptr<X11Display> display, Rect output);
  ~X11Composer();
  X11Composer(const X11Composer&) = delete;
  X11Composer& operator=(const X11Composer&) = delete;

  void set_excluded(std::vector<std::uint64_t> windows);
  // Takes a root or window event; true when it changes the composed image.
  bool handle(const XEvent& ev);
  // Draws the windows, bottom to top, into the off-screen pixmap.
  Result<void, Error> compose();
  Pixmap target() const { return target_; }
  std::size_t tracked_windows() const { return windows_.size(); }

 private:
  struct Tracked {
    ::Window id = 0;
    int x = 0;
    int y = 0;
    int width = 0;  // border included
    int height = 0;
    bool mapped = false;
    bool input_output = true;
    Visual* visual = nullptr;
    bool alpha = false;
    Pixmap pixmap = 0;
    Picture picture = 0;
    Damage damage = 0;
  };

  X11Composer(std::shared_ptr<X11Display> display, Rect output) : display_(std::move(display)), output_(output) {}
  Result<void, Error> begin();
  void learn(::Window id, std::size_t at);
  void name_pixmap(Tracked& w);
  void release_pixmap(Tracked& w);
  void forget(std::size_t index);
  std::ptrdiff_t find(::Window id) const;
  void restack(::Window id, ::Window above);
  bool is_excluded(::Window id) const;
  bool overlaps(const Tracked& w) const;
  void read_background();

  std::shared_ptr<X11Display> display_;
  Rect output_;
  bool redirected_ = false;
  int damage_event_ = 0;
  std::vector<Tracked> windows_;  // bottom to top
  std::vector<std::uint64_t> excluded_;
  Pixmap target_ = 0;
  Picture target_picture_ = 0;
  Pixmap background_ = 0;
  Picture background_picture_ = 0;
  Atom root_pixmap_atom_ = 0;
};

}  // namespace kestrune::platform::capture

#pragma once
// The X11 display behind platform/capture.hpp, shared by its files: one
// connection with the extensions capture needs.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture.hpp"
#include "platform/linux/x11_connection.hpp"

namespace kestrune::platform::capture {

// Every image here is 32-bit BGRA without row padding.
inline constexpr std::uint32_t kBytesPerPixel = 4;

inline constexpr std::string_view kBrokenLinkText = "the connection to the X server is broken";

Error x_failure(std::string call, const std::optional<x11::ProtocolError>& error, std::string_view otherwise,
                std::uint32_t code = kErrorFail);

// A private shared-memory segment of `bytes` behind `image`, attached to the
// server and marked for removal: it goes with the last detach, also when this
// process dies.
Result<void, Error> attach_shm_segment(::Display* dpy, XImage* image, XShmSegmentInfo& shm, std::size_t bytes,
                                       x11::ErrorTrap& trap);

// The server's pointer image as a colour shape of straight-alpha BGRA rows.
PointerShape pointer_shape_of(const XFixesCursorImage& cursor);

struct X11Extensions {
  int randr_event = 0;
  bool damage = false;
  int damage_event = 0;
  bool fixes = false;
  int fixes_event = 0;
  bool shm = false;
};

class X11Display final : public Display, public std::enable_shared_from_this<X11Display> {
 public:
  static Result<std::shared_ptr<X11Display>, Error> open(const std::optional<std::string>& name);

  Result<std::vector<OutputDesc>, Error> outputs() override;
  Result<Rect, Error> output_rect(const OutputDesc& output) override;
  Result<std::unique_ptr<Device>, Error> create_device(const OutputDesc& output) override;
  Result<CursorInfo, Error> cursor_info() override;

  x11::Connection& connection() { return *connection_; }
  ::Display* get() const { return connection_->get(); }
  ::Window root() const { return connection_->root(); }
  const X11Extensions& extensions() const { return extensions_; }

  // Root window events are selected while at least one duplication lives.
  void duplication_started();
  void duplication_ended();

 private:
  explicit X11Display(std::unique_ptr<x11::Connection> connection) : connection_(std::move(connection)) {}

  std::unique_ptr<x11::Connection> connection_;
  X11Extensions extensions_;
  int live_duplications_ = 0;
};

Result<std::unique_ptr<Duplication>, Error> duplicate_x11_output(std::shared_ptr<X11Display> display,
                                                                 const OutputDesc& output);

}  // namespace kestrune::platform::capture

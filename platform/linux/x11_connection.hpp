#pragma once
// What every X11 part shares (capture, input, window capture, the viewer's
// window): a connection that never ends the process, and a trap for the
// protocol errors of the requests a thread makes on it.
//
// Xlib's default handlers exit the process on any protocol error and on a
// broken link. Ours drop errors nobody traps on our own connections, mark a
// connection broken instead of exiting (later calls then fail), and pass
// everything about other connections (a toolkit's) to the handlers that were
// installed before.

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::platform::x11 {

struct ProtocolError {
  int code = 0;
  int request = 0;
  int minor = 0;
  std::string text;  // the server's name for the code, e.g. "BadMatch (invalid parameter attributes)"
};

class Connection {
 public:
  // XOpenDisplay of `name`, or of DISPLAY when absent. On failure `why` says so.
  static std::unique_ptr<Connection> open(const std::optional<std::string>& name, std::string& why);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* get() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  // The link to the server broke; every later request is a no-op.
  bool broken() const { return broken_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }

 private:
  Connection(::Display* display, std::string name);
  static void on_link_broken(::Display* display, void* self);

  ::Display* display_ = nullptr;
  std::string name_;
  std::atomic<bool> broken_{false};
};

// Collects the protocol errors of the requests one connection makes on this
// thread while it lives; traps nest.
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request made so far, then
  // answers the first error seen.
  std::optional<ProtocolError> sync();
  // The first error seen so far (requests with a reply have had theirs).
  const std::optional<ProtocolError>& first() const { return first_; }

 private:
  friend int on_protocol_error(::Display*, ::XErrorEvent*);
  Connection& connection_;
  ErrorTrap* outer_ = nullptr;
  // The first request made while the trap stands: an error of an earlier one
  // read meanwhile belongs to the trap around it, or to none.
  unsigned long first_serial_ = 0;
  std::optional<ProtocolError> first_;
};

std::string error_text(::Display* display, int code);

}  // namespace kestrune::platform::x11

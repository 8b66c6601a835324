#include "platform/linux/x11_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace kestrune::platform::x11 {
namespace {

// Our connections; a guard for the handlers only, never held across a request.
std::mutex g_mu;
std::vector<::Display*> g_ours;
XErrorHandler g_chained_error = nullptr;
XIOErrorHandler g_chained_io = nullptr;

thread_local ErrorTrap* t_top = nullptr;

bool is_ours(::Display* display) {
  std::scoped_lock lock(g_mu);
  return std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end();
}

int on_io_error(::Display* display) {
  XIOErrorHandler chained = nullptr;
  {
    std::scoped_lock lock(g_mu);
    if (std::find(g_ours.begin(), g_ours.end(), display) == g_ours.end()) chained = g_chained_io;
  }
  if (chained) return chained(display);
  // Returning lets Xlib call the connection's exit handler, which for ours
  // marks it broken instead of exiting.
  return 0;
}

}  // namespace

int on_protocol_error(::Display* display, ::XErrorEvent* event) {
  for (ErrorTrap* trap = t_top; trap != nullptr; trap = trap->outer_) {
    if (trap->connection_.get() != display || event->serial < trap->first_serial_) continue;
    if (!trap->first_) {
      trap->first_ = ProtocolError{event->error_code, event->request_code, event->minor_code,
                                   error_text(display, event->error_code)};
    }
    return 0;
  }
  if (is_ours(display)) return 0;
  XErrorHandler chained = nullptr;
  {
    std::scoped_lock lock(g_mu);
    chained = g_chained_error;
  }
  return chained ? chained(display, event) : 0;
}

namespace {

// Puts our handlers in front, remembering whoever was there; every new
// connection does it again, so a toolkit that installed its own since is put
// behind ours.
void install_handlers() {
  XErrorHandler previous = XSetErrorHandler(on_protocol_error);
  XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
  std::scoped_lock lock(g_mu);
  if (previous != on_protocol_error) g_chained_error = previous;
  if (previous_io != on_io_error) g_chained_io = previous_io;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::optional<std::string>& name, std::string& why) {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  install_handlers();
  const char* requested = name ? name->c_str() : nullptr;
  std::string shown = XDisplayName(requested);
  ::Display* display = XOpenDisplay(requested);
  if (display == nullptr) {
    why = shown.empty() ? "cannot open display (DISPLAY is not set)" : "cannot open display \"" + shown + "\"";
    return nullptr;
  }
  std::unique_ptr<Connection> c(new Connection(display, shown));
  XSetIOErrorExitHandler(display, &Connection::on_link_broken, c.get());
  return c;
}

Connection::Connection(::Display* display, std::string name) : display_(display), name_(std::move(name)) {
  std::scoped_lock lock(g_mu);
  g_ours.push_back(display_);
}

namespace {

// The server closed its end (it exited or dropped us): nothing is read yet,
// but a peek finds the end of the stream.
bool server_gone(::Display* display) {
  pollfd p{ConnectionNumber(display), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char b = 0;
  return ::recv(p.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

Connection::~Connection() {
  // Closing a display whose server is gone can wait forever inside Xlib
  // (its requests meet a dead link); then only the socket is closed and the
  // small Display record is left behind.
  if (broken() || server_gone(display_)) {
    ::close(ConnectionNumber(display_));
    // Kept where the process can still reach it: it is abandoned on purpose,
    // not lost, and the leak checker of the tests must not count it as lost.
    static auto* abandoned = new std::vector<::Display*>();
    std::scoped_lock lock(g_mu);
    abandoned->push_back(display_);
  } else {
    XCloseDisplay(display_);
  }
  std::scoped_lock lock(g_mu);
  std::erase(g_ours, display_);
}

void Connection::on_link_broken(::Display*, void* self) {
  static_cast<Connection*>(self)->broken_.store(true, std::memory_order_release);
}

ErrorTrap::ErrorTrap(Connection& connection)
    : connection_(connection), outer_(t_top), first_serial_(NextRequest(connection.get())) {
  t_top = this;
}

ErrorTrap::~ErrorTrap() { t_top = outer_; }

std::optional<ProtocolError> ErrorTrap::sync() {
  XSync(connection_.get(), False);
  return first_;
}

std::string error_text(::Display* display, int code) {
  char buf[256] = {};
  XGetErrorText(display, code, buf, sizeof buf);
  return buf;
}

}  // namespace kestrune::platform::x11

// Child windows and their new parents on an X connection of this file's own,
// following DISPLAY (opened at the first question, again when DISPLAY names
// another server or the link broke). One lock around every question.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/x11_connection.hpp"
#include "platform/window_reparent.hpp"

namespace kestrune::platform::window_reparent {
namespace {

std::optional<std::uint32_t> pid_of(x11::Connection& c, ::Window w) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom pid = XInternAtom(c.get(), "_NET_WM_PID", False);
  if (XGetWindowProperty(c.get(), w, pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::uint32_t> out;
  if (data && type == XA_CARDINAL && format == 32 && n == 1)
    out = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return out;
}

class X11Reparent final : public Reparent {
 public:
  Result<std::vector<ChildWindow>, std::string> children_of(std::uint64_t parent) override {
    std::scoped_lock hold(mu_);
    std::string why;
    x11::Connection* c = connection(why);
    if (!c) return err(std::move(why));
    x11::ErrorTrap trap(*c);
    ::Window root = None, up = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(c->get(), static_cast<::Window>(parent), &root, &up, &children, &n)) {
      auto e = trap.sync();
      return err(e ? e->text : std::string("the window's children cannot be read"));
    }
    std::vector<ChildWindow> out;
    out.reserve(n);
    for (unsigned i = 0; i < n; ++i) out.push_back(ChildWindow{children[i], pid_of(*c, children[i])});
    if (children) XFree(children);
    // A child gone between the listing and its property read gave an error that says nothing.
    (void)trap.sync();
    return out;
  }

  Result<void, std::string> reparent(std::uint64_t child, std::uint64_t target) override {
    std::scoped_lock hold(mu_);
    std::string why;
    x11::Connection* c = connection(why);
    if (!c) return err(std::move(why));
    x11::ErrorTrap trap(*c);
    XReparentWindow(c->get(), static_cast<::Window>(child), static_cast<::Window>(target), 0, 0);
    if (auto e = trap.sync()) return err(e->text);
    if (c->broken()) return err(std::string("the X server went away"));
    return {};
  }

 private:
  x11::Connection* connection(std::string& why) {
    const std::string name = XDisplayName(nullptr);
    if (conn_ && (conn_->broken() || conn_->name() != name)) conn_.reset();
    if (!conn_) conn_ = x11::Connection::open(std::nullopt, why);
    return conn_.get();
  }

  std::mutex mu_;
  std::unique_ptr<x11::Connection> conn_;
};

std::atomic<Reparent*> override_{nullptr};

}  // namespace

Reparent& os_reparent() {
  if (Reparent* r = override_.load(std::memory_order_acquire)) return *r;
  static X11Reparent real;
  return real;
}

void set_os_reparent(Reparent* reparent) { override_.store(reparent, std::memory_order_release); }

}  // namespace kestrune::platform::window_reparent

// The viewer's child window on its own X connection. Creation is checked at
// once; afterwards errors of calls on windows that went away are dropped by
// the connection (nobody traps them), so the caller's loop carries on.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <unistd.h>

#include <string>

#include "platform/linux/x11_connection.hpp"
#include "platform/window.hpp"

namespace kestrune::platform {
namespace {

const char* const kLinkBroken = "the connection to the X server was lost";
const char* const kNoWindow = "the window handle does not name a window";
const char* const kResourceName = "kestrune-render";

constexpr long kChildEvents = ButtonPressMask | ExposureMask;

// A trapped protocol error wins, with the server's code and text; without one the caller gets
// kWindowFailCode and the fallback words. A BadWindow, for example, arrives as code 3 with Xlib's
// description of it.
WindowError window_error(const std::optional<x11::ProtocolError>& e, const char* otherwise) {
  if (e) return {static_cast<std::uint32_t>(e->code), e->text};
  return {kWindowFailCode, otherwise};
}

WindowError link_broken() { return {kWindowFailCode, kLinkBroken}; }

// Owns the window and the cursors made for it, and shares the connection, so the display stays
// open until the destructor has sent its last requests.
class X11ChildWindow final : public ChildWindow {
 public:
  X11ChildWindow(std::shared_ptr<x11::Connection> connection, ::Window window)
      : connection_(std::move(connection)), window_(window) {}
  ~X11ChildWindow() override {
    ::Display* d = connection_->get();
    // On a lost link there is nobody to send the requests to, so the ids are simply forgotten.
    if (connection_->broken()) return;
    if (blank_ != 0) XFreeCursor(d, blank_);
    if (arrow_ != 0) XFreeCursor(d, arrow_);
    XDestroyWindow(d, window_);
    XFlush(d);
  }

  NativeWindow handle() const override { return window_; }

  Result<void, WindowError> pump(const std::function<void(WindowMessage)>& procedure) override {
    ::Display* d = connection_->get();
    if (connection_->broken()) return err(link_broken());
    // XPending flushes and reads what the server has sent; on a lost link
    // the connection is marked broken and nothing is pending.
    while (XPending(d) > 0) {
      XEvent e{};
      XNextEvent(d, &e);
      if (e.xany.window != window_) continue;
      if (e.type == ButtonPress && e.xbutton.button == Button1) {
        // The count tells how many Expose events of the same run still follow, so only the last is
        // passed on: counts 2, 1, 0 give one Exposed, not three.
        procedure(WindowMessage::LeftButtonDown);
      } else if (e.type == Expose && e.xexpose.count == 0) {
        procedure(WindowMessage::Exposed);
      }
    }
    // The loop ends the same way for an empty queue and for a link lost while reading, so only
    // this second look tells them apart.
    if (connection_->broken()) return err(link_broken());
    return {};
  }

  Result<NativeWindow, WindowError> parent() override {
    if (connection_->broken()) return err(link_broken());
    ::Display* d = connection_->get();
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    // The trap must stand before the request, because it takes only errors from the next serial
    // on. XQueryTree waits for its reply, so first() is enough here and no sync is needed.
    x11::ErrorTrap trap(*connection_);
    const Status got = XQueryTree(d, window_, &root, &parent, &children, &count);
    if (children != nullptr) XFree(children);
    // Asked before the result is judged: a lost link also makes the query fail, and would
    // otherwise be reported as a bad window handle.
    if (connection_->broken()) return err(link_broken());
    if (got == 0 || trap.first()) return err(window_error(trap.first(), kNoWindow));
    return NativeWindow{parent};
  }

  void place(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) override {
    if (connection_->broken()) return;
    ::Display* d = connection_->get();
    XWindowChanges c{};
    c.x = x;
    c.y = y;
    c.width = static_cast<int>(width);
    c.height = static_cast<int>(height);
    // Above without a sibling puts the window on top of all its siblings, so every placement
    // raises it again.
    c.stack_mode = Above;
    XConfigureWindow(d, window_, CWX | CWY | CWWidth | CWHeight | CWStackMode, &c);
    XFlush(d);
  }

  void set_pointer_hidden(bool hidden) override {
    if (connection_->broken()) return;
    // The first call must go through even when it asks for false, the initial value of hidden_:
    // until a cursor is defined, the window shows its parent's.
    if (shown_ && hidden == hidden_) return;
    ::Display* d = connection_->get();
    const ::Cursor cursor = hidden ? blank() : arrow();
    if (cursor == 0) return;
    XDefineCursor(d, window_, cursor);
    XFlush(d);
    // Recorded only after the cursor was defined, so a call that got no cursor is tried again next
    // time instead of being taken for done.
    hidden_ = hidden;
    shown_ = true;
  }

 private:
  // A 1 × 1 cursor whose mask shows nothing.
  ::Cursor blank() {
    if (blank_ != 0) return blank_;
    ::Display* d = connection_->get();
    const char bits[1] = {0};
    // The same all-zero bitmap serves as source and mask; a zero mask bit leaves its pixel
    // undrawn, so the colours do not matter.
    const Pixmap p = XCreateBitmapFromData(d, window_, bits, 1, 1);
    if (p == 0) return 0;
    XColor black{};
    blank_ = XCreatePixmapCursor(d, p, p, &black, &black, 0, 0);
    // The cursor does not need the pixmap once created, so it can be freed at once.
    XFreePixmap(d, p);
    return blank_;
  }
  ::Cursor arrow() {
    if (arrow_ == 0) arrow_ = XCreateFontCursor(connection_->get(), XC_left_ptr);
    return arrow_;
  }

  std::shared_ptr<x11::Connection> connection_;
  ::Window window_;
  ::Cursor blank_ = 0;
  ::Cursor arrow_ = 0;
  bool hidden_ = false;
  bool shown_ = false;  // a cursor has been defined on the window
};

class X11WindowSystem final : public WindowSystem {
 public:
  explicit X11WindowSystem(std::shared_ptr<x11::Connection> connection) : connection_(std::move(connection)) {}

  Result<ClientSize, WindowError> client_size(NativeWindow window) override {
    if (connection_->broken()) return err(link_broken());
    XWindowAttributes attrs{};
    x11::ErrorTrap trap(*connection_);
    const Status got = XGetWindowAttributes(connection_->get(), static_cast<::Window>(window), &attrs);
    if (connection_->broken()) return err(link_broken());
    if (got == 0 || trap.first()) return err(window_error(trap.first(), kNoWindow));
    return ClientSize{attrs.width, attrs.height};
  }

  Result<std::unique_ptr<ChildWindow>, WindowError> create_child(NativeWindow parent, std::string_view class_name,
                                                                 std::uint32_t width, std::uint32_t height) override {
    if (connection_->broken()) return err(link_broken());
    ::Display* d = connection_->get();
    x11::ErrorTrap trap(*connection_);
    XSetWindowAttributes a{};
    // Selected at creation rather than after mapping, so the Expose of the first mapping is not
    // missed.
    a.event_mask = kChildEvents;
    a.background_pixmap = None;  // nothing painted by the server: the renderer draws every pixel
    const ::Window w = XCreateWindow(d, static_cast<::Window>(parent), 0, 0, width, height, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWEventMask | CWBackPixmap, &a);
    // A string_view need not end in a null, which XClassHint's C strings require, hence the copy.
    // Xlib only reads both strings, so the const_casts write nothing.
    const std::string res_class(class_name);
    XClassHint hint{const_cast<char*>(kResourceName), const_cast<char*>(res_class.c_str())};
    XSetClassHint(d, w, &hint);
    // The focus and click rules ask a window's owner by this property: the
    // video window inside another program's window is known as ours.
    const long pid = static_cast<long>(::getpid());
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the pid must
    // be passed as a long and not as a 32-bit integer.
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d, w);
    XRaiseWindow(d, w);
    // None of the window requests above has a reply, so their errors show only after this round
    // trip. The trap keeps the first: with a bad parent that is the failure of XCreateWindow, not
    // the later ones on an id that was never created.
    const auto failed = trap.sync();
    if (connection_->broken()) return err(link_broken());
    if (failed) {
      // The id may name nothing; destroying it is harmless then.
      XDestroyWindow(d, w);
      XSync(d, False);
      return err(window_error(failed, kNoWindow));
    }
    // From here the child object destroys the window. It holds its own share of the connection and
    // may outlive the window system.
    return std::unique_ptr<ChildWindow>(std::make_unique<X11ChildWindow>(connection_, w));
  }

 private:
  std::shared_ptr<x11::Connection> connection_;
};

}  // namespace

Result<std::unique_ptr<WindowSystem>, WindowError> open_window_system() {
  std::string why;
  std::shared_ptr<x11::Connection> c = x11::Connection::open(std::nullopt, why);
  if (!c) return err(WindowError{kWindowFailCode, why});
  return std::unique_ptr<WindowSystem>(std::make_unique<X11WindowSystem>(std::move(c)));
}

}  // namespace kestrune::platform

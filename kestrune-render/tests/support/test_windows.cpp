/*
 * Creates, changes and inspects windows over one Xlib connection that State owns from connect() to
 * the destructor. Xlib only queues most requests, so the methods that change something end with
 * XSync; other clients of the server then find the change made. Queries wait for the server's
 * answer anyway.
 */
#include "support/test_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

namespace kestrune::testing {

// Defined here, so including the header does not bring in Xlib and its macros.
struct TestWindows::State {
  ::Display* display = nullptr;
};

TestWindows::TestWindows(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Closing the connection also makes the server destroy the windows created through it.
TestWindows::~TestWindows() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

std::unique_ptr<TestWindows> TestWindows::connect(const std::string& display) {
  auto s = std::make_unique<State>();
  s->display = XOpenDisplay(display.c_str());
  if (s->display == nullptr) return nullptr;
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<TestWindows>(new TestWindows(std::move(s)));
}

std::uint64_t TestWindows::create_parent(int width, int height) {
  ::Display* d = state_->display;
  XSetWindowAttributes a{};
  // The server itself paints the parent black wherever no child covers it.
  a.background_pixel = BlackPixel(d, DefaultScreen(d));
  const ::Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel, &a);
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

std::uint64_t TestWindows::create_child(std::uint64_t parent, int x, int y, int width, int height) {
  ::Display* d = state_->display;
  // No background is given, so the server does not paint the child when it is mapped or exposed.
  const ::Window w = XCreateWindow(d, static_cast<::Window>(parent), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent, 0,
                                   nullptr);
  // XClassHint has non-const members, but XSetClassHint only reads the strings.
  XClassHint hint{const_cast<char*>("kestrune-render"), const_cast<char*>("KestruneRenderChild")};
  XSetClassHint(d, w, &hint);
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

void TestWindows::move_resize(std::uint64_t window, int x, int y, int width, int height) {
  XMoveResizeWindow(state_->display, static_cast<::Window>(window), x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height));
  XSync(state_->display, False);
}

void TestWindows::destroy(std::uint64_t window) {
  XDestroyWindow(state_->display, static_cast<::Window>(window));
  XSync(state_->display, False);
}

std::optional<TestWindows::Geometry> TestWindows::geometry(std::uint64_t window) {
  XWindowAttributes a{};
  // Xlib's default handler ends the process on an error such as BadWindow, which a window that is
  // gone causes. The handler is process-wide, so the old one is put back afterwards.
  XErrorHandler old = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  const Status got = XGetWindowAttributes(state_->display, static_cast<::Window>(window), &a);
  // Lets outstanding errors arrive while the quiet handler is still in place.
  XSync(state_->display, False);
  XSetErrorHandler(old);
  if (got == 0) return std::nullopt;
  return Geometry{a.x, a.y, a.width, a.height};
}

std::vector<std::uint64_t> TestWindows::children(std::uint64_t window) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* kids = nullptr;
  unsigned n = 0;
  std::vector<std::uint64_t> out;
  // The server lists children from the bottom of the stacking order to the top. A failed query
  // gives an empty list.
  if (XQueryTree(state_->display, static_cast<::Window>(window), &root, &parent, &kids, &n) != 0) {
    for (unsigned i = 0; i < n; ++i) out.push_back(kids[i]);
  }
  // Xlib allocated the list, and the ids have been copied out.
  if (kids != nullptr) XFree(kids);
  return out;
}

std::string TestWindows::window_class(std::uint64_t window) {
  XClassHint hint{};
  if (XGetClassHint(state_->display, static_cast<::Window>(window), &hint) == 0) return {};
  std::string out = hint.res_class != nullptr ? hint.res_class : "";
  // Both strings are separate Xlib allocations, freed only after the class has been copied.
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out;
}

void TestWindows::move_pointer(int x, int y) {
  // Screen -1 stands for the one the pointer is on.
  XTestFakeMotionEvent(state_->display, -1, x, y, CurrentTime);
  XSync(state_->display, False);
}

void TestWindows::click(int x, int y) {
  // A button event carries no position and goes to wherever the pointer is, so the move comes
  // first.
  move_pointer(x, y);
  XTestFakeButtonEvent(state_->display, 1, True, CurrentTime);
  XTestFakeButtonEvent(state_->display, 1, False, CurrentTime);
  XSync(state_->display, False);
}

bool TestWindows::pointer_invisible() {
  XFixesCursorImage* image = XFixesGetCursorImage(state_->display);
  // No image means unknown, which is answered as not invisible.
  if (image == nullptr) return false;
  bool invisible = true;
  for (std::size_t i = 0; i < static_cast<std::size_t>(image->width) * image->height; ++i) {
    // The top byte of each ARGB pixel is its alpha; a single pixel such as 0x01000000 already
    // makes the pointer visible.
    if ((image->pixels[i] >> 24) & 0xFF) invisible = false;
  }
  XFree(image);
  return invisible;
}

}  // namespace kestrune::testing

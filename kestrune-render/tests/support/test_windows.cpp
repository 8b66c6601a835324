#include "support/test_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestrune::testing {

struct TestWindows::State {
  ::Display* display = nullptr;
};

TestWindows::TestWindows(std::unique_ptr<State> state) : state_(std::move(state)) {}

TestWindows::~TestWindows() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

std::unique_ptr<TestWindows> TestWindows::connect(const std::string& display) {
  auto s = std::make_unique<State>();
  s->display = XOpenDisplay(display.c_str());
  if (s->display == nullptr) return nullptr;
  return std::unique_ptr<TestWindows>(new TestWindows(std::move(s)));
}

std::uint64_t TestWindows::create_parent(int width, int height) {
  ::Display* d = state_->display;
  XSetWindowAttributes a{};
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
  const ::Window w = XCreateWindow(d, static_cast<::Window>(parent), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent, 0,
                                   nullptr);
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

}  // namespace kestrune::testing

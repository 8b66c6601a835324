// Stands in for the viewer program's video window: a child window of the
// window given by --wid, marked with this process's id as the viewer program
// marks its own. It never sizes itself, so any size it has later was given
// by the owner of its parent. Says "video <window id>" once the window is
// there and waits to be ended (at most 120 s).
//
//   kestrune-video-child --wid <window id>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/window.hpp"

int main(int argc, char** argv) {
  std::optional<kestrune::platform::NativeWindow> wid;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--wid") continue;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(argv[i + 1], &end, 0);
    if (end && *end == '\0' && v != 0) wid = v;
  }
  if (!wid) {
    std::fprintf(stderr, "usage: kestrune-video-child --wid <window id>\n");
    return 2;
  }
  auto system = kestrune::platform::open_window_system();
  if (!system) {
    std::fprintf(stderr, "%s\n", system.error().to_string().c_str());
    return 1;
  }
  auto window = (*system)->create_child(*wid, "KestruneRenderChild", 320, 240);
  if (!window) {
    std::fprintf(stderr, "%s\n", window.error().to_string().c_str());
    return 1;
  }
  std::printf("video %llu\n", static_cast<unsigned long long>((*window)->handle()));
  std::fflush(stdout);
  for (int i = 0; i < 1200; ++i) {
    if (!(*window)->pump([](kestrune::platform::WindowMessage) {})) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

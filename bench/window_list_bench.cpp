// The agent's window list over 256 titled windows on a private Xvfb under
// openbox, beside a raw pass of our own over the same windows that reads
// only the stacking list and four properties a window (no process look-ups,
// no geometry, no displays). Both open their own connection per pass. The
// agent lists the windows before every focus and activation, so the list's
// p95 is printed too, against a limit of 100 ms.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/account/windows.hpp"
#include "bench/support/reporters.hpp"
#include "common/testing/child.hpp"
#include "common/testing/short_dir.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/capture.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace bench_window_list {

namespace windows = kestrune::app::account::windows;

// These names are both the registered names and the keys of the ratio at the end of main, so the
// two uses have to stay the same.
constexpr const char* kOurs = "Ours/list_windows";
constexpr const char* kRaw = "Raw/stacking_list_and_properties";
constexpr int kWindows = 256;
constexpr double kP95LimitMs = 100;

// Benchmark functions get only their State, so main leaves the display name here and the desktop
// below. Both must be filled in before the first pass.
std::string& display() {
  static std::string d;
  return d;
}
// Holds plain pointers to objects that main owns, so it may be used only while main's windows_x11
// and displays are alive.
windows::Desktop& desktop() {
  static windows::Desktop d;
  return d;
}

// Reads the stacking list from the root window, then four properties of each window in it, each
// with its own round trip: 1024 requests for 256 windows. Returns how many windows have a
// non-empty _NET_WM_NAME, which gives the caller a result to keep.
std::size_t raw_pass() {
  ::Display* dpy = XOpenDisplay(display().c_str());
  if (!dpy) std::abort();
  const ::Window root = DefaultRootWindow(dpy);
  // False makes the server create a missing atom, so the name resolves even if nobody has used it
  // yet.
  const Atom stacking = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False);
  // _NET_WM_NAME has to stay first: the count of titled windows below tests for index 0.
  const Atom props[4] = {XInternAtom(dpy, "_NET_WM_NAME", False), XA_WM_NAME, XInternAtom(dpy, "_NET_WM_PID", False),
                         XInternAtom(dpy, "WM_STATE", False)};
  Atom type = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::size_t titled = 0;
  // The length is in 32-bit units, so 1 << 20 allows 4 MiB. The call also succeeds when the
  // property is missing, leaving data null, hence the second test.
  if (XGetWindowProperty(dpy, root, stacking, 0, 1 << 20, False, XA_WINDOW, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    // Xlib hands over 32-bit items as longs, which is the size of ::Window. The list is copied
    // because n and the other outputs are used again for each property below.
    std::vector<::Window> list(reinterpret_cast<::Window*>(data), reinterpret_cast<::Window*>(data) + n);
    XFree(data);
    // The stacking list runs from bottom to top, so walking it backwards starts with the topmost
    // window.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      for (int p = 0; p < 4; ++p) {
        unsigned char* v = nullptr;
        if (XGetWindowProperty(dpy, *it, props[p], 0, 1 << 20, False, AnyPropertyType, &type, &format, &n, &after,
                               &v) == Success &&
            v) {
          if (p == 0 && n > 0) ++titled;
          // Xlib allocates the value even for an empty property, so it is freed whatever n says.
          XFree(v);
        }
      }
    }
  }
  XCloseDisplay(dpy);
  return titled;
}

void ours(benchmark::State& state) {
  for (auto _ : state) {
    auto list = windows::list_windows(desktop());
    // A list of any other length would time different work, so it stops the benchmark.
    // SkipWithError does not leave the loop by itself; the break does.
    if (!list || list->size() != static_cast<std::size_t>(kWindows)) {
      state.SkipWithError("the list is not the 256 windows");
      break;
    }
    benchmark::DoNotOptimize(list->size());
  }
}

void raw(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(raw_pass());
}

}  // namespace bench_window_list

int main(int argc, char** argv) {
  using namespace bench_window_list;
  using kestrune::testing::Child;
  auto xvfb = kestrune::testing::Xvfb::start({.width = 1920, .height = 1080});
  if (!xvfb) {
    std::printf("ratio: window list: not measured (%s)\n", xvfb.error().c_str());
    // A machine without Xvfb or openbox reports "not measured" and exits with 0; a wrong list
    // further down exits with 1.
    return 0;
  }
  display() = (*xvfb)->display_name();
  // Declared before wm, so it is destroyed after it: openbox has its home and log folder for as
  // long as it is held.
  kestrune::testing::ShortTempDir home;
  Child wm = Child::spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display(), "HOME=" + home.path().string()},
                          home.path().string() + "/openbox.log");
  auto client = kestrune::testing::XClient::connect(display());
  // A window manager owns the selection WM_S0 for screen 0, so an owner means openbox has claimed
  // the screen. 500 waits of 20 ms give it about 10 s.
  for (int i = 0; i < 500 && client && client->selection_owner("WM_S0") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!client || client->selection_owner("WM_S0") == 0) {
    std::printf("ratio: window list: not measured (openbox did not start)\n");
    return 0;
  }
  auto windows_x11 = kestrune::platform::desktop_windows::x11_desktop_windows(display());
  // The screen is taken before the window manager has started; ready once a probe is managed.
  for (int attempt = 0; attempt < 15; ++attempt) {
    // Each attempt uses a fresh window, created unmapped and then mapped through xdotool. An
    // attempt waits about 2 s for it to be listed, and there are 15 at most.
    const unsigned long probe = client->create_window(0, 0, 10, 10, {.title = "probe", .mapped = false});
    if (probe == 0) break;
    const std::string map = "DISPLAY=" + display() + " xdotool windowmap " + std::to_string(probe);
    // If xdotool is missing or fails, setup goes on without the probe's proof; the count checks
    // below still catch a list that is not complete.
    if (std::system(map.c_str()) != 0) break;
    bool listed = false;
    for (int i = 0; i < 100 && !listed; ++i) {
      auto l = windows_x11->list(16);
      listed = l && std::any_of(l->begin(), l->end(), [&](const auto& w) { return w.handle == probe; });
      if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The probe must go whether it was listed or not, or it would be a 257th window and fail the
    // exact count.
    client->destroy_window(probe);
    if (listed) break;
  }
  for (int i = 0; i < kWindows; ++i) {
    // The positions keep every window on the 1920 × 1080 screen: x ends at 1180 and y at 780, so
    // the furthest edges are 1300 and 860. The pattern repeats after 120 windows. The pid is this
    // process's own, so it names a live process.
    client->create_window(i % 60 * 20, i % 40 * 20, 120, 80,
                          {.title = "Window " + std::to_string(i), .pid = static_cast<long>(::getpid())});
  }
  auto displays = kestrune::platform::capture::x11_display_system(display());
  desktop() = windows::Desktop{windows_x11.get(), displays.get(), {}};

  // The list's own times, one call each.
  std::vector<double> ms;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto list = windows::list_windows(desktop());
    // The time is taken before the result is checked, so the check is not part of it.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!list || list->size() != static_cast<std::size_t>(kWindows)) {
      std::printf("ratio: window list: not measured (the list is not the %d windows)\n", kWindows);
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  // With 100 sorted times these are indexes 50 and 95, so five calls may take longer than or as
  // long as the printed p95.
  const double p50 = ms[ms.size() / 2];
  const double p95 = ms[ms.size() * 95 / 100];
  std::printf("window list of %d windows: p50 %.2f ms p95 %.2f ms\n", kWindows, p50, p95);
  // The limit changes only the printed word, not the exit code.
  std::printf("window list p95: %.2f ms (limit %.0f ms) %s\n", p95, kP95LimitMs, p95 < kP95LimitMs ? "met" : "NOT met");

  // Registered here and not at start-up, since the functions need the display, the windows and the
  // desktop set up above.
  benchmark::RegisterBenchmark(kOurs, ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(kRaw, raw)->Unit(benchmark::kMillisecond);
  // 0.5 lets our pass take twice the raw pass's time, as it also does the look-ups the raw one
  // leaves out. It runs while the window manager and the objects behind desktop() are still in
  // scope.
  return kestrune::bench::run_with_ratios(argc, argv, {{"window list", kRaw, kOurs, 0.5}});
}

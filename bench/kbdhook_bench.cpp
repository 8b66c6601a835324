// The input sink on a capture thread at a 1 kHz mouse rate.
//
// Ours: InputSink::deliver of a pointer move into a session queue of 256,
// enabled as engagement leaves it. Raw: a bare try_send of the same event on
// a channel of the same type in the same run: the yardstick. A host thread
// drains both queues. The two alternate each millisecond so a busy machine
// slows them alike. Then with the queue full (a host that stopped reading):
// moves and wheel steps are dropped and a key ends engagement with a flush
// (handed to a thread that starts it); no call may wait. Targets: p50 at most 2x the bare send, p99 at most
// 50 us, nothing above 100 us with the queue full.
//
// Then on a private Xvfb: an XTest key press to the `Key` on the session's
// queue while engaged (the X11 hook thread, XTest counted as physical),
// beside the same XTest press reaching a bare XInput 2 client with a
// focused window, alternating in the same run. Target: median at most 1.5x
// the bare round trip plus 1 ms. Figures from a shared machine are
// indicative only; run it a few times.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/kbdhook/engage.hpp"
#include "app/kbdhook/imp.hpp"
#include "app/play/play_session.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/input_hooks.hpp"
#include "platform/sim/kbd_driver.hpp"
// Xlib's macros come after everything else.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace {

using namespace kestrune;
namespace wire = core::service::wire;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 5000;  // 5 s at 1 kHz
constexpr int kFullCalls = 20000;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

template <class F>
double time_us(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

constexpr int kKeyRounds = 300;
constexpr unsigned kBenchKeycodeA = 38;

// The bare client: a focused window selecting XInput 2 key presses.
struct BareXi2Client {
  Display* d = nullptr;
  Window w = 0;
  int opcode = 0;
  bool open(const char* name) {
    d = XOpenDisplay(name);
    if (!d) return false;
    int ev = 0, er = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &er)) return false;
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, 0, 0);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, w, &mask, 1);
    XMapWindow(d, w);
    XSync(d, False);
    return true;
  }
  void focus() {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
  }
  // Until the next key press, bounded.
  bool wait_press() {
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == GenericEvent && e.xcookie.extension == opcode && e.xcookie.evtype == XI_KeyPress) return true;
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return false;
  }
};

void x11_key_latency() {
  auto server = kestrune::testing::Xvfb::start({.width = 1280, .height = 720});
  if (!server) {
    std::printf("X11 capture latency: skipped (%s)\n", server.error().c_str());
    return;
  }
  ::setenv("DISPLAY", (*server)->display_name().c_str(), 1);
  Display* injector = XOpenDisplay((*server)->display_name().c_str());
  BareXi2Client bare;
  if (!injector || !bare.open((*server)->display_name().c_str())) {
    std::printf("X11 capture latency: skipped (XInput 2.2 not offered by the X server)\n");
    return;
  }
  auto x11_hooks = platform::hooks::make_x11_hooks({.xtest_counts_as_physical = true});
  platform::hooks::set_os_hooks(x11_hooks.get());
  platform::sim::SimFilterDriver::instance().reset(platform::sim::SimFilterDriver::Mode::Absent);
  platform::kbd_driver::set_loader(&platform::sim::SimFilterDriver::instance());
  app::testing::SimApp sim_app{{"kbd-released"}};
  (void)sim_app.sim.open_window(platform::webview::WindowConfig{.label = "main"});
  app::kbdhook::set_app_toplevels({bare.w});
  auto [tx, rx] = core::runtime::make_channel<wire::InputEvent>(app::play::kInputQueueCapacity);
  auto sink = app::play::create_input_sink(std::move(tx));
  app::kbdhook::start_capture(sim_app.handle(), sink, false, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto tap = [&](bool down) {
    XTestFakeKeyEvent(injector, kBenchKeycodeA, down ? True : False, CurrentTime);
    XFlush(injector);
  };
  std::vector<double> ours, raw;
  for (int i = 0; i < kKeyRounds; ++i) {
    // Raw: released, nothing grabbed; the bare client has the focus.
    {
      std::scoped_lock hold(app::kbdhook::capture_lock());
      app::kbdhook::release_held(app::kbdhook::capture_state(), false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bare.focus();
    auto t0 = Clock::now();
    tap(true);
    const bool got = bare.wait_press();
    raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    tap(false);
    if (!got) {
      std::printf("X11 capture latency: the bare client saw no key\n");
      break;
    }
    // Ours: engaged, the key to the session's queue.
    app::kbdhook::engage(sim_app.handle());
    {
      std::scoped_lock hold(app::kbdhook::capture_lock());
      app::kbdhook::capture_state().window = bare.w;
    }
    platform::hooks::refresh_grabs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (rx.try_receive()) {
    }
    t0 = Clock::now();
    tap(true);
    bool queued = false;
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (!queued && Clock::now() < until) {
      if (auto e = rx.try_receive()) {
        queued = std::holds_alternative<wire::Key>(*e);
      } else {
        std::this_thread::yield();
      }
    }
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    tap(false);
    if (!queued) {
      std::printf("X11 capture latency: no key reached the queue\n");
      break;
    }
  }
  app::kbdhook::stop_capture();
  (void)app::kbdhook::reset_for_tests();
  platform::hooks::set_os_hooks(nullptr);
  platform::kbd_driver::set_loader(nullptr);
  XCloseDisplay(injector);
  if (ours.size() < 10 || raw.size() < 10) return;
  const double o50 = percentile(ours, 0.5), r50 = percentile(raw, 0.5);
  std::printf("X11 key to queue while engaged: p50 %.1f us, p99 %.1f us; bare XInput 2 client: p50 %.1f us, p99 %.1f us\n",
              o50, percentile(ours, 0.99), r50, percentile(raw, 0.99));
  std::printf("ratio: X11 capture key latency p50 against the bare XInput 2 client: %.2fx, %.1f us against the "
              "target %.1f us (1.5x the bare round trip plus 1 ms) %s\n",
              o50 / r50, o50, 1.5 * r50 + 1000, o50 <= 1.5 * r50 + 1000 ? "met" : "NOT met");
}

}  // namespace

int main() {
  // In the application the runtime has run many tasks before any capture
  // starts: one task here, so the first flush is not the process's first spawn.
  {
    std::atomic<bool> ran{false};
    core::runtime::spawn([&ran]() -> core::runtime::Task<> {
      ran.store(true);
      co_return;
    }, "bench warm-up");
    while (!ran.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto [tx, rx] = core::runtime::make_channel<wire::InputEvent>(app::play::kInputQueueCapacity);
  auto [raw_tx, raw_rx] = core::runtime::make_channel<wire::InputEvent>(app::play::kInputQueueCapacity);
  auto sink = app::play::create_input_sink(tx);
  {
    std::scoped_lock hold(sink->mu);
    sink->enabled = true;
  }
  std::atomic<bool> stop{false};
  std::thread host([&, &rx = rx, &raw_rx = raw_rx] {
    while (!stop.load()) {
      while (rx.try_receive()) {
      }
      while (raw_rx.try_receive()) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  std::vector<double> ours, raw;
  ours.reserve(kEvents);
  raw.reserve(kEvents);
  auto next = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    const wire::InputEvent move = wire::PointerMotion{(i % 100) / 100.0, 0.5};
    if (i % 2 == 0) {
      ours.push_back(time_us([&] { sink->deliver(move); }));
      raw.push_back(time_us([&, &raw_tx = raw_tx] { (void)raw_tx.try_send(move); }));
    } else {
      raw.push_back(time_us([&, &raw_tx = raw_tx] { (void)raw_tx.try_send(move); }));
      ours.push_back(time_us([&] { sink->deliver(move); }));
    }
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  stop.store(true);
  host.join();

  // The host stopped reading: fill the queue, then keep delivering.
  while (tx.try_send(wire::Gamepad{}) == core::runtime::TrySend::Sent) {
  }
  double full_max = 0;
  std::vector<double> full;
  full.reserve(2 * kFullCalls + 1);
  for (int i = 0; i < kFullCalls; ++i) {
    const wire::InputEvent e = (i % 2 == 0) ? wire::InputEvent(wire::PointerMotion{0.5, 0.5})
                                            : wire::InputEvent(wire::Scroll{0, -120, 0, 0});
    full.push_back(time_us([&] { sink->deliver(e); }));
  }
  // A key that does not fit ends engagement and hands itself to a flush task.
  const double key_us = time_us([&] { sink->deliver(wire::Key{30, true}); });
  full.push_back(key_us);
  // With the sink disabled, every further call drops at once.
  for (int i = 0; i < kFullCalls; ++i) full.push_back(time_us([&] { sink->deliver(wire::Key{30, i % 2 == 0}); }));
  full_max = *std::max_element(full.begin(), full.end());
  const auto over = std::count_if(full.begin(), full.end(), [](double us) { return us > 100; });

  // Beside it: one bare spawn of a task on the same runtime, what the key's
  // call would cost if it started the flush task itself rather than handing
  // the list to the flush starter's thread.
  std::atomic<bool> spawned_ran{false};
  const double spawn_us = time_us([&] {
    core::runtime::spawn([&spawned_ran]() -> core::runtime::Task<> {
      spawned_ran.store(true);
      co_return;
    }, "bench spawn");
  });
  while (!spawned_ran.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("a bare spawn on the runtime: %.2f us\n", spawn_us);

  // The host reads again: the flush delivers and ends.
  for (int i = 0; i < 1000; ++i) {
    while (rx.try_receive()) {
    }
    {
      std::scoped_lock hold(sink->mu);
      if (!sink->flushing) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
  const double raw50 = percentile(raw, 0.5), raw99 = percentile(raw, 0.99);
  std::printf("deliver at 1 kHz: p50 %.3f us, p99 %.3f us; bare try_send: p50 %.3f us, p99 %.3f us\n", p50, p99, raw50,
              raw99);
  std::printf("ratio: InputSink::deliver p50 against a bare try_send: %.2fx the bare time (target at most 2.00x) %s\n",
              p50 / raw50, p50 <= 2 * raw50 ? "met" : "NOT met");
  std::printf("ratio: InputSink::deliver p99: %.2f us (target at most 50 us) %s\n", p99, p99 <= 50 ? "met" : "NOT met");
  std::printf("queue full: the key that ends engagement %.2f us; p99.9 %.2f us; %ld calls above 100 us\n", key_us,
              percentile(full, 0.999), static_cast<long>(over));
  std::printf("ratio: InputSink::deliver with the queue full: slowest call %.2f us of %d (target at most 100 us) %s\n",
              full_max, 2 * kFullCalls + 1, full_max <= 100 ? "met" : "NOT met");
  x11_key_latency();
  return 0;
}

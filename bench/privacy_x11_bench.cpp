// Privacy mode on a private Xvfb, in one run:
// - the viewer's injected input with privacy mode on beside off: the time
//   from an XTest key to its arrival at a focused test client, in
//   alternating blocks; target: with the grabs in place at most 1.1x the
//   time without (at least 0.91x as fast);
// - a local key press's decision: from the press played on the server's own
//   keyboard to the blocker having swallowed it (its modifier cell set), p99
//   under 1 ms.
// Figures from a shared machine are indicative only; run it a few times.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/host/privacy/backend.hpp"
#include "bench/support/reporters.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/privacy.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

namespace {

namespace privacy = kestrune::app::host::privacy;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kA = 38, kCtrlL = 37;
constexpr int kBlocks = 6;
constexpr int kKeysPerBlock = 200;
constexpr int kLocalPresses = 400;

void no_turn_off() {}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Nanoseconds from each XTest key press to its arrival, per key.
std::optional<double> injected_block(kestrune::testing::XClient& client) {
  std::vector<double> ns;
  for (int i = 0; i < kKeysPerBlock; ++i) {
    const auto t0 = Clock::now();
    client.fake_key(kA, true);
    auto down = client.next_input_event(5s);
    const auto t1 = Clock::now();
    client.fake_key(kA, false);
    auto up = client.next_input_event(5s);
    if (!down || !up) return std::nullopt;
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return median(ns);
}

struct Run {
  privacy::StopFlag flag;
  bool start(const std::string& display) {
    flag = std::make_shared<std::atomic<bool>>(false);
    privacy::BackendOptions o;
    o.open = [display] { return kestrune::platform::privacy::open_screen(display); };
    o.off = &no_turn_off;
    auto error = privacy::backend_start(flag, o);
    if (error) std::fprintf(stderr, "privacy mode did not start: %s\n", error->c_str());
    return !error;
  }
  void stop() {
    if (flag) flag->store(true);
    flag.reset();
    // The next start waits for this run to end.
  }
};

bool wait_combo(bool set) {
  const auto until = Clock::now() + 5s;
  while (((privacy::combo_modifiers.load() & privacy::kComboCtrl) != 0) != set) {
    if (Clock::now() > until) return false;
  }
  return true;
}

}  // namespace

int main() {
  auto server = kestrune::testing::Xvfb::start({.width = 1280, .height = 720});
  if (!server) {
    std::printf("ratio: injected key with privacy mode on vs off: not measured (%s)\n", server.error().c_str());
    return 0;
  }
  const std::string name = (*server)->display_name();
  auto client = kestrune::testing::XClient::connect(name);
  if (!client || !client->open_input_window() || !kestrune::platform::privacy::available_on(name)) {
    std::printf("ratio: injected key with privacy mode on vs off: not measured (no usable display)\n");
    return 0;
  }
  std::vector<double> off, on;
  Run run;
  for (int b = 0; b < kBlocks; ++b) {
    if (auto m = injected_block(*client)) off.push_back(*m);
    if (!run.start(name)) return 1;
    if (auto m = injected_block(*client)) on.push_back(*m);
    run.stop();
  }
  // The local presses, played on the server's own keyboard.
  Display* d = XOpenDisplay(name.c_str());
  int n = 0;
  XDeviceInfo* list = XListInputDevices(d, &n);
  XDevice* keyboard = nullptr;
  for (int i = 0; i < n; ++i) {
    if (list[i].name && std::string(list[i].name) == "Xvfb keyboard") keyboard = XOpenDevice(d, list[i].id);
  }
  XFreeDeviceList(list);
  std::vector<double> decide;
  if (keyboard && run.start(name)) {
    for (int i = 0; i < kLocalPresses; ++i) {
      const auto t0 = Clock::now();
      XTestFakeDeviceKeyEvent(d, keyboard, kCtrlL, True, nullptr, 0, CurrentTime);
      XFlush(d);
      if (!wait_combo(true)) break;
      decide.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      XTestFakeDeviceKeyEvent(d, keyboard, kCtrlL, False, nullptr, 0, CurrentTime);
      XFlush(d);
      if (!wait_combo(false)) break;
    }
    run.stop();
  }
  if (keyboard) XCloseDevice(d, keyboard);
  XCloseDisplay(d);

  const double off_ns = median(off), on_ns = median(on);
  std::printf("injected key to the client (medians of %d blocks of %d keys):\n", kBlocks, kKeysPerBlock);
  std::printf("  privacy mode off %9.1f us\n  privacy mode on  %9.1f us\n", off_ns / 1e3, on_ns / 1e3);
  std::map<std::string, double> times{{"off", off_ns}, {"on", on_ns}};
  kestrune::bench::print_ratios({{"injected key with privacy mode on vs off", "off", "on", 1 / 1.1}}, times);
  if (decide.size() == static_cast<std::size_t>(kLocalPresses)) {
    const double p50 = percentile(decide, 0.5), p99 = percentile(decide, 0.99);
    std::printf("local press to its swallowing: p50 %.1f us, p99 %.1f us\n", p50 / 1e3, p99 / 1e3);
    // Against the 1 ms budget: at least 1x as fast.
    kestrune::bench::print_ratios({{"local press decision p99 vs a 1 ms budget", "budget", "p99", 1.0}},
                                  {{"budget", 1e6}, {"p99", p99}});
  } else {
    std::printf("ratio: local press decision p99 vs a 1 ms budget: not measured\n");
  }
  return 0;
}

// Pad movement to a listener's wake, on the real SDL2 with a virtual pad.
//
// Ours: SDL_JoystickSetVirtualAxis on the pad thread, then the time until a
// subscriber wakes and finds the new value in the snapshot (the hub's 8 ms
// event wait, the read, the publish and the notice). Raw: a bare SDL loop on
// the same thread and pad seeing the change through SDL_GameControllerGetAxis.
// Targets: p50 at most raw + 8 ms (one cycle), p99 at most raw + 12 ms; the pad
// thread's CPU with four resting pads at most 1 % of one core. Figures from a
// shared, busy machine are indicative only. A real pad moves at any point of
// the pad thread's cycle, so ours sets the axis from this thread after a
// spread of delays across one cycle (SDL locks its joysticks for the call).
// The worst phase (set from the pad thread's own hook, which runs at the end
// of a cycle: a whole cycle to wait) is printed beside it.
//
// Then the session input worker over the same hub: an axis change until its
// GamepadSlot is on the session's input queue, beside the snapshot wake of
// the same run; target p99 at most the snapshot p99 + 16 ms (one worker pass).

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/controllers/controllers.hpp"
#include "app/play/session_input.hpp"
#include "platform/thread.hpp"

namespace {

using namespace std::chrono_literals;
namespace pads = kestrune::app::controllers;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 300;

double percentile_ms(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// Queues a closure for the pad thread without waiting for it.
void post(const pads::ControllerHub& hub, std::function<void()> body) {
  std::scoped_lock lock(hub.shared->tasks_mu);
  hub.shared->tasks.push_back(std::move(body));
}

SDL_JoystickID attach(const pads::ControllerHub& hub) {
  SDL_JoystickID id = -1;
  pads::run_on_pad_thread(hub, [&] {
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 15;
    d.vendor_id = 0x054C;
    d.product_id = 0x0BA0;
    d.name = "Bench Pad";
    const int index = SDL_JoystickAttachVirtualEx(&d);
    if (index >= 0) id = SDL_JoystickGetDeviceInstanceID(index);
    else std::fprintf(stderr, "SDL virtual joysticks unavailable: %s\n", SDL_GetError());
  });
  return id;
}

}  // namespace

int main() {
  const pads::ControllerHub* hub = pads::hub();
  if (hub == nullptr) {
    std::fprintf(stderr, "SDL virtual joysticks unavailable: the SDL game-controller subsystem did not start\n");
    return 1;
  }
  // The loop's own floor: the pad thread's CPU with no pads at all.
  const auto thread_cpu_pct = [&](std::chrono::seconds span) {
    std::atomic<std::int64_t> a{0}, b{0};
    pads::run_on_pad_thread(*hub, [&] { a = kestrune::platform::current_thread_cpu_time().count(); });
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(span);
    pads::run_on_pad_thread(*hub, [&] { b = kestrune::platform::current_thread_cpu_time().count(); });
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - w0).count();
    return 100.0 * static_cast<double>(b - a) / static_cast<double>(wall);
  };
  const double empty_pct = thread_cpu_pct(3s);
  std::vector<SDL_JoystickID> ids;
  for (int i = 0; i < 4; ++i) {
    const SDL_JoystickID id = attach(*hub);
    if (id < 0) return 1;
    ids.push_back(id);
  }
  while (pads::snapshot(*hub).size() < ids.size()) std::this_thread::sleep_for(5ms);

  // CPU of the pad thread with four resting pads.
  const double cpu_pct = thread_cpu_pct(3s);

  const SDL_JoystickID target = ids[0];
  auto sub = pads::subscribe(*hub);
  (void)sub.wait_for(0ms);
  SDL_Joystick* moved = nullptr;
  pads::run_on_pad_thread(*hub, [&] { moved = SDL_JoystickFromInstanceID(target); });
  std::vector<double> ours, worst, raw;
  std::uint32_t seed = 12345;
  for (int r = 0; r < kRounds; ++r) {
    const auto value = static_cast<Sint16>((r % 2 ? 1 : -1) * (1000 + r));
    // Raw: the same thread sets the axis and polls SDL until it reads back.
    double raw_ms = -1;
    pads::run_on_pad_thread(*hub, [&] {
      SDL_Joystick* j = SDL_JoystickFromInstanceID(target);
      SDL_GameController* c = SDL_GameControllerFromInstanceID(target);
      const auto t0 = Clock::now();
      SDL_JoystickSetVirtualAxis(j, 2, value);
      for (;;) {
        SDL_PumpEvents();
        if (SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX) == value) break;
      }
      raw_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    });
    raw.push_back(raw_ms);
    // Let the hub publish the raw round's change before timing ours.
    while (sub.wait_for(50ms) == pads::Wake::Notice) {
    }
    // Wakes on the notice with `v` in the snapshot; the time since t0.
    const auto wake_with = [&](Sint16 v, const std::atomic<std::int64_t>& t0) -> double {
      for (;;) {
        if (sub.wait_for(1s) != pads::Wake::Notice) return -1;
        const auto now = Clock::now();
        const auto rows = pads::snapshot(*hub);
        if (std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.state.left_x == v; }))
          return std::chrono::duration<double, std::milli>(now.time_since_epoch() - Clock::duration(t0.load())).count();
      }
    };
    // Ours: set at some point of the cycle.
    seed = seed * 1664525u + 1013904223u;
    std::this_thread::sleep_for(std::chrono::microseconds((seed >> 8) % 8000));
    std::atomic<std::int64_t> t0{Clock::now().time_since_epoch().count()};
    SDL_JoystickSetVirtualAxis(moved, 0, value);
    if (const double ms = wake_with(value, t0); ms >= 0) ours.push_back(ms);
    // The worst phase: set from a posted closure at the end of a cycle.
    const auto second = static_cast<Sint16>(-value);
    std::atomic<std::int64_t> t1{0};
    post(*hub, [&, second] {
      t1 = Clock::now().time_since_epoch().count();
      SDL_JoystickSetVirtualAxis(moved, 0, second);
    });
    if (const double ms = wake_with(second, t1); ms >= 0) worst.push_back(ms);
  }
  // The session input worker: the axis change to a GamepadSlot on the input queue.
  namespace play = kestrune::app::play;
  namespace wire = kestrune::core::service::wire;
  std::vector<double> queued;
  {
    auto [in_tx, in_rx] = kestrune::core::runtime::make_channel<wire::InputEvent>(256);
    auto [rumble_tx, rumble_rx] = kestrune::core::runtime::make_channel<kestrune::app::play::hold::RumbleEntry>(64);
    play::SessionInputContext ctx;
    ctx.running = std::make_shared<std::atomic<bool>>(true);
    ctx.controller_order = std::make_shared<kestrune::app::state::Locked<std::vector<std::string>>>();
    ctx.emulation = std::make_shared<kestrune::app::state::Locked<std::map<std::string, std::string>>>();
    ctx.pane_count = std::make_shared<kestrune::app::state::PaneCount>();
    ctx.active_session = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx.input_queue = in_tx;
    ctx.rumble_queue = std::move(rumble_rx);
    ctx.hub = hub;
    auto running = ctx.running;
    std::thread worker([ctx = std::move(ctx)]() mutable { play::session_input_task(std::move(ctx)); });
    auto drain = [&rx = in_rx] {
      while (rx.try_receive()) {
      }
    };
    std::this_thread::sleep_for(100ms);
    drain();
    for (int r = 0; r < kRounds; ++r) {
      const auto value = static_cast<Sint16>((r % 2 ? 1 : -1) * (3000 + r));
      std::atomic<std::int64_t> t0{0};
      post(*hub, [&, value] {
        SDL_Joystick* j = SDL_JoystickFromInstanceID(target);
        t0 = Clock::now().time_since_epoch().count();
        SDL_JoystickSetVirtualAxis(j, 0, value);
      });
      const auto limit = Clock::now() + 1s;
      while (Clock::now() < limit) {
        auto e = in_rx.try_receive();
        if (!e) {
          std::this_thread::yield();
          continue;
        }
        const auto* slot = std::get_if<wire::GamepadSlot>(&*e);
        if (slot != nullptr && slot->state.left_x == value) {
          queued.push_back(std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch() -
                                                                     Clock::duration(t0.load())).count());
          break;
        }
      }
    }
    running->store(false);
    worker.join();
  }
  for (auto id : ids) {
    pads::run_on_pad_thread(*hub, [&] {
      for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    });
  }
  if (ours.size() < static_cast<std::size_t>(kRounds / 2)) {
    std::fprintf(stderr, "only %zu of %d rounds woke a subscriber\n", ours.size(), kRounds);
    return 1;
  }
  const double o50 = percentile_ms(ours, 0.50), o99 = percentile_ms(ours, 0.99);
  const double r50 = percentile_ms(raw, 0.50), r99 = percentile_ms(raw, 0.99);
  std::printf("ratio: pad move to subscriber wake p50: %.3f ms against raw %.3f ms (target at most raw + 8 ms = %.3f ms) %s\n",
              o50, r50, r50 + 8.0, o50 <= r50 + 8.0 ? "met" : "MISSED");
  std::printf("ratio: pad move to subscriber wake p99: %.3f ms against raw %.3f ms (target at most raw + 12 ms = %.3f ms) %s\n",
              o99, r99, r99 + 12.0, o99 <= r99 + 12.0 ? "met" : "MISSED");
  if (!worst.empty())
    std::printf("pad move at the end of a cycle (the worst phase) to subscriber wake: p50 %.3f ms, p99 %.3f ms\n",
                percentile_ms(worst, 0.50), percentile_ms(worst, 0.99));
  if (queued.size() < static_cast<std::size_t>(kRounds / 2)) {
    std::fprintf(stderr, "only %zu of %d rounds reached the input queue\n", queued.size(), kRounds);
    return 1;
  }
  const double q50 = percentile_ms(queued, 0.50), q99 = percentile_ms(queued, 0.99);
  std::printf("pad move to GamepadSlot on the input queue: p50 %.3f ms, p99 %.3f ms\n", q50, q99);
  std::printf("ratio: pad move to GamepadSlot on the input queue p99: %.3f ms against the snapshot wake p99 %.3f ms (target at most + 16 ms = %.3f ms) %s\n",
              q99, o99, o99 + 16.0, q99 <= o99 + 16.0 ? "met" : "MISSED");
  std::printf("ratio: pad thread CPU with four resting pads: %.3f %% of one core (target at most 1 %%) %s\n", cpu_pct,
              cpu_pct <= 1.0 ? "met" : "MISSED");
  std::printf("pad thread CPU with no pads (the loop's own wake-ups and SDL's pump): %.3f %% of one core\n", empty_pct);
  return 0;
}

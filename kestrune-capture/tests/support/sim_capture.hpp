#pragma once
// A simulated display system, desktops and a sleeper on a manual clock for
// the duplication source, with a helper that builds the deps from them.

#include <chrono>
#include <functional>
#include <vector>

#include "kestrune-capture/dxgi/dxgi_capture.hpp"
#include "platform/sim/capture.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::capture::testing {

// Records every pause and moves the clock past it; `on_pause` may raise stop.
class RecordingSleeper final : public platform::Sleeper {
 public:
  explicit RecordingSleeper(platform::sim::ManualClock& clock) : clock_(clock) {}
  void sleep_until(platform::MonoTime deadline) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.now()));
    if (deadline > clock_.now()) clock_.advance(deadline - clock_.now());
    if (on_pause) on_pause(pauses.size());
  }
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void(std::size_t pause)> on_pause;

 private:
  platform::sim::ManualClock& clock_;
};

inline platform::capture::OutputDesc output_at(std::string name, std::int32_t x, std::int32_t y, std::int32_t w,
                                               std::int32_t h, bool attached = true, std::uint32_t adapter = 0) {
  platform::capture::OutputDesc d;
  d.device_name = std::move(name);
  d.desktop = {x, y, x + w, y + h};
  d.attached = attached;
  d.adapter = adapter;
  return d;
}

struct SimCapture {
  platform::sim::SimDisplaySystem system;
  platform::sim::SimDesktops desktops;
  platform::sim::ManualClock clock;
  RecordingSleeper sleeper{clock};
  std::map<std::string, std::string> env;

  dxgi::CaptureDeps deps() {
    dxgi::CaptureDeps d;
    d.displays = &system;
    d.desktops = &desktops;
    d.sleeper = &sleeper;
    d.clock = &clock;
    d.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return d;
  }
};

}  // namespace kestrune::capture::testing

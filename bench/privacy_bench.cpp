// The privacy-mode blocker's two procedures per input event, beside a bare
// atomic fetch-and on the same word of the held set in the same run: the
// procedures sit in the path of every input event of the machine. Target:
// each at most 5x the bare operation. The events alternate a press and a
// release (keys), a move and a button release (mouse), so half of them run
// the release's compare-and-swap. Figures from a shared machine are
// indicative only; run it a few times.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "app/host/privacy/blocker.hpp"
#include "bench/support/reporters.hpp"

namespace {

namespace privacy = kestrune::app::host::privacy;
namespace hooks = kestrune::platform::hooks;

constexpr const char* kKeyboard = "keyboard_hook_proc";
constexpr const char* kMouse = "mouse_hook_proc";
constexpr const char* kBare = "bare_fetch_and";

void keyboard_proc(benchmark::State& state) {
  privacy::fill_held_at_start([](std::uint32_t) { return false; });
  const hooks::KeyboardRecord down{hooks::kWmKeyDown, 'A', 30, 0};
  const hooks::KeyboardRecord up{hooks::kWmKeyUp, 'A', 30, hooks::kKeyUp};
  bool pressed = false;
  for (auto _ : state) {
    const auto& r = pressed ? up : down;
    benchmark::DoNotOptimize(privacy::keyboard_hook_proc(privacy::kHcAction, r.message, &r));
    pressed = !pressed;
  }
}

void mouse_proc(benchmark::State& state) {
  privacy::fill_held_at_start([](std::uint32_t) { return false; });
  const hooks::MouseRecord move{hooks::kWmMouseMove, 5, 5, 0, 0};
  const hooks::MouseRecord up{hooks::kWmLeftUp, 5, 5, 0, 0};
  bool moved = false;
  for (auto _ : state) {
    const auto& r = moved ? up : move;
    benchmark::DoNotOptimize(privacy::mouse_hook_proc(privacy::kHcAction, r.message, &r));
    moved = !moved;
  }
}

void bare_fetch_and(benchmark::State& state) {
  auto& word = privacy::held_at_start[1];
  std::uint64_t bit = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(word.fetch_and(~bit));
    bit = (bit << 1) | (bit >> 63);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto medians = kestrune::bench::run_alternating(
      argc, argv, {{kKeyboard, keyboard_proc}, {kMouse, mouse_proc}, {kBare, bare_fetch_and}});
  std::printf("\nns per event (medians; a shared machine, indicative only):\n");
  for (const char* name : {kKeyboard, kMouse, kBare}) {
    if (auto it = medians.find(name); it != medians.end()) std::printf("  %-20s %6.2f ns\n", name, it->second);
  }
  // At most five times the bare operation: at least 0.2x as fast.
  kestrune::bench::print_ratios({{"keyboard procedure vs bare fetch-and", kBare, kKeyboard, 0.20},
                                 {"mouse procedure vs bare fetch-and", kBare, kMouse, 0.20}},
                                medians);
  return 0;
}

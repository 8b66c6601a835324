/*
 * Replaces a renderer whose device is lost, or builds one where none is held, looping until
 * creation succeeds or the parent lookup fails. The parent is asked for again after the pause,
 * since the window may have gone meanwhile. A failed creation pauses at the end of its round and
 * again in the next, so attempts lie 400 ms apart.
 */
#include "kestrune-render/win/device_loss.hpp"

#include <algorithm>

namespace kestrune::render::win {

Result<void, std::string> keep_renderer(std::unique_ptr<Renderer>& renderer, const RebuildEnv& env,
                                        const RebuildTarget& target, PresentTiming& timing) {
  if (renderer && !renderer->is_device_lost()) return {};
  platform::Clock& clock = env.renderer.clock;
  auto say = [&](const std::string& text) {
    if (env.renderer.hooks.diag) env.renderer.hooks.diag(stream::diag_line(text));
  };
  for (;;) {
    // A display that has gone takes the device with it: that is said once,
    // by the fatal line, and nothing is rebuilt.
    if (auto parent = env.parent_of(target.child); !parent) {
      renderer.reset();
      return err(std::move(parent).error());
    }
    say(std::string(kDeviceRemoved));
    env.sleeper.sleep_until(clock.now() + kRebuildPause);
    PixelSize size = target.start_size;
    if (renderer) {
      // Read before the reset destroys its source; a 0 by 0 window asks for 1 by 1.
      size = {std::max(renderer->window_size.width, 1u), std::max(renderer->window_size.height, 1u)};
    }
    renderer.reset();
    KR_TRY(const NativeWindow parent, env.parent_of(target.child));
    auto made = Renderer::create(env.renderer, target.child, parent, size.width, size.height, target.codec);
    if (made) {
      renderer = std::move(*made);
      timing.arrival = clock.now();
      return {};
    }
    say(std::string(kRebuildFailed) + made.error().to_string() + std::string(kRebuildRetrying));
    env.sleeper.sleep_until(clock.now() + kRebuildPause);
  }
}

}  // namespace kestrune::render::win

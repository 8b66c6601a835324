#include "app/entry.hpp"

#include <string>
#include <vector>

#include "app/elevation.hpp"
#include "app/rumble_test.hpp"
#include "app/run.hpp"
#include "app/webview_args.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/clock.hpp"
#include "platform/elevation.hpp"
#include "platform/encoder.hpp"
#include "platform/environment.hpp"
#include "platform/thread.hpp"
#include "platform/webview.hpp"

namespace kestrune::app {

int program_entry(int argc, char** argv) {
  core::runtime::ignore_sigpipe();
  const core::fs::EnvLookup env = core::fs::process_env;
  std::vector<std::string> args(argv, argv + argc);

  apply_webview_arguments(env);
  // Before GTK: the compositing switch is read when WebKit starts.
  if (ui_software_painting(env)) {
    // A refused write leaves compositing on; the web views' policy still turns acceleration off.
    if (auto value = software_paint_update(true, env(kSoftwarePaintEnv))) static_cast<void>(platform::set_env(kSoftwarePaintEnv, *value));
    platform::webview::set_software_painting(true);
  }
  // Before any thread: it sets the encoders' own log level in the environment.
  platform::encoder::quiet_library_log();

  if (env(kRumbleTestEnv)) {
    install_rumble_test_logging(env);
    return run_rumble_self_test(gamepad_subsystem(), platform::system_clock(), platform::system_sleeper());
  }

  if (elevate_if_wanted(args, env, platform::elevation::os_elevation()) == ElevationStep::Exit) return 0;

  RunInputs inputs;
  inputs.args = std::move(args);
  inputs.env = env;
  return run(inputs);
}

}  // namespace kestrune::app

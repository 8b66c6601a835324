#include "app/run.hpp"

#include <cstdio>

#include "app/account/account.hpp"
#include "app/account/alerts.hpp"
#include "app/account/badge.hpp"
#include "app/inventory/wake_send.hpp"
#include "app/account/device_registration.hpp"
#include "app/account/guest_agent.hpp"
#include "app/account/link_task.hpp"
#include "app/account/tunnels/store.hpp"
#include "app/account/tunnels/sync.hpp"
#include "app/forward/table.hpp"
#include "app/account/vault/flows.hpp"
#include "app/audit_watch/listeners.hpp"
#include "app/caps/local_caps.hpp"
#include "app/cli.hpp"
#include "app/commands/shell_commands.hpp"
#include "app/host/go_online.hpp"
#include "app/host/serve_connection.hpp"
#include "app/process/tool_path.hpp"
#include "app/recording/recorder.hpp"
#include "app/session_links/store.hpp"
#include "app/served/options.hpp"
#include "app/single_instance.hpp"
#include "app/startup_target.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "app/version.hpp"
#include "app/controllers/controllers.hpp"
#include "app/window_event_hooks.hpp"
#include "kestrune-core/log/init.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app {

namespace log = core::log;

int run(const RunInputs& in) {
  // Served mode listens on loopback only; anything else is refused before the start.
  auto serve_ui = served::parse_serve_ui(in.args);
  if (serve_ui && !*serve_ui) {
    std::fprintf(stderr, "%s\n", serve_ui->error().c_str());
    return served::kBadSwitchExitCode;
  }
  // 1. Logging.
  if (in.init_logging) {
    in.init_logging();
  } else {
    log::init_logging_with(log::logging_options_from_env(in.env));
  }
  // 2.
  log::info(kStartupTarget, kStarting, {{"version", kAppVersion}});
  // 3. Linux shows no system error boxes to switch off.

  // 4. The command line; the password is never logged.
  auto target = parse_cli(in.args);
  if (target) log::info(kStartupTarget, kAutoConnectFromCli, {{"id", target->id}, {"mode", target->mode}});
  cli_launch_slot().set(std::move(target));

  // 5. One instance per user, decided before anything is built.
  SingleInstance instance = decide_instance(in.env);
  if (instance.role == InstanceRole::Second) return hand_over_to_running_instance(in.args, *instance.show_socket, in.env);
  // From here a termination signal ends the start-up's loop, so that the
  // socket just made goes with the program.
  shell::TerminationWatch termination;

  // The shipped tools lie in the installation folder, beside the program.
  process::register_resource_dir(process::executable_dir());

  // 6. The application state, managed for every command and window.
  auto states = std::make_unique<state::StateManager>();
  states->manage(state::AppState::create(in.env));

  // 7 to 11, until the application exits.
  shell::StartInputs start = in.shell;
  if (!start.make_dispatcher) start.make_dispatcher = commands::make_shell_dispatcher;
  if (!start.manage_account) {
    start.manage_account = [env = in.env](state::StateManager& managed) { account::manage(managed, env); };
  }
  if (!start.setup.load_account) {
    // Loaded, then the device's registration hook and its hourly refresh.
    start.setup.load_account = [](const shell::AppHandle& app) {
      account::guest_agent::install_hooks(app);
      account::install_link(app);
      account::vault::install(app);
      account::tunnels::install(app);
      account::tunnels::install_sync(app);
      forward::install(app);
      session_links::install_sign_out_hook(app);
      account::badge::install(app);
      // The agent shell commands' stop hook is filled by the agent when it
      // starts; unset, the sign-out skips it.
      account::alerts::install(app);
      wake::install(app);
      account::load(app);
      account::start_device_registration(app);
      host::install_go_offline_hook(app);
      host::install_connection_hooks(app);
    };
  }
  if (!start.setup.listen_audit_events) start.setup.listen_audit_events = audit_watch::listen_audit_events;
  if (!start.setup.start_capability_probe) start.setup.start_capability_probe = caps::spawn_probe;
  // The watcher's first use of the hub starts the pad thread.
  if (!start.setup.start_gamepad) start.setup.start_gamepad = controllers::start_pad_watcher;
  if (!start.setup.recover_recordings) {
    // A recording cut off by a crash or a kill left its journal: made into its file once per start.
    start.setup.recover_recordings = [](const shell::AppHandle& app) {
      core::runtime::spawn_blocking([env = app.env] {
        (void)recording::recover_journals(recording::recordings_dir(env), process::tool_path("ffmpeg"));
      });
    };
  }
  wire_window_event_hooks(start.window_events);
  if (serve_ui) start.serve_ui_port = **serve_ui;
  start.args = in.args;
  start.env = in.env;
  start.termination = &termination;
  const bool own_socket = instance.role == InstanceRole::First && instance.show.listening();
  const int code = shell::start_shell(std::move(start), std::move(states), std::move(instance.show));
  // Still the lock's holder: the socket is this instance's own.
  if (own_socket) remove_show_socket(*instance.show_socket);
  return code;
}

}  // namespace kestrune::app

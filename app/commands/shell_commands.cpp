/*
 * Builds the one function through which the shell's bridge runs a page command. The modules first
 * register their bodies in a shared registry; a dispatcher is then made over it and kept alive by
 * the returned function. For each call that function packs the command name, the argument text,
 * the window label and the application state into an Invoke and dispatches it. The result comes
 * back as JSON text through a Responder, which turns it into a value for the bridge's reply. A
 * command the dispatcher does not take gets a not-found error.
 */
#include "app/commands/shell_commands.hpp"

#include "app/annot/annot_commands.hpp"
#include "app/avatar/commands.hpp"

#include "app/host/port_map.hpp"
#include "app/state/app_state.hpp"

#include <memory>
#include <string>

#include "app/account/vault/flows.hpp"
#include "app/account/vault_commands.hpp"
#include "app/account/account_commands.hpp"
#include "app/account/sso/sso.hpp"
#include "app/account/alerts.hpp"
#include "app/account/device_commands.hpp"
#include "app/account/tunnels/commands.hpp"
#include "app/account/password_change.hpp"
#include "app/session_links/commands.hpp"
#include "app/io_cmds/keyboard_capture.hpp"
#include "app/io_cmds/view_layout.hpp"
#include "app/session_windows/commands.hpp"
#include "app/files_window/files_window.hpp"
#include "app/fs_browse/browse.hpp"
#include "app/sharebox/sharebox.hpp"
#include "app/account/device_name.hpp"
#include "app/account/presence_commands.hpp"
#include "app/auth/approval.hpp"
#include "app/auth/membership.hpp"
#include "app/auth/prompts.hpp"
#include "app/caps/local_caps.hpp"
#include "app/clipboard/client_app.hpp"
#include "app/dragdrop/client.hpp"
#include "app/commands/builtin.hpp"
#include "app/commands/connect_command.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/host_password_commands.hpp"
#include "app/commands/lan_commands.hpp"
#include "app/commands/local_commands.hpp"
#include "app/commands/media_lists.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/commands/stream_settings_commands.hpp"
#include "app/commands/ui_log.hpp"
#include "app/connections/commands.hpp"
#include "app/controllers/controller_commands.hpp"
#include "app/deep_link.hpp"
#include "app/forward/table.hpp"
#include "app/host/go_online.hpp"
#include "app/peer_passwords/store.hpp"
#include "app/play/stop.hpp"
#include "app/recording/client.hpp"
#include "app/recording/host_side.hpp"
#include "app/session_cmds/session_commands.hpp"
#include "app/shell/capability.hpp"
#include "app/remote_terminal/commands.hpp"
#include "app/terminal_session/commands.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/input_commands.hpp"
#include "app/window_routines.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "kestrune-core/crypto/wipe_json.hpp"

namespace kestrune::app::commands {

namespace {

// Wraps the app handle so that it can travel in an Invoke as its Application. One instance is made
// per dispatcher and shared by all of its calls.
class ShellApplication : public Application {
 public:
  explicit ShellApplication(shell::AppHandle app) : app_(std::move(app)) {}
  const shell::AppHandle& handle() const { return app_; }

 private:
  shell::AppHandle app_;
};

// Every call the bridge hands over comes from a window's own page.
class ShellWindow : public CallingWindow {
 public:
  // Made anew for each call and owner of its label, so it stays valid for a body that goes on
  // after the bridge's call has returned.
  explicit ShellWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }

 private:
  std::string label_;
};

}  // namespace

shell::Dispatcher make_shell_dispatcher(const shell::AppHandle& app) {
  auto registry = std::make_shared<Registry>();
  register_builtin_commands(*registry, BuiltinDeps{app.env,
                                                   [] {
                                                     // With no link waiting the result is an empty
                                                     // optional, not an error; otherwise the link is
                                                     // handed over as JSON.
                                                     auto link = deep_link::take_pending();
                                                     return link ? std::optional(deep_link::to_json(*link))
                                                                 : std::nullopt;
                                                   },
                                                   [] { return app_memory_bytes(); },
                                                   {}});
  auth::register_commands(*registry);
  account::register_device_name_commands(*registry);
  account::register_account_commands(*registry, app);
  account::sso::register_sso_commands(*registry, app);
  account::register_device_commands(*registry, app);
  account::tunnels::register_commands(*registry, app);
  account::register_password_commands(*registry, app);
  session_links::register_commands(*registry, app);
  account::register_alert_commands(*registry, app);
  account::register_vault_commands(*registry, app);
  account::register_device_extra_commands(*registry, app);
  avatar::register_commands(*registry);
  caps::register_commands(*registry);
  auth::register_approval_commands(*registry);
  auth::register_membership_commands(*registry);
  viewer::register_input_commands(*registry);
  annot::register_annot_commands(*registry);
  session_cmds::register_session_commands(*registry, app);
  host::register_online_commands(*registry, app);
  register_host_password_commands(*registry);
  register_lan_commands(*registry);
  controllers::register_controller_commands(*registry);
  register_local_commands(*registry, app);
  connections::register_connection_commands(*registry, app);
  clipboard::register_clip_commands(*registry, app);
  dragdrop::register_dragdrop_commands(*registry, app);
  register_ui_log_command(*registry);
  register_media_list_commands(*registry);
  // The coroutine may go on after the lambda object is gone, which would leave captures dangling.
  // This lambda has none and takes the handle by value, so `a` lives in the coroutine's own frame.
  register_settings_commands(*registry, app, [](shell::AppHandle a) -> core::runtime::Task<> {
    // Looked up at each sync. With no state holder, or no AppState in it, the sync ends without
    // doing anything.
    auto st = a.states ? a.states->try_get<state::AppState>() : nullptr;
    if (st) co_await host::port_map::sync_with_config(a, st);
  });
  host::port_map::register_commands(*registry);
  register_stream_settings_commands(*registry);
  register_connect_command(*registry, app);
  play::register_play_commands(*registry, app);
  recording::register_recording_commands(*registry, app);
  recording::host_side::register_host_recording_commands(*registry);
  remote_terminal::register_terminal_commands(*registry, app);
  session_windows::register_commands(*registry, app);
  io_cmds::register_keyboard_capture_commands(*registry, app);
  io_cmds::register_view_layout_commands(*registry, app);
  fs_browse::register_commands(*registry);
  sharebox::register_commands(*registry, app);
  files_window::register_commands(*registry, app);
  terminal_session::register_terminal_session_commands(*registry, app);
  forward::register_forward_commands(*registry, app);
  // One password file object, made from the store's path and the sealing key's path, is shared by
  // the commands of this module. The callback beside it starts a vault sync and holds its own copy
  // of the handle, so it can run after this function has returned.
  peer_passwords::register_commands(*registry, std::make_shared<const peer_passwords::PasswordFile>(
                                                   peer_passwords::store_path(app.env),
                                                   core::crypto::local_seal_key_path(app.env)),
                                     [app] { account::vault::spawn_sync(app); });
  // Made after the last registration, so no call can meet a half-filled registry.
  auto dispatcher = std::make_shared<Dispatcher>(registry, core::runtime::executor(),
                                                 &core::runtime::process_runtime());
  dispatcher->log_rows_without_body();
  auto application = std::make_shared<ShellApplication>(app);
  // Looked up once, while the dispatcher is built, and then shared by all calls. AppState
  // therefore has to be in `app.states` before this function runs; otherwise the calls carry a
  // null state from then on.
  auto state = app.states ? app.states->try_get<state::AppState>() : nullptr;
  // The captures are shared pointers, so a copy of this function drives the same dispatcher.
  // `call` is taken by value because its texts are moved from and wiped below.
  return [dispatcher, application, state](shell::Call call, shell::Reply reply) {
    Invoke inv;
    inv.command = call.command;
    // Text that came with the call is used as it is, which spares a second write; only an empty
    // `args_text` makes the value be written out. This has to come before the wipe, which clears
    // the texts inside that value.
    inv.args = call.args_text.empty() ? call.args.to_text() : std::move(call.args_text);
    // The call's value served only to write that text, and may hold a password.
    core::crypto::wipe_texts(call.args);
    inv.app = application;
    inv.window = std::make_shared<ShellWindow>(call.label);
    inv.state = state;
    // The lambda holds its own copy of `reply`, so the answer can come after this call has
    // returned, and the outer `reply` stays usable for the not-found case.
    inv.reply = Responder(call.command, [reply](bool ok, std::string json) {
      auto parsed = core::json::Value::parse(json);
      // Text that is valid JSON becomes that value, such as null or {"id":7}. Anything else, such
      // as a bare word, is passed on as a JSON string rather than lost.
      core::json::Value value = parsed.ok() ? std::move(parsed).value() : core::json::Value(std::move(json));
      if (ok) {
        reply(shell::CommandResult(std::move(value)));
      } else {
        reply(kestrune::err(std::move(value)));
      }
    });
    // False means that the command was not taken, so the not-found answer is given here. The name
    // is read from `call`, which still has it: `inv.command` was a copy, and `inv` has been moved
    // away.
    if (!dispatcher->dispatch(std::move(inv))) reply(kestrune::err(core::json::Value(shell::not_found_text(call.command))));
  };
}

}  // namespace kestrune::app::commands

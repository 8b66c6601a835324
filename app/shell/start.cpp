/*
 * Takes the program from its inputs to the running event loop. It builds the context, creates a
 * native or served shell, puts the bridge on top, installs the hooks, opens the main window, runs
 * the setup steps and then enters the loop. All of this hangs on one heap object that is kept
 * until the process ends, because hooks and threads point into it. The order matters: the bridge
 * needs the shell and the context, and the hooks have to be in place before the first window
 * opens. Most failures go through one fatal exit, but a served-mode server that does not start
 * gives exit code 1.
 */
#include "app/shell/start.hpp"

#include <cstdio>

#include "app/context_thread.hpp"
#include "app/served/access.hpp"
#include "app/served/server.hpp"
#include "app/served/served_shell.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/context.hpp"
#include "app/shell/plugins.hpp"
#include "app/shell/windows.hpp"
#include "app/viewer/stream_relay.hpp"
#include "app/startup_target.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::shell {

namespace json = core::json;
namespace log = core::log;
namespace wv = platform::webview;

namespace {

// Does not return, so callers may use a result's value right after the check without an else
// branch.
[[noreturn]] void run_failed(const std::string& error) {
  log::error(kStartupTarget, kRunFailed, {{"error", error}});
  fatal(kRunFailed);
}

#ifdef NDEBUG
// Builds with NDEBUG make the system shell without developer tools; other builds turn them on.
constexpr bool kDeveloperTools = false;
#else
constexpr bool kDeveloperTools = true;
#endif

constexpr std::string_view kServedWithoutDisplay = "no display for native windows; their operations are recorded";

// What start-up keeps for the rest of the process.
struct Running {
  std::unique_ptr<state::StateManager> states;
  AppContext context;
  std::unique_ptr<wv::Shell> shell;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<served::Server> server;
  // Holds plain pointers to the members above, among them the address of `context`, so this
  // structure must not be moved once the handle is filled in.
  AppHandle app;
  // Kept here because the window hooks read `window_events` from it for as long as the shell runs.
  StartInputs in;
};

}  // namespace

void log_page_load(const std::string& label, const std::string& url, wv::LoadEvent event) {
  log::info(kStartupTarget, kPageLoad,
            {{"window", label}, {"url", url}, {"event", event == wv::LoadEvent::Started ? "started" : "finished"}});
}

// The payload depends on the kind: enter and drop carry paths and position, over carries the
// position alone, and leave sends an empty object. A page therefore has to remember the paths from
// the enter event if it needs them while the drag moves.
void emit_drag_drop(const AppHandle& app, const std::string& label, const wv::DragDrop& drop) {
  std::string_view event = kDragOverEvent;
  switch (drop.kind) {
    case wv::DragDrop::Kind::Enter: event = kDragEnterEvent; break;
    case wv::DragDrop::Kind::Over: event = kDragOverEvent; break;
    case wv::DragDrop::Kind::Drop: event = kDragDropEvent; break;
    case wv::DragDrop::Kind::Leave: event = kDragLeaveEvent; break;
  }
  json::Value payload = json::Value::object();
  if (drop.kind == wv::DragDrop::Kind::Enter || drop.kind == wv::DragDrop::Kind::Drop) {
    json::Value paths = json::Value::array();
    for (const auto& p : drop.paths) paths.push_back(p);
    payload.set("paths", std::move(paths));
  }
  if (drop.kind != wv::DragDrop::Kind::Leave) {
    json::Value pos = json::Value::object();
    pos.set("x", drop.x);
    pos.set("y", drop.y);
    payload.set("position", std::move(pos));
  }
  (void)app.bridge->emit_to(label, event, payload);
}

int start_shell(StartInputs in, std::unique_ptr<state::StateManager> states, platform::instance::ShowListener show) {
  // Threads started below use these until the process ends.
  auto* run = new Running{};
  run->states = std::move(states);
  run->in = std::move(in);
  // From here on the inputs are read through this reference, since the parameter has been moved
  // from.
  StartInputs& inputs = run->in;

  // 7. The account's managed state (signed out until the setup loads it).
  if (inputs.manage_account) inputs.manage_account(*run->states);

  // 10. The constant context, on a thread with a large stack.
  const AssetTable* assets = inputs.assets ? inputs.assets : &embedded_asset_table();
  run->context = generate_on_context_thread([assets] { return generate_context(*assets); });

  // 11. The shell.
  auto shell = inputs.make_shell ? inputs.make_shell() : wv::make_system_shell(kDeveloperTools);
  served::ServedShell* served_shell = nullptr;
  // In served mode a native shell is optional: if it cannot be made, the reason is logged and the
  // served shell is built around a null pointer. Outside served mode the same failure is fatal.
  if (inputs.serve_ui_port) {
    // Served mode runs with or without a display.
    std::unique_ptr<wv::Shell> native;
    if (shell) {
      native = std::move(*shell);
    } else {
      log::info(served::kServedTarget, kServedWithoutDisplay, {{"error", shell.error()}});
    }
    auto s = std::make_unique<served::ServedShell>(std::move(native));
    // The plain pointer is taken before ownership moves into `run->shell`, because the server
    // below needs the served type and not the general one.
    served_shell = s.get();
    run->shell = std::move(s);
  } else {
    if (!shell) run_failed(shell.error());
    run->shell = std::move(*shell);
  }
  // If a signal has already arrived, this asks the new shell to exit before its loop has started.
  if (inputs.termination) inputs.termination->end(*run->shell);
  run->bridge = std::make_unique<Bridge>(*run->shell, *run->context.authority, new_invocation_key());

  AppHandle& app = run->app;
  app.shell = run->shell.get();
  app.bridge = run->bridge.get();
  app.context = &run->context;
  app.states = run->states.get();
  app.env = inputs.env;
  app.args = inputs.args;

  // 8. The plug-ins, in their order, each with its configuration; their
  // commands reach them through one router.
  for (auto name : kPluginOrder) {
    // A plug-in without a configuration entry is logged with "null"; it does not stop the start.
    const auto* config = run->context.config.plugins.find(name);
    log::debug(kStartupTarget, kPluginSetUp, {{"plugin", name}, {"config", config ? config->to_text() : "null"}});
  }
  // The router keeps a copy of this structure. Its pointers stay valid because they lead into
  // `run`.
  PluginContext pc{app.shell, app.bridge, app.context, app.args};
  run->bridge->set_plugin_router([pc](const Call& call, const Reply& reply) { route_plugin_command(pc, call, reply); });
  // 9. The dispatcher, the page-load logger and the window-event handler.
  if (inputs.make_dispatcher) run->bridge->set_dispatcher(inputs.make_dispatcher(app));
  const std::string csp = run->context.config.security.csp;
  wv::Hooks hooks;
  // The hook copies the policy text but keeps only a pointer to the asset table, so a table passed
  // in by the caller has to outlive the shell.
  hooks.serve = [assets, csp](std::string_view path) { return serve_asset(*assets, csp, path); };
  hooks.message = [bridge = app.bridge](const wv::PageMessage& m) { bridge->on_message(m); };
  // The hooks capture the pointer `run` by value; a reference to a local of this function would
  // tie them to its stack frame.
  hooks.window_event = [run](wv::Window& w, const wv::WindowEvent& e) {
    on_window_event(run->app, run->in.window_events, w, e);
  };
  hooks.close_requested = [run](wv::Window& w) { return on_close_requested(run->app, run->in.window_events, w); };
  hooks.page_load = [bridge = app.bridge](const std::string& label, const std::string& url, wv::LoadEvent e) {
    // A new document subscribes afresh.
    if (e == wv::LoadEvent::Started) bridge->forget_window(label);
    log_page_load(label, url, e);
  };
  hooks.drag_drop = [run](const std::string& label, const wv::DragDrop& d) { emit_drag_drop(run->app, label, d); };
  // A page takes dropped files while something in it listens for the drop.
  hooks.takes_drops = [bridge = app.bridge](const std::string& label) {
    return bridge->page_listens_to(label, kDragDropEvent);
  };
  run->shell->set_hooks(std::move(hooks));
  const auto& icon = *run->context.default_icon;
  run->shell->set_default_icon(std::vector<std::uint8_t>(icon.begin(), icon.end()), kIconSize);

  // The pointer is set only when `serve_ui_port` has a value, which is why the port can be
  // dereferenced below. The server starts after the dispatcher and the hooks are installed, so
  // requests do not meet a half-built bridge.
  if (served_shell) {
    served::ServerOptions o;
    o.port = *inputs.serve_ui_port;
    o.token = served::new_token();
    o.assets = assets;
    o.csp = csp;
    auto server = served::Server::start(std::move(o), *served_shell, *run->bridge);
    if (!server) {
      std::fprintf(stderr, "kestrune: %s\n", server.error().c_str());
      return 1;
    }
    run->server = std::move(*server);
    // The served pages play in-page video from the stream relays too.
    viewer::allow_served_port(run->server->port());
    const std::string line = std::string(served::kListenLine) + run->server->url() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Output to a pipe is buffered, so without the flush a process waiting for this line might not
    // see it while the loop runs.
    std::fflush(stdout);
  }
  // The window comes before the setup steps because the safety net started there looks for it by
  // label.
  if (auto main = open_main_window(app); !main) run_failed(main.error());
  if (auto setup = run_setup_steps(app, inputs.setup, std::move(show)); !setup) run_failed(setup.error());
  return run->shell->run();
}

}  // namespace kestrune::app::shell

/*
 * Binds command rows to bodies that need little more than a constant, an environment lookup, a
 * marker file or the shared application state. Each set call pairs a row type with a lambda; some
 * answer directly, others are coroutines returning a Task. Rows that depend on an optional
 * callback in BuiltinDeps are set only when that callback is present, whereas the launch target
 * has a fallback. start_remote_play is registered by a function of its own, which takes the
 * callback that does the work.
 */
#include "app/commands/builtin.hpp"

#include <atomic>
#include <utility>

#include <filesystem>
#include <system_error>

#include "app/cli.hpp"
#include "app/shell/setup.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/config/config.hpp"

namespace kestrune::app::commands {

namespace {
using core::runtime::Task;

// Gives a lambda's return statements the row's Answer type, so bodies with several returns need no
// spelled-out return type.
template <class R>
Answer<R> reply(Reply r) {
  return r;
}
}  // namespace

// The kind is inserted as given: "camera" yields "no camera permission on this platform".
std::string no_permission_text(std::string_view kind) {
  std::string out = "no ";
  out.append(kind);
  out.append(" permission on this platform");
  return out;
}

void register_builtin_commands(Registry& registry, BuiltinDeps deps) {
  using namespace rows;
  // Copied into each lambda that uses it, since deps is gone by the time the commands run.
  const auto env = deps.env;

  registry.set<default_ui_hwaccel>([] { return reply<default_ui_hwaccel>(Reply::of(true)); });
  registry.set<mac_service_open_settings>([] { return reply<mac_service_open_settings>(Reply::null()); });
  registry.set<window_button_layout>([] { return reply<window_button_layout>(Reply::of(std::string())); });
  registry.set<drag_caps>([] { return reply<drag_caps>(Reply::of(DragCaps{})); });
  registry.set<self_update_possible>([] { return reply<self_update_possible>(Reply::of(true)); });

  if (deps.take_deep_link) {
    // An absent link is answered with null, so the page can tell it from a link that is there.
    registry.set<deep_link_take>([take = deps.take_deep_link] {
      auto link = take();
      return reply<deep_link_take>(link ? Reply::of(*link) : Reply::null());
    });
  }

  // The marker beside config.json skips one auto-connect; the request itself stays for later calls.
  auto launch_target = deps.launch_target;
  if (!launch_target) {
    // The slot is read at each call and not at registration, so a target stored in between is
    // seen. It can be empty at two levels, and either one means no target.
    launch_target = []() -> std::optional<AutoConnectTarget> {
      const auto slot = cli_launch_slot().get();
      if (!slot || !*slot) return std::nullopt;
      const auto& t = **slot;
      return AutoConnectTarget{t.id, t.pw, t.mode, t.nofullscreen};
    };
  }
  registry.set<auto_connect_target>([env, launch_target](AppHandle) {
    // With an error code these file calls report failure without throwing. If the check fails, the
    // marker counts as absent and the target is returned. If removal fails, the marker stays and
    // the next call answers null again.
    std::error_code ec;
    const auto marker = core::config::config_file_path(env).parent_path() / shell::kSkipAutoConnectMarker;
    if (std::filesystem::exists(marker, ec)) {
      std::filesystem::remove(marker, ec);
      return reply<auto_connect_target>(Reply::null());
    }
    const auto target = launch_target();
    return reply<auto_connect_target>(target ? Reply::of(*target) : Reply::null());
  });

  // Present whatever the value, the empty value included.
  registry.set<force_ac>([env] { return reply<force_ac>(Reply::of(env(kForceAcEnv).has_value())); });
  // Being a presence test as well, this answers true even for a variable set to "0". The
  // environment is consulted at each call.
  registry.set<webview_sw_painted>(
      [env] { return reply<webview_sw_painted>(Reply::of(env(kSoftwarePaintedEnv).has_value())); });

  registry.set<node_port>([](std::shared_ptr<state::AppState> s) {
    // The acquire load makes whatever was written before a release store of the port visible along
    // with the port.
    return reply<node_port>(Reply::of(s->node_port->load(std::memory_order_acquire)));
  });
  // Takes effect the next time the main window is asked to close.
  registry.set<set_tray>([](std::shared_ptr<state::AppState> s, bool enabled) {
    // The stored flag has the opposite sense: enabling the tray stores false.
    s->no_tray->store(!enabled, std::memory_order_release);
    return reply<set_tray>(Reply::null());
  });
  registry.set<mac_video_base>([](AppHandle, WindowHandle, std::uint8_t, std::uint8_t, std::uint8_t) {
    return reply<mac_video_base>(Reply::null());
  });

  if (deps.open_terminal_screen) {
    // The return type is written out because the error and the null reply are different types. The
    // error of open is passed on, while a success value is dropped.
    registry.set<terminal_session_open_screen>([open = deps.open_terminal_screen](AppHandle app, std::uint64_t id)
                                                   -> Answer<terminal_session_open_screen> {
      auto r = open(app, id);
      if (!r.ok()) return kestrune::err(std::move(r).error());
      return Reply::null();
    });
  }

  // The co_return makes this a coroutine even though it waits for nothing, so the Task type must
  // be spelled out. The refusal travels as an error value, not as an exception.
  registry.set<set_app_drag_area>([](AppHandle, std::optional<Quad>) -> Task<Answer<set_app_drag_area>> {
    co_return kestrune::err(std::string(kAppDragText));
  });
  // kind is taken by value, so the coroutine frame owns the text until the body has run.
  registry.set<open_permission_settings>([](std::string kind) -> Task<Answer<open_permission_settings>> {
    co_return kestrune::err(no_permission_text(kind));
  });
  registry.set<request_permission>([](AppHandle, std::string kind) -> Task<Answer<request_permission>> {
    co_return kestrune::err(no_permission_text(kind));
  });
  registry.set<permissions_status>(
      [](AppHandle) -> Task<Answer<permissions_status>> { co_return Reply::null(); });
  registry.set<mac_service_set>([](AppHandle, bool) -> Task<Answer<mac_service_set>> {
    // This row's error is a structure and not a plain string; only its second field carries text.
    co_return kestrune::err(AccountError{std::nullopt, std::string(kMacServiceDetail), {}, {}, {}});
  });
  if (deps.app_memory_bytes) {
    registry.set<app_memory>([bytes = deps.app_memory_bytes]() -> Task<Answer<app_memory>> {
      // The callback runs when the command does, so each answer holds a newly obtained figure.
      co_return Reply::of(bytes());
    });
  }
}

void register_start_remote_play(Registry& registry, StartRemotePlay start) {
  // The coroutine reads `start` from the closure, not from its own frame, so the registered body
  // must stay alive while a call is suspended. adapt passes the registry along with the body's
  // address, which keeps it so.
  registry.set<rows::start_remote_play>(
      [start = std::move(start)](AppHandle app, std::shared_ptr<state::AppState> state, std::string target,
                                 std::uint16_t port, std::string codec, std::string encoder, bool gamepad,
                                 bool game_mode, std::optional<std::string> quality, bool touchpad_as_mouse,
                                 std::optional<std::uint32_t> display_idx, std::optional<std::int64_t> window_hwnd,
                                 std::optional<std::string> password,
                                 std::optional<std::string> link_id) -> Task<Answer<rows::start_remote_play>> {
        // The arguments live in the coroutine frame and are used once, so the larger ones are
        // moved. Their order must match StartRemotePlay: several neighbours share a type, and
        // swapping codec and encoder would still compile.
        auto info = co_await start(std::move(app), std::move(state), std::move(target), port, std::move(codec),
                                   std::move(encoder), gamepad, game_mode, std::move(quality), touchpad_as_mouse,
                                   display_idx, window_hwnd, std::move(password), std::move(link_id));
        if (!info.ok()) co_return kestrune::err(std::move(info).error());
        co_return Reply::of(info.value());
      });
}

}  // namespace kestrune::app::commands

/*
 * Runs the one-time start-up steps in a fixed order: listeners and background threads first, then
 * the auto-connect decision and the configuration, then the optional hooks, and last the tray. The
 * threads are detached and hold their own copies of the handle, so the objects it points to must
 * live as long as they do. The safety net leaves its window work to the main thread by posting it.
 * A tray that cannot be created makes the whole setup fail, while a missing tray host is only
 * recorded in the application state.
 */
#include "app/shell/setup.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "app/deep_link_inbox.hpp"
#include "app/i18n/tr.hpp"
#include "app/cli.hpp"
#include "app/kbdhook/imp.hpp"
#include "app/state/app_state.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::shell {

namespace log = core::log;
namespace wv = platform::webview;

namespace {

// `std::thread` throws `system_error` when no thread can be started, and that ends the program
// here. Nothing joins the thread, so the body has to own whatever it uses.
template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    fatal(kSpawnFailed);
  }
}

// The thread only sleeps and posts; each look at the window happens on the main thread. The flag
// is shared by pointer because posted looks can still be waiting when the loop has ended. With a 4
// s delay and a look every 20 ms there are at most about 200 looks, and the first one that finds
// the window visible ends the wait early.
void safety_net(const AppHandle& app, std::chrono::milliseconds delay) {
  spawn_detached([app, delay] {
    // Watched through the delay: a window the page showed and the user has
    // hidden since (to the tray) stays hidden.
    auto shown = std::make_shared<std::atomic<bool>>(false);
    const auto end = std::chrono::steady_clock::now() + delay;
    for (auto now = std::chrono::steady_clock::now(); now < end && !shown->load();
         now = std::chrono::steady_clock::now()) {
      // The last sleep is cut to the time that is left, so the delay is not stretched by a whole
      // interval.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSafetyNetLook, end - now));
      app.shell->run_on_main([app, shown] {
        auto w = app.shell->window(kMainLabel);
        if (!w) return;
        if (auto visible = w->is_visible(); visible && *visible) shown->store(true);
      });
    }
    // Posted after every look, so it runs after them.
    app.shell->run_on_main([app, shown] {
      if (shown->load()) return;
      auto w = app.shell->window(kMainLabel);
      if (!w) return;
      auto visible = w->is_visible();
      // A visibility that cannot be read counts as a reason to leave the window alone, just as a
      // visible window does.
      if (!visible || *visible) return;
      log::warn(kSetupTarget, kSafetyNetShows);
      (void)w->show();
    });
  });
}

}  // namespace

std::atomic<bool>& auto_connect_launch_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void watch_second_launch(const AppHandle& app, platform::instance::ShowListener& show) {
  // Without a listening socket the watcher returns at once and its thread ends. Later, any wait
  // result other than a show request ends it too.
  if (!show.listening()) return;
  for (;;) {
    if (show.wait() != platform::instance::ShowListener::Wait::Show) return;
    show_main_window(app);
    if (auto dir = deep_link_inbox_dir(app.env)) {
      for (const auto& link : drain_deep_link_inbox(*dir, kInboxMaxAge, platform::system_clock().wall_now())) {
        deep_link::handle(app, link, deep_link::kSourceSecondLaunch);
      }
    }
  }
}

// The ids given to the items here are the ones `on_item` compares, so both places have to change
// together; the translated text is only the label. Without a default icon in the context, the tray
// configuration keeps its icon fields unset.
Result<void, std::string> create_tray(const AppHandle& app) {
  wv::TrayConfig tray;
  tray.tooltip = std::string(kTrayTooltip);
  tray.items = {{"show", i18n::tr_owned("tray.show")}, {"quit", i18n::tr_owned("tray.quit")}};
  if (app.context && app.context->default_icon) {
    tray.icon_rgba.assign(app.context->default_icon->begin(), app.context->default_icon->end());
    tray.icon_size = kIconSize;
  }
  tray.on_item = [app](const std::string& id) {
    if (id == "show") show_main_window(app);
    if (id == "quit") app.shell->exit(0);
  };
  tray.on_left_click = [app] { toggle_main_window(app); };
  auto kind = app.shell->create_tray(std::move(tray));
  if (!kind) return Err(kind.error());
  // Without any tray host the program goes on without a tray, and closing
  // the main window ends it, as with the tray switched off.
  if (*kind == wv::TrayKind::NoHost) {
    log::info(kSetupTarget, kNoTrayHost);
    // `on_close_requested` reads this flag: it lets the main window close instead of hiding it
    // where no tray could bring it back.
    if (auto st = app.states ? app.states->try_get<state::AppState>() : nullptr) st->tray_missing->store(true);
  }
  return {};
}

Result<void, std::string> run_setup_steps(const AppHandle& app, const SetupHooks& hooks,
                                          platform::instance::ShowListener show) {
  // 1.
  app.shell->listen(std::string(kPlayReadyEvent), [](const std::string& payload) {
    log::info(kSetupTarget, kPlayReadyLogged, {{"payload", payload}});
  });
  // 2.
  safety_net(app, hooks.safety_net_delay);
  // 3.
  spawn_detached([app, show = std::move(show)]() mutable { watch_second_launch(app, show); });
  // 4.
  deep_link::setup(app, hooks.run_program);
  // 5, 6.
  if (hooks.start_capability_probe && !hooks.start_capability_probe(app)) fatal(kSpawnFailed);
  // An empty hook skips its step. Only a hook that is set and answers false stops the program.
  if (hooks.start_gamepad && !hooks.start_gamepad(app)) fatal(kSpawnFailed);
  // 7. The marker is only looked at here.
  auto config_file = core::config::config_file_path(app.env);
  if (auto target = cli_launch_slot().get(); target && *target) {
    // With an error code `exists` does not throw and answers false on failure, so a marker that
    // cannot be checked counts as absent and the auto-connect goes ahead.
    std::error_code ec;
    bool skip = std::filesystem::exists(config_file.parent_path() / kSkipAutoConnectMarker, ec);
    if (!skip) auto_connect_launch_flag().store(true);
  }
  // Started for a target: the keyboard capture engages at every start and keeps it on focus loss.
  if (auto_connect_launch_flag().load()) kbdhook::auto_engage.store(true);
  // 8.
  std::vector<std::string> fell_back;
  auto config = core::config::load_config_at_start(config_file, &fell_back);
  // The name only: a value that does not read may be the permanent password.
  for (const auto& field : fell_back) log::warn(kSetupTarget, kConfigFieldDefaulted, {{"field", field}});
  // Logged before the next statement moves the configuration into the settings.
  log::info(kSetupTarget, kConfigLoaded, {{"relay", config.relay}});
  if (auto st = app.states->try_get<state::AppState>()) st->settings->set(std::move(config));
  // 9, 10.
  if (hooks.load_account) hooks.load_account(app);
  if (hooks.listen_audit_events) hooks.listen_audit_events(app);
  if (hooks.recover_recordings) hooks.recover_recordings(app);
  // 11.
  return create_tray(app);
}

}  // namespace kestrune::app::shell

// The real start-up with a test dispatcher, for the shell tests under a
// private X server: "ui_log" is logged as the page sends it, and once the
// main window's page has shown itself a second window "files-7" is opened by
// label and its page is asked to subscribe to an event and emit it, so that
// a command round trip, a window by label and events all show in the log,
// and to send a text cut in the middle of an emoji and a call over the limit;
// both pages then report how a stored theme travels between them.
// "window_button_layout" is answered by the real command table, so that the
// main window's chrome draws the layout the program gives.
//
//   kestrune-shell-harness [kestrune arguments...]

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "app/commands/shell_commands.hpp"
#include "app/entry.hpp"
#include "app/run.hpp"
#include "app/shell/role_globals.hpp"
#include "app/shell/windows.hpp"
#include "kestrune-core/log/log.hpp"

namespace {

using namespace kestrune::app;
namespace json = kestrune::core::json;
namespace log = kestrune::core::log;

constexpr std::string_view kTarget = "kestrune_app::harness";
constexpr std::string_view kProbeScript = R"JS(
window.__KESTRUNE_IPC__.invoke("ui_log", { level: "info", msg: "files global " + JSON.stringify(window.__FILES__) });
window.__KESTRUNE_IPC__.listen("harness-ping", (p) =>
  window.__KESTRUNE_IPC__.invoke("ui_log", { level: "info", msg: "heard harness-ping " + p.n })
).then(() => window.__KESTRUNE_IPC__.emit("harness-ping", { n: 5 }));
window.__KESTRUNE_IPC__.invoke("ui_log", { level: "info", msg: "cut " + "\u{1F600}".slice(0, 1) })
  .then(() => window.__KESTRUNE_IPC__.invoke("ui_log", { level: "info", msg: "the cut text was answered" }))
  .then(() => window.__KESTRUNE_IPC__.invoke("ui_log", { level: "info", msg: "x".repeat(96 * 1024 * 1024) }))
  .catch((e) => window.__KESTRUNE_IPC__.invoke("ui_log", { level: "info", msg: "the large call was refused: " + e }));
)JS";

// The theme across two web views: "files-7" reports how a stored choice
// reaches it (the storage event, the "theme-changed" event, its data-theme);
// "main" then stores dark and, two seconds later, emits the event, so the
// order of the reports tells which of the two carried the change.
constexpr std::string_view kThemeListenScript = R"JS(
(() => {
  const ipc = window.__KESTRUNE_IPC__;
  const log = (m) => ipc.invoke("ui_log", { level: "info", msg: "theme probe: " + m });
  const theme = () => document.documentElement.dataset.theme;
  window.addEventListener("storage", (e) => {
    if (e.key === "kestrune.theme.v1") log("storage event " + e.newValue + " theme " + theme());
  });
  new MutationObserver(() => log("files-7 data-theme " + theme())).observe(document.documentElement, {
    attributes: true,
    attributeFilter: ["data-theme"],
  });
  ipc.listen("theme-changed", (p) => log("theme-changed " + p + " theme " + theme())).then(() => log("files-7 listening"));
})();
)JS";
constexpr std::string_view kThemeStoreScript = R"JS(
(() => {
  const ipc = window.__KESTRUNE_IPC__;
  const log = (m) => ipc.invoke("ui_log", { level: "info", msg: "theme probe: " + m });
  try {
    localStorage.setItem("kestrune.theme.v1", "dark");
    log("main stored " + localStorage.getItem("kestrune.theme.v1"));
  } catch (e) {
    log("main cannot store: " + e);
  }
  setTimeout(() => ipc.emit("theme-changed", true), 2000);
})();
)JS";
constexpr std::string_view kThemeBootScript = R"JS(
window.__KESTRUNE_IPC__.invoke("ui_log", {
  level: "info",
  msg: "theme probe: main boot data-theme " + document.documentElement.dataset.theme +
    " stored " + localStorage.getItem("kestrune.theme.v1"),
});
)JS";

// Once the chrome of "main" has drawn its window buttons: reports their words
// per side, then presses the close button as a user would.
constexpr std::string_view kCloseButtonScript = R"JS(
(() => {
  const ipc = window.__KESTRUNE_IPC__;
  const words = (g) => (g ? [...g.querySelectorAll(".wbtn")].map((b) => b.dataset.button).join(",") : "");
  const tryPress = (left) => {
    const close = document.querySelector("header.chrome .wbtn[data-button=close]");
    if (!close) {
      if (left > 0) setTimeout(() => tryPress(left - 1), 100);
      else ipc.invoke("ui_log", { level: "info", msg: "window buttons: none drawn" });
      return;
    }
    const groups = [...document.querySelectorAll("header.chrome .wbtns")];
    const header = document.querySelector("header.chrome");
    const sides = groups.map((g) => (header.firstElementChild === g ? "left=" : "right=") + words(g)).join(" ");
    ipc.invoke("ui_log", { level: "info", msg: "window buttons: " + sides + " close=" + close.title }).then(() => close.click());
  };
  tryPress(100);
})();
)JS";

// A file "fill.request" in KESTRUNE_HOME has "main" fill its foreign child
// windows (the test places one first), as a full-screen resize does; a file
// "restart.request" restarts the process as the page would; a file
// "close-button.request" has the page press its own close button.
void watch_fill_request(const shell::AppHandle& app) {
  auto home = app.env("KESTRUNE_HOME");
  if (!home) return;
  std::filesystem::path request = std::filesystem::path(*home) / "fill.request";
  std::filesystem::path restart = std::filesystem::path(*home) / "restart.request";
  std::filesystem::path close = std::filesystem::path(*home) / "close-button.request";
  std::thread([app, request, restart, close] {
    for (int i = 0; i < 600; ++i) {
      std::error_code ec;
      if (std::filesystem::remove(close, ec)) {
        app.shell->run_on_main([app] { app.shell->evaluate_in("main", std::string(kCloseButtonScript)); });
        return;
      }
      if (std::filesystem::remove(restart, ec)) {
        // As the page asks for it: through the command check and the router.
        app.shell->run_on_main([app] {
          app.bridge->invoke(shell::Call{"main", "plugin:process|restart", json::Value::object()},
                             [](const shell::CommandResult&) {});
        });
        return;
      }
      if (std::filesystem::exists(request, ec)) {
        app.shell->run_on_main([app] {
          if (auto main = app.shell->window("main")) main->fill_child_windows();
          log::info(kTarget, "main filled its child windows");
        });
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

shell::Dispatcher make_dispatcher(const shell::AppHandle& app) {
  auto opened = std::make_shared<std::atomic<bool>>(false);
  app.shell->listen("harness-ping", [](const std::string& payload) {
    log::info(kTarget, "native listener heard harness-ping", {{"payload", payload}});
  });
  auto real = commands::make_shell_dispatcher(app);
  return [app, opened, real](const shell::Call& call, const shell::Reply& reply) {
    if (call.command == "window_button_layout") return real(call, reply);
    if (call.command != "ui_log") {
      reply(kestrune::Err(json::Value(shell::not_found_text(call.command))));
      return;
    }
    const auto* msg = call.args.find("msg");
    std::string text = msg && msg->is_string() ? *msg->if_string() : "";
    log::info(kTarget, "ui_log", {{"window", call.label}, {"msg", text}});
    reply(json::Value());
    if (call.label == "main" && !opened->exchange(true)) {
      if (auto main = app.shell->window("main")) {
        auto xid = main->native_handle();
        log::info(kTarget, "main handle", {{"xid", xid ? *xid : 0}});
      }
      watch_fill_request(app);
      shell::WindowRequest r;
      r.label = "files-7";
      r.title = "Kestrune files";
      r.width = 640;
      r.height = 420;
      r.role_script = shell::files_script(7, "Office \"PC\"\n");
      auto w = shell::open_window(app, r);
      log::info(kTarget, w ? "opened files-7" : "files-7 failed to open");
    }
    if (call.label == "main" && text.starts_with("boot:")) app.shell->evaluate_in("main", std::string(kThemeBootScript));
    if (call.label == "files-7" && text.starts_with("boot:")) {
      app.shell->evaluate_in("files-7", std::string(kProbeScript));
      app.shell->evaluate_in("files-7", std::string(kThemeListenScript));
    }
    if (call.label == "files-7" && text == "theme probe: files-7 listening") {
      app.shell->evaluate_in("main", std::string(kThemeStoreScript));
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  RunInputs in;
  in.args.assign(argv, argv + argc);
  in.shell.make_dispatcher = make_dispatcher;
  return run(in);
}

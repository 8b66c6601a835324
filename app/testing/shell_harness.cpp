// The real start-up with a test dispatcher, for the shell tests under a
// private X server: "ui_log" is logged as the page sends it, and once the
// main window's page has shown itself a second window "files-7" is opened by
// label and its page is asked to subscribe to an event and emit it, so that
// a command round trip, a window by label and events all show in the log.
//
//   kestrune-shell-harness [kestrune arguments...]

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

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
)JS";

// A file "fill.request" in KESTRUNE_HOME has "main" fill its foreign child
// windows (the test places one first), as a full-screen resize does; a file
// "restart.request" restarts the process as the page would.
void watch_fill_request(const shell::AppHandle& app) {
  auto home = app.env("KESTRUNE_HOME");
  if (!home) return;
  std::filesystem::path request = std::filesystem::path(*home) / "fill.request";
  std::filesystem::path restart = std::filesystem::path(*home) / "restart.request";
  std::thread([app, request, restart] {
    for (int i = 0; i < 600; ++i) {
      std::error_code ec;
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
  return [app, opened](const shell::Call& call, const shell::Reply& reply) {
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
    if (call.label == "files-7" && text.starts_with("boot:")) app.shell->evaluate_in("files-7", std::string(kProbeScript));
  };
}

}  // namespace

int main(int argc, char** argv) {
  RunInputs in;
  in.args.assign(argv, argv + argc);
  in.shell.make_dispatcher = make_dispatcher;
  return run(in);
}

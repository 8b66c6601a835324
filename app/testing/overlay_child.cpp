// The real start-up with the real command table, for the overlay tests under
// a private X server: a file "annot.request" in KESTRUNE_HOME has session 1,
// streaming display 0, draw one stroke into the host's store as a viewer's
// message would, so the overlay task opens its window over that monitor.
//
//   kestrune-overlay-child [kestrune arguments...]

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/annot/overlay_task.hpp"
#include "app/commands/shell_commands.hpp"
#include "app/run.hpp"
#include "kestrune-core/log/log.hpp"

namespace {

using namespace kestrune::app;
namespace wire = kestrune::core::service::wire;

void watch_annot_request(const shell::AppHandle& app) {
  auto home = app.env("KESTRUNE_HOME");
  if (!home) return;
  const std::filesystem::path request = std::filesystem::path(*home) / "annot.request";
  std::thread([app, request] {
    for (int i = 0; i < 600; ++i) {
      std::error_code ec;
      if (std::filesystem::remove(request, ec)) {
        wire::StreamReq req;
        req.display_idx = 0;
        annot::set_stream_target(1, req);
        wire::AnnotStroke stroke;
        stroke.id = 1;
        stroke.color = 0xFF3B30;
        stroke.width = 7;
        stroke.pts = {1000, 1000, 64000, 64000};
        annot::handle_host_message(app, stroke, 1, "peer-1", nullptr);
        kestrune::core::log::info("kestrune_app::harness", "annotation drawn");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  RunInputs in;
  in.args.assign(argv, argv + argc);
  in.shell.make_dispatcher = [](const shell::AppHandle& app) {
    watch_annot_request(app);
    return commands::make_shell_dispatcher(app);
  };
  return run(in);
}

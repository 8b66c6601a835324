/*
 * Words commands for the viewer program as text lines and writes them to its input pipe.
 * renderer_command_lines only builds the text; write_renderer_command finds the session's pipe and
 * writes under its mutex. Nothing is reported back: without a session or an open pipe the command
 * is dropped.
 */
#include "app/session_cmds/overlay_commands.hpp"

#include <algorithm>
#include <mutex>

#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::session_cmds {

namespace {

// A line feed ends a command, so without this the "b" of "a\nb" would arrive as a command of its
// own.
std::string line_feeds_to_spaces(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

std::vector<std::string> renderer_command_lines(const RendererCommand& command) {
  return std::visit(
      overloaded{
          [](const renderer_command::Pace& c) { return std::vector<std::string>{c.on ? "pace 1\n" : "pace 0\n"}; },
          [](const renderer_command::Hint& c) {
            return std::vector<std::string>{c.engage ? "engaged 1\n" : "engaged 0\n",
                                            c.engage ? "hint engage\n" : "hint click\n"};
          },
          [](const renderer_command::Toast& c) {
            return std::vector<std::string>{"toast " + line_feeds_to_spaces(c.text) + "\n"};
          },
          [](const renderer_command::Banner& c) {
            // Flattened before trimming, so line feeds at the ends go too: "\nhi\n" becomes " hi "
            // and then "banner hi".
            const std::string flat = line_feeds_to_spaces(c.text);
            return std::vector<std::string>{"banner " + std::string(core::text::trim(flat)) + "\n"};
          },
      },
      command);
}

void write_renderer_command(const state::AppState& state, std::uint64_t id, const RendererCommand& command) {
  auto input = play::with_session(state, id, [](play::PlaySession& s) { return s.renderer_stdin; });
  if (!input || !*input) return;
  const auto lines = renderer_command_lines(command);
  // Locked before the validity test, so the pipe cannot be closed under this mutex between the
  // test and the last line.
  std::scoped_lock hold((*input)->mu);
  if (!(*input)->pipe.valid()) return;
  // The lines of one command stay together; a line that did not go ends the command.
  for (const auto& line : lines) {
    if (!(*input)->write_held(line)) break;
  }
}

// The setting is stored even when the write is then dropped. The view's lock is released before
// the pipe's is taken, so the two are not held together here.
void set_frame_pacing(const state::AppState& state, std::uint64_t id, bool on) {
  if (auto view = play::with_session(state, id, [](play::PlaySession& s) { return s.view_state; }); view && *view) {
    std::scoped_lock hold((*view)->mu);
    (*view)->pace = on;
  }
  write_renderer_command(state, id, renderer_command::Pace{on});
}

}  // namespace kestrune::app::session_cmds

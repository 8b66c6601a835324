#pragma once
// The end of a play session: out of the session table first, the
// application's other marks of it released, then, when it existed, its
// running flag cleared (its tasks end by themselves, the hold task telling
// the page and the host), its relays closed, its programs stopped and its
// temporary files deleted. Sends nothing and emits nothing itself.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "app/viewer/startup_guard.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "platform/process.hpp"

namespace kestrune::app::commands {
class Registry;
}
namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::play {

// Killed and reaped on the blocking pool; nobody waits for it.
void reap_child_detached(platform::ChildRecord child);
// The list's paths; the shared list is left empty.
std::vector<std::filesystem::path> take_temp_files(startup::TempFiles& files);

// Idempotent; never fails. Completes once the microphone capture and the
// spare child have exited; the players may still be ending.
core::runtime::Task<> stop_play(shell::AppHandle app, std::shared_ptr<state::AppState> state, std::uint64_t id);

// start_remote_play and stop_stream.
void register_play_commands(commands::Registry& registry, shell::AppHandle app);

}  // namespace kestrune::app::play

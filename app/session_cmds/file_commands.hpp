#pragma once
// Files between the viewer and the host of a play session: a file the page
// holds or one of this user's home folder sent to the host, the host's
// folders listed and its files asked for, and a finished recording shown in
// the file manager.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/table.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::commands {
class Registry;
}
namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::session_cmds {

inline constexpr std::string_view kFileKey = "err.file";
inline constexpr std::string_view kCannotList = "cannot list the folder";
inline constexpr std::string_view kCannotGet = "dosya istenemedi";
inline constexpr std::string_view kNotARecording = "This file is not in the recordings folder.";

// The real file a page path names inside `home` (canonical, with no
// separator at its end), or none. The path is split at "/" and "\" alike, so
// a file whose own name holds "\" cannot be named this way. A leading
// separator (a root, a share, a device path) or a drive prefix is refused
// before anything is joined; ".." may step out of the home folder and back,
// but the file it lands on, links followed, must lie inside it.
std::optional<std::filesystem::path> page_path_in_home(const std::filesystem::path& home, std::string_view path);

// The bytes to the host; the audit entry (with the size) only once the
// receiver has taken the whole file. "err.session" or "err.file".
core::runtime::Task<Result<void, std::string>> send_file(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                                         std::uint64_t id, std::string name, commands::FileData data);

// A file of the home folder (HOME) to the host, audited under the last
// component of the path as the page wrote it, without a size.
core::runtime::Task<Result<void, std::string>> send_file_path(shell::AppHandle app,
                                                              std::shared_ptr<state::AppState> state,
                                                              std::uint64_t id, std::string path);

// The requests alone: the answers come later through the play session.
core::runtime::Task<Result<void, std::string>> fs_list(std::shared_ptr<state::AppState> state, std::uint64_t id,
                                                       std::string path);
core::runtime::Task<Result<void, std::string>> fs_get(std::shared_ptr<state::AppState> state, std::uint64_t id,
                                                      std::string path);

// The recording selected in the file manager, or the recordings folder opened.
Result<void, std::string> recording_reveal(const shell::AppHandle& app, const std::filesystem::path& path);

void register_file_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::session_cmds

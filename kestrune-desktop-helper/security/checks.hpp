#pragma once
// How each end of a desktop-helper pipe proves who the other is: the service
// trusts only the elevated application installed beside it in a user session;
// the application trusts only a root service from its own folder; a worker
// only the process it was started for. Every identity is read from the
// system, never from anything the peer says.
//
// LocalSystem is real and effective uid 0; "elevated" is effective uid 0. A
// process's session is the number of the local X display of its initial
// environment plus one, or 0 (no user session) without one. The installation
// is `<Program Files>/Kestrune`, Program Files being KESTRUNE_PROGRAM_FILES
// (default /opt); it is trusted only when the executable and every folder
// above it are root's and not writable by group or others (a sticky folder
// excepted), and no symbolic link lies on the way.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune-core/fs/paths.hpp"
#include "kestrune-desktop-helper/error.hpp"
#include "platform/process_identity.hpp"

namespace kestrune::desktop_helper::security {

inline constexpr std::string_view kNotLocalSystem = "helper must run as LocalSystem";
inline constexpr std::string_view kNoProgramFiles = "Program Files is unavailable";
inline constexpr std::string_view kNotInstalled = "service must be installed in Program Files\\Kestrune";
inline constexpr std::string_view kReparsePoint = "reparse point in service installation";
inline constexpr std::string_view kWritableInstallation = "service installation is writable by other users";
inline constexpr std::string_view kUnexpectedClientPid = "unexpected client PID";
inline constexpr std::string_view kNotElevated = "secure-desktop hosting requires the elevated installed app";
inline constexpr std::string_view kUnexpectedApp = "unexpected app image or session";
inline constexpr std::string_view kUntrustedService = "untrusted desktop service";
inline constexpr std::string_view kNoAppDirectory = "no app directory";

inline constexpr std::string_view kProgramFilesEnv = "KESTRUNE_PROGRAM_FILES";
inline constexpr std::string_view kDefaultProgramFiles = "/opt";
inline constexpr std::string_view kInstallFolderName = "Kestrune";
inline constexpr std::string_view kServiceImageName = "kestrune-service";
inline constexpr std::string_view kAppImageName = "kestrune";
inline constexpr std::string_view kDisplayEnv = "DISPLAY";

// What the checks read: the system's processes and files, and the Program
// Files setting as the environment held it at start (nothing: unset).
struct System {
  platform::ProcessInspector& processes;
  std::optional<std::string> program_files;
};
System system_from_env(platform::ProcessInspector& processes = platform::os_processes(),
                       const core::fs::EnvLookup& env = core::fs::process_env);

using Process = std::unique_ptr<platform::ProcessHandle>;

Result<void> require_local_system(const System& system);
Result<bool> is_local_system(platform::ProcessHandle& process);
Result<std::filesystem::path> install_dir(const System& system);
// A file of the installation that runs as root (resources/ffmpeg): trusted
// by the executable's rule, the file and every folder above it root's alone
// with no link on the way.
Result<void> check_installed_file(platform::ProcessInspector& files, const std::filesystem::path& file);
Result<std::string> process_image(platform::ProcessHandle& process);
Result<std::uint32_t> process_session(platform::ProcessHandle& process);
Result<Process> open_process(const System& system, std::uint32_t pid);
// Both paths name one existing file (a deleted image names none).
bool same_path(const System& system, const std::filesystem::path& a, const std::filesystem::path& b);

// The session a DISPLAY value stands for: ":N", ":N.S" or "unix:N" (also
// with a screen) give N + 1; anything else 0.
std::uint32_t session_of_display(std::string_view display);

// The service's and the worker's check of a pipe client; the open process on success.
Result<Process> verify_client(const System& system, std::uint32_t pid, std::optional<std::uint32_t> expected_session,
                              std::optional<std::uint32_t> expected_pid);
// The application's check of a pipe server.
Result<void> verify_server(const System& system, std::uint32_t pid);

}  // namespace kestrune::desktop_helper::security

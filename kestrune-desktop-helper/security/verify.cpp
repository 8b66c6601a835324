// The checks of a pipe's other end, in their order: the first failure is the answer.

#include "kestrune-desktop-helper/security/checks.hpp"

namespace kestrune::desktop_helper::security {

// Identifies the process at the other end of a pipe by opening its pid once and reading all its
// facts from that handle. verify_client compares the image with the application in the folder
// install_dir has checked, and hands the open handle to its caller. verify_server compares it with
// the service image beside its own executable and keeps nothing. Both call confirm_alive last,
// because what was read before counts only if the pid still means the same process.
Result<Process> verify_client(const System& system, std::uint32_t pid, std::optional<std::uint32_t> expected_session,
                              std::optional<std::uint32_t> expected_pid) {
  if (expected_pid && *expected_pid != pid) return fail(ErrorKind::PermissionDenied, kUnexpectedClientPid);
  KR_TRY(Process process, open_process(system, pid));
  KR_TRY(std::uint32_t session, process_session(*process));
  auto account = process->account();
  if (!account) return fail_os(account.error());
  if (account->effective_uid != 0) return fail(ErrorKind::PermissionDenied, kNotElevated);
  if (session == 0 || (expected_session && session != *expected_session)) {
    return fail(ErrorKind::PermissionDenied, kUnexpectedApp);
  }
  KR_TRY(std::string image, process_image(*process));
  KR_TRY(std::filesystem::path folder, install_dir(system));
  if (!same_path(system, image, folder / kAppImageName)) return fail(ErrorKind::PermissionDenied, kUnexpectedApp);
  // Still the process that was opened: its id was not handed on meanwhile.
  if (auto alive = process->confirm_alive(); !alive) return fail_os(alive.error());
  return process;
}

Result<void> verify_server(const System& system, std::uint32_t pid) {
  KR_TRY(Process process, open_process(system, pid));
  auto own = system.processes.current_image();
  if (!own) return fail_os(own.error());
  // Stricter than the client check, which looks at the effective uid alone: a server's real uid
  // must be 0 too.
  KR_TRY(bool local_system, is_local_system(*process));
  if (!local_system) return fail(ErrorKind::PermissionDenied, kUntrustedService);
  KR_TRY(std::string image, process_image(*process));
  // The expected service is found from this process's own location, so the two must be installed
  // in one folder.
  const std::filesystem::path app_dir = std::filesystem::path(own.value()).parent_path();
  if (app_dir.empty()) return fail(ErrorKind::Other, kNoAppDirectory);
  if (!same_path(system, image, app_dir / kServiceImageName)) return fail(ErrorKind::PermissionDenied, kUntrustedService);
  if (auto alive = process->confirm_alive(); !alive) return fail_os(alive.error());
  return {};
}

}  // namespace kestrune::desktop_helper::security

// Where the helper is installed, and whether that installation can be trusted.

#include "kestrune-desktop-helper/security/checks.hpp"

namespace kestrune::desktop_helper::security {
namespace {

bool writable_by_others(const platform::EntryStatus& e) {
  if (e.owner_uid != 0) return true;
  if ((e.mode & (platform::kModeGroupWrite | platform::kModeOtherWrite)) == 0) return false;
  // In a sticky folder only an entry's owner may rename or remove it.
  return !(e.is_dir && (e.mode & platform::kModeSticky) != 0);
}

// The path and every folder above it: no link, nothing unreadable (the root
// has no parent and is not looked at for these), and all of it root's alone.
Result<void> check_walk(platform::ProcessInspector& files, const std::filesystem::path& path) {
  std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
  for (;;) {
    const bool root = !p.has_relative_path();
    auto e = files.entry_status(p);
    if (!e) {
      if (!root) return fail(ErrorKind::PermissionDenied, kReparsePoint);
    } else {
      if (!root && e->is_link) return fail(ErrorKind::PermissionDenied, kReparsePoint);
      if (writable_by_others(e.value())) return fail(ErrorKind::PermissionDenied, kWritableInstallation);
    }
    if (root) return {};
    p = p.parent_path();
  }
}

}  // namespace

bool same_path(const System& system, const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = system.processes.identify(a);
  auto ib = system.processes.identify(b);
  return ia.ok() && ib.ok() && ia.value() == ib.value();
}

Result<std::filesystem::path> install_dir(const System& system) {
  const std::string program_files = system.program_files.value_or(std::string(kDefaultProgramFiles));
  if (program_files.empty()) return fail(ErrorKind::Other, kNoProgramFiles);
  const std::filesystem::path folder = std::filesystem::path(program_files) / kInstallFolderName;
  auto exe = system.processes.current_image();
  if (!exe) return fail_os(exe.error());
  const std::filesystem::path installed = folder / kServiceImageName;
  if (!same_path(system, exe.value(), installed)) return fail(ErrorKind::PermissionDenied, kNotInstalled);
  // The executable as the system names it, and the installation's own path to
  // it, which may pass through links the system's name has resolved.
  KR_TRY_VOID(check_walk(system.processes, exe.value()));
  KR_TRY_VOID(check_walk(system.processes, installed));
  return folder;
}

Result<void> check_installed_file(platform::ProcessInspector& files, const std::filesystem::path& file) {
  return check_walk(files, file);
}

}  // namespace kestrune::desktop_helper::security

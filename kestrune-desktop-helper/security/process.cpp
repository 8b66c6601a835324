// What a process is: its account, image and session.

#include "kestrune-desktop-helper/security/checks.hpp"

namespace kestrune::desktop_helper::security {
namespace {

// Reads a process's account, image and session through its platform handle and passes failed reads
// on as this module's errors. open_process supplies the handle that the other functions borrow,
// and process_session feeds the DISPLAY it finds to session_of_display, where 0 stands for no user
// session. Nothing is cached, so each call asks the system again.
constexpr std::string_view kUnixHost = "unix";

// Decimal digits only, at least one; false when the value passes `max`.
bool parse_number(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return false;
  }
  // Written only on success, so a failed parse leaves the caller's value alone.
  out = v;
  return true;
}

}  // namespace

System system_from_env(platform::ProcessInspector& processes, const core::fs::EnvLookup& env) {
  return System{processes, env(kProgramFilesEnv)};
}

Result<void> require_local_system(const System& system) {
  const platform::ProcessAccount a = system.processes.current_account();
  // Both ids must be 0: a set-uid root program started by an ordinary user has effective uid 0 but
  // keeps the user's real uid.
  if (a.real_uid != 0 || a.effective_uid != 0) return fail(ErrorKind::PermissionDenied, kNotLocalSystem);
  return {};
}

Result<bool> is_local_system(platform::ProcessHandle& process) {
  auto a = process.account();
  if (!a) return fail_os(a.error());
  return a->real_uid == 0 && a->effective_uid == 0;
}

Result<std::string> process_image(platform::ProcessHandle& process) {
  auto image = process.image_path();
  if (!image) return fail_os(image.error());
  return std::move(image).value();
}

std::uint32_t session_of_display(std::string_view display) {
  const auto colon = display.find(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view host = display.substr(0, colon);
  if (!host.empty() && host != kUnixHost) return 0;  // a display on another machine
  std::string_view rest = display.substr(colon + 1);
  const auto dot = rest.find('.');
  std::uint64_t screen = 0;
  if (dot != std::string_view::npos) {
    // The screen does not affect the result but must be a number: ":0.1" gives session 1, ":0."
    // gives 0.
    if (!parse_number(rest.substr(dot + 1), UINT32_MAX, screen)) return 0;
    rest = rest.substr(0, dot);
  }
  std::uint64_t number = 0;
  // The maximum leaves room for the one added below; 4294967295 would otherwise wrap to 0 and read
  // as no session.
  if (!parse_number(rest, UINT32_MAX - 1, number)) return 0;
  return static_cast<std::uint32_t>(number + 1);
}

Result<std::uint32_t> process_session(platform::ProcessHandle& process) {
  auto display = process.initial_env(kDisplayEnv);
  if (!display) return fail_os(display.error());
  return display.value() ? session_of_display(*display.value()) : 0u;
}

Result<Process> open_process(const System& system, std::uint32_t pid) {
  auto p = system.processes.open(pid);
  if (!p) return fail_os(p.error());
  return std::move(p).value();
}

}  // namespace kestrune::desktop_helper::security

// The program's four roles and their argument rules.

#include <charconv>

#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "kestrune-desktop-helper/service/install.hpp"
#include "kestrune-desktop-helper/service/service.hpp"
#include "kestrune-desktop-helper/worker/worker.hpp"
#include "platform/input.hpp"

namespace kestrune::desktop_helper::service {
namespace {

namespace sh = platform::service_host;

// Both security checks pass before any pipe is opened. The context keeps a reference to the pipe
// system, so `pipes` is declared first and outlives it.
Result<void> run_service(const security::System& system, const core::fs::EnvLookup& env) {
  KR_TRY_VOID(security::require_local_system(system));
  KR_TRY_VOID(security::install_dir(system));
  auto exe = sh::current_executable();
  if (!exe) return fail_os(exe.error());
  const auto folder = pipe::service_folder(env);
  auto pipes = platform::unix_pipes(folder);
  Context ctx{system, *pipes, folder, exe.value(), linux_launcher(), notify_systemd};
  // Outside a service manager the loop runs in the foreground all the same;
  // SIGTERM is the stop control either way.
  ctx.stop_signals = true;
  // Catching begins before service_main, whose loop polls for the signal through stop_requested
  // and turns it into a stop control.
  sh::catch_stop_signals();
  if (service_main(ctx) != 0) {
    // service_main answers just a code; the cause is left in last_error, with a general text when
    // none was recorded.
    return ctx.last_error ? err(*ctx.last_error) : fail(ErrorKind::Other, "desktop service failed");
  }
  return {};
}

// Takes the arguments in the order start_worker writes them: endpoint, application PID, session.
// The fixed indexes rely on main having checked for exactly five arguments. Both numbers are
// parsed before the pipe system is made, so a malformed one ends the role early with its own
// message.
Result<void> run_worker(const security::System& system, const std::vector<std::string>& args,
                        const core::fs::EnvLookup& env) {
  KR_TRY_VOID(security::require_local_system(system));
  KR_TRY_VOID(security::install_dir(system));
  const auto pid = parse_u32(args[3]);
  if (!pid) return fail(ErrorKind::InvalidData, kInvalidAppPid);
  const auto session = parse_u32(args[4]);
  if (!session) return fail(ErrorKind::InvalidData, kInvalidSession);
  const auto folder = pipe::service_folder(env);
  auto pipes = platform::unix_pipes(folder);
  worker::Deps deps{system, *pipes, folder, platform::input::os_input()};
  return worker::run(args[2], *pid, *session, deps);
}

}  // namespace

// One leading "+" is dropped, then every character must be a digit: "+7" gives 7 and "007" gives
// 7, while "", "+", "++7", "-7" and "7 " give none. 4294967295 is accepted; 4294967296 passes the
// digit check but overflows in from_chars, which reports it through `ec`.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// With no argument the role is empty and falls through to the final error. --service and --worker
// need their exact argument counts, so "--service x" is refused, while --install and --uninstall
// ignore anything after them.
Result<void> main(const std::vector<std::string>& args, const core::fs::EnvLookup& env) {
  const security::System system = security::system_from_env(platform::os_processes(), env);
  const std::string_view role = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  if (role == "--install") {
    auto manager = SystemdManager::from_env(env);
    return install(system, manager);
  }
  if (role == "--uninstall") {
    auto manager = SystemdManager::from_env(env);
    return uninstall(manager);
  }
  if (role == "--service" && args.size() == 2) return run_service(system, env);
  if (role == "--worker" && args.size() == 5) return run_worker(system, args, env);
  return fail(ErrorKind::InvalidData, kExpectedRole);
}

}  // namespace kestrune::desktop_helper::service

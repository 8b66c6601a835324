// Installation and removal of the service unit.

#include "kestrune-desktop-helper/service/install.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "kestrune-desktop-helper/service/service.hpp"
#include "platform/service_host.hpp"

namespace kestrune::desktop_helper::service {
namespace {

namespace sh = platform::service_host;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDescriptionKey = "Description=";

// The Description of an existing unit, when it has one.
std::optional<std::string> old_description(const std::filesystem::path& unit) {
  std::ifstream in(unit);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(kDescriptionKey)) return line.substr(kDescriptionKey.size());
  }
  return std::nullopt;
}

Result<void> write_unit(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail(ErrorKind::Other, "cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail(ErrorKind::Other, "cannot write " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace

std::string unit_text(const std::filesystem::path& executable, std::string_view description) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + std::string(description) + "\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=\"" + executable.string() + "\" --service\n";
  t += "User=root\n";
  t += "Restart=no\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

SystemdManager SystemdManager::from_env(const core::fs::EnvLookup& env) {
  auto pick = [&](std::string_view name, std::string_view fallback) {
    auto v = env(name);
    return std::filesystem::path(v && !v->empty() ? *v : std::string(fallback));
  };
  return SystemdManager(pick(kSystemdDirEnv, kDefaultSystemdDir), pick(kSystemctlEnv, kDefaultSystemctl));
}

Result<std::string> SystemdManager::systemctl(std::vector<std::string> args) const {
  sh::Launch spec;
  spec.program = systemctl_;
  spec.args = std::move(args);
  spec.env = sh::current_environment();
  auto done = sh::run_to_end(spec);
  if (!done) return fail_os(done.error());
  if (done->exit_code != 0) {
    return fail(ErrorKind::Other, "systemctl " + spec.args.front() + " failed with exit code " +
                                      std::to_string(done->exit_code));
  }
  return std::move(done->out);
}

Result<std::optional<std::string>> SystemdManager::registration() {
  std::error_code ec;
  if (!std::filesystem::exists(unit_path(), ec)) return std::optional<std::string>();
  return std::optional<std::string>(old_description(unit_path()).value_or(std::string(kDisplayName)));
}

Result<void> SystemdManager::register_service(const std::filesystem::path& executable, std::string_view description) {
  KR_TRY_VOID(write_unit(unit_path(), unit_text(executable, description)));
  KR_TRY_VOID(systemctl({"daemon-reload"}));
  KR_TRY_VOID(systemctl({"enable", std::string(kUnitFile)}));
  return {};
}

Result<void> SystemdManager::unregister() {
  (void)systemctl({"disable", std::string(kUnitFile)});
  std::error_code ec;
  if (!std::filesystem::remove(unit_path(), ec) && ec) {
    return fail(ErrorKind::Other, "cannot remove " + unit_path().string() + ": " + ec.message());
  }
  KR_TRY_VOID(systemctl({"daemon-reload"}));
  return {};
}

Result<void> SystemdManager::start() {
  KR_TRY_VOID(systemctl({"start", "--no-block", std::string(kUnitFile)}));
  return {};
}

void SystemdManager::request_stop() { (void)systemctl({"stop", "--no-block", std::string(kUnitFile)}); }

Result<UnitState> SystemdManager::state() {
  KR_TRY(std::string out, systemctl({"show", std::string(kUnitFile), "--property=ActiveState,StatusErrno"}));
  UnitState s;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "ActiveState=active") s.running = true;
    if (line == "ActiveState=inactive" || line == "ActiveState=failed") s.stopped = true;
    if (line.starts_with("StatusErrno=")) {
      s.exit_code = parse_u32(std::string_view(line).substr(12)).value_or(0);
    }
  }
  return s;
}

Result<void> stop_and_wait(ServiceManager& m) {
  m.request_stop();
  for (int round = 0; round < kStopRounds; ++round) {
    KR_TRY(UnitState s, m.state());
    if (s.stopped) return {};
    std::this_thread::sleep_for(kStatePoll);
  }
  return fail(ErrorKind::TimedOut, kDidNotStop);
}

Result<void> install(const security::System& system, ServiceManager& m) {
  KR_TRY_VOID(security::install_dir(system));
  auto exe = system.processes.current_image();
  if (!exe) return fail_os(exe.error());
  KR_TRY(std::optional<std::string> registered, m.registration());
  std::string description(kDisplayName);
  if (registered) {
    KR_TRY_VOID(stop_and_wait(m));
    description = *registered;
  }
  KR_TRY_VOID(m.register_service(exe.value(), description));
  KR_TRY_VOID(m.start());
  const auto until = Clock::now() + kStartWait;
  UnitState s;
  for (;;) {
    KR_TRY(s, m.state());
    if (s.running) return {};
    if (s.stopped || Clock::now() >= until) break;
    std::this_thread::sleep_for(kStatePoll);
  }
  return fail(ErrorKind::Other, std::string(kStartupFailed) + std::to_string(s.exit_code) + ")");
}

Result<void> uninstall(ServiceManager& m) {
  KR_TRY(std::optional<std::string> registered, m.registration());
  if (!registered) return {};
  KR_TRY_VOID(stop_and_wait(m));
  KR_TRY_VOID(m.unregister());
  return {};
}

}  // namespace kestrune::desktop_helper::service

#pragma once
// The service's registration with the service manager: written, enabled and
// started by --install, stopped and removed by --uninstall. The manager is a
// seam: on Linux the systemd unit KestruneDesktop.service driven with
// systemctl through argument vectors; in memory for tests (memory_manager.hpp).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrune-core/fs/paths.hpp"
#include "kestrune-desktop-helper/error.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"

namespace kestrune::desktop_helper::service {

inline constexpr std::string_view kUnitFile = "KestruneDesktop.service";
inline constexpr std::string_view kSystemdDirEnv = "KESTRUNE_SYSTEMD_DIR";
inline constexpr std::string_view kDefaultSystemdDir = "/etc/systemd/system";
inline constexpr std::string_view kSystemctlEnv = "KESTRUNE_SYSTEMCTL";
inline constexpr std::string_view kDefaultSystemctl = "/usr/bin/systemctl";
inline constexpr auto kStartWait = std::chrono::seconds(10);
inline constexpr auto kStopWait = std::chrono::seconds(10);
inline constexpr auto kStatePoll = std::chrono::milliseconds(50);
inline constexpr unsigned kUnitFileMode = 0644;
// The end of a failed install's text when the unit it wrote stays.
inline constexpr std::string_view kUnitStays = " (the unit stays: ";

// The service's state as the manager reports it, and the code it ended with.
struct UnitState {
  bool running = false;
  bool stopped = false;
  std::uint32_t exit_code = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The registered service's description; none when it is not registered.
  virtual Result<std::optional<std::string>> registration() = 0;
  // Registers the service (or rewrites its registration) to run `executable`
  // --service, started with the system. A failure leaves the registration
  // as it was before the call.
  virtual Result<void> register_service(const std::filesystem::path& executable, std::string_view description) = 0;
  virtual Result<void> unregister() = 0;
  // Asks for a start or a stop without waiting for it; a stop of a stopped
  // service is refused, and nobody needs to know.
  virtual Result<void> start() = 0;
  virtual void request_stop() = 0;
  virtual Result<UnitState> state() = 0;
};

// The unit's whole text.
std::string unit_text(const std::filesystem::path& executable, std::string_view description);

class SystemdManager final : public ServiceManager {
 public:
  SystemdManager(std::filesystem::path unit_dir, std::filesystem::path systemctl)
      : unit_dir_(std::move(unit_dir)), systemctl_(std::move(systemctl)) {}
  static SystemdManager from_env(const core::fs::EnvLookup& env);
  std::filesystem::path unit_path() const { return unit_dir_ / std::string(kUnitFile); }

  Result<std::optional<std::string>> registration() override;
  Result<void> register_service(const std::filesystem::path& executable, std::string_view description) override;
  Result<void> unregister() override;
  Result<void> start() override;
  void request_stop() override;
  Result<UnitState> state() override;

 private:
  Result<std::string> systemctl(std::vector<std::string> args) const;
  std::filesystem::path unit_dir_;
  std::filesystem::path systemctl_;
};

// Stops the service and waits until the manager reports it stopped, at
// most `wait` (each state query counted in it, however long it takes).
Result<void> stop_and_wait(ServiceManager& manager, std::chrono::steady_clock::duration wait = kStopWait);
Result<void> install(const security::System& system, ServiceManager& manager);
Result<void> uninstall(ServiceManager& manager);

}  // namespace kestrune::desktop_helper::service

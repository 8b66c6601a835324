#pragma once
// The desktop helper service: it accepts each verified application on the
// service pipe, starts a worker of this executable for it on the
// application's display, answers with the worker's endpoint, and ends every
// worker when the application or the service ends. Also the program's roles
// and its installation as a systemd unit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrune-core/fs/paths.hpp"
#include "kestrune-desktop-helper/error.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"
#include "platform/pipe.hpp"
#include "platform/random.hpp"
#include "platform/service_host.hpp"

namespace kestrune::desktop_helper::service {

inline constexpr std::string_view kServiceName = "KestruneDesktop";
inline constexpr std::string_view kDisplayName = "Kestrune Desktop";
inline constexpr std::string_view kEventExists = "worker cancel event already exists";
inline constexpr std::size_t kMaxWorkers = 16;
inline constexpr auto kAcceptPoll = std::chrono::milliseconds(25);
inline constexpr auto kCancelGrace = std::chrono::seconds(2);
inline constexpr auto kShutdownWait = std::chrono::seconds(2);
inline constexpr auto kShutdownPoll = std::chrono::milliseconds(10);

// Control codes and results as the service manager speaks them.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::uint32_t kServiceSpecificError = 1066;

enum class ServiceState : std::uint32_t { Stopped = 1, StopPending = 3, Running = 4 };
inline constexpr std::uint32_t kOwnProcess = 0x10;
inline constexpr std::uint32_t kAcceptStopShutdown = 5;

struct ServiceStatus {
  std::uint32_t service_type = kOwnProcess;
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Where reported states go: the service manager, or a test's record.
using StatusSink = std::function<void(const ServiceStatus&)>;
// sd_notify: READY=1, STOPPING=1, ERRNO=1066.
void notify_systemd(const ServiceStatus& status);

// The steps of a worker start that reach the system; a test fails any of them.
struct Launcher {
  // Enabling the three privileges: no Linux counterpart (root holds them).
  std::function<Result<void>()> enable_privileges = [] { return Result<void>{}; };
  // The worker's environment: the service's own plus the application's
  // DISPLAY and XAUTHORITY from its initial environment.
  std::function<Result<std::vector<std::string>>(platform::ProcessHandle& app)> worker_environment;
  std::function<Result<platform::service_host::CreatedEvent>(const std::filesystem::path&)> create_event;
  std::function<Result<std::unique_ptr<platform::service_host::Child>>(const platform::service_host::Launch&)> start;
  std::function<Result<std::unique_ptr<platform::service_host::ProcessEnd>>(std::uint32_t pid)> open_app;
};
Launcher linux_launcher();

struct WorkerEntry {
  std::unique_ptr<platform::service_host::Child> process;  // the job: its group
  std::unique_ptr<platform::service_host::Event> cancel;
  std::filesystem::path cancel_file;
  std::filesystem::path socket_file;  // the worker's pipe, left behind when it is killed
  std::unique_ptr<platform::service_host::ProcessEnd> app;
  std::optional<std::chrono::steady_clock::time_point> app_gone_at;
  WorkerEntry() = default;
  WorkerEntry(WorkerEntry&& o) noexcept { *this = std::move(o); }
  WorkerEntry& operator=(WorkerEntry&& o) noexcept;
  // Closes the job (the worker ends with it) and removes the event's file
  // and a socket the worker left.
  ~WorkerEntry();

 private:
  void release();
};

struct Context {
  security::System system;
  platform::PipeSystem& pipes;
  std::filesystem::path service_folder;
  std::filesystem::path executable;
  Launcher launcher;
  StatusSink report;
  platform::RandomSource& random = platform::os_random();
  // Raised by the control handler; also by SIGTERM when `stop_signals` is set.
  std::atomic<bool> stop{false};
  bool stop_signals = false;

  // The error that ended the loop, for the program's exit line.
  std::optional<Error> last_error;

  std::mutex table_mu;
  std::vector<WorkerEntry> workers;
};

// 32 lower-case hexadecimal digits of 128 random bits after the worker prefix.
std::string worker_endpoint(platform::RandomSource& random);

std::uint32_t control_handler(Context& ctx, std::uint32_t control);
// The service's life: RUNNING once the first pipe listens, then the accept
// loop until a stop, then the shutdown. Answers the exit code reported with
// STOPPED (0, or 1066 after an error).
std::uint32_t service_main(Context& ctx);

// Removes what killed workers of an earlier run left in the service folder:
// their sockets that nobody listens on and their cancel events' FIFOs. Only
// once the service pipe is this process's, so no live service owns them.
void clear_stale_worker_files(const std::filesystem::path& service_folder);

// Under the table lock.
void reap_workers(Context& ctx);
void drop_exited_workers(Context& ctx);
Result<void> start_worker(Context& ctx, platform::PipeHandle& client, std::uint32_t pid,
                          platform::ProcessHandle& app, std::uint32_t session);

// --- the program's roles

inline constexpr std::string_view kExitPrefix = "Kestrune desktop service: ";
inline constexpr std::string_view kExpectedRole = "expected --install, --uninstall or --service";
inline constexpr std::string_view kInvalidAppPid = "invalid app PID";
inline constexpr std::string_view kInvalidSession = "invalid session";
inline constexpr std::string_view kStartupFailed = "desktop service startup failed (";
inline constexpr std::string_view kDidNotStop = "desktop service did not stop";

// An optional "+" and decimal digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The program entry over the arguments (argument 0 the program's name).
Result<void> main(const std::vector<std::string>& args, const core::fs::EnvLookup& env = core::fs::process_env);

}  // namespace kestrune::desktop_helper::service

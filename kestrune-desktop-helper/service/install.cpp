// Installation and removal of the service unit.

#include "kestrune-desktop-helper/service/install.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/bytes.hpp"
#include "common/os_error.hpp"
#include "kestrune-core/fs/atomic_write.hpp"
#include "kestrune-desktop-helper/service/service.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/service_host.hpp"

namespace kestrune::desktop_helper::service {
namespace {

namespace sh = platform::service_host;
using Clock = std::chrono::steady_clock;

// Installs and removes the systemd unit of the service by writing its file and running systemctl.
// install vets the installation folder, stops a service that is already registered, rewrites the
// unit, starts it and polls until it runs; uninstall stops the service before taking the unit
// away. Both work through ServiceManager, which SystemdManager implements with the unit file and
// systemctl as its only record, so state is queried afresh each time.
constexpr std::string_view kDescriptionKey = "Description=";
constexpr std::size_t kMaxUnitBytes = 64 * 1024;

// The last line of a program's messages that says something.
std::string last_line(std::string_view text) {
  std::string_view last;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a newline, end is npos and substr takes all that is left, so an unterminated final
    // line counts too.
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Blank lines do not replace an earlier one: "a\nb\n\n" gives "b".
    if (!line.empty()) last = line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::string(last);
}

// The Description of an existing unit, when it has one.
std::optional<std::string> old_description(const std::filesystem::path& unit) {
  std::ifstream in(unit);
  std::string line;
  // The first match wins. A file that cannot be opened fails the first getline and so gives no
  // description.
  while (std::getline(in, line)) {
    if (line.starts_with(kDescriptionKey)) return line.substr(kDescriptionKey.size());
  }
  return std::nullopt;
}

std::string unit_write_failure(const std::filesystem::path& path, const std::error_code& ec) {
  return "cannot write " + path.string() + ": " + os_error_text(ec);
}

// Complete or not at all, root's and 0644 whatever the umask, never through a link at the temporary's name.
Result<void> write_unit(const std::filesystem::path& path, const std::string& text) {
  const auto dir = path.parent_path();
  if (auto made = platform::create_dirs(dir, 0755); !made) return fail(ErrorKind::Other, unit_write_failure(path, made.error()));
  // The temporary lies in the unit's own folder, so the rename stays on one file system and swaps
  // the file in a single step. Process id and random number keep two writers from choosing the
  // same name.
  const std::string temp =
      core::fs::temp_file_name(path.filename().string(), platform::current_pid(), platform::os_random().next_u64());
  platform::NewFileOptions options;
  options.mode = kUnitFileMode;
  options.exact_mode = true;
  if (auto written = platform::write_new_file(dir, temp, as_bytes(text), options); !written) {
    return fail(ErrorKind::Other, unit_write_failure(path, written.error()));
  }
  if (auto moved = platform::rename_replace(dir / temp, path); !moved) {
    // Without this a failed rename would leave the temporary behind in the unit folder.
    platform::remove_quietly(dir / temp);
    return fail(ErrorKind::Other, unit_write_failure(path, moved.error()));
  }
  return {};
}

// What was at the unit's name before a rewrite, so a failed one can be undone.
struct EarlierUnit {
  bool known = true;                // false: it could not be read
  std::optional<std::string> text;  // none: there was no unit
};

EarlierUnit earlier_unit(const std::filesystem::path& path) {
  auto text = platform::read_small_regular_file(path, kMaxUnitBytes);
  if (text) return EarlierUnit{true, std::move(text).value()};
  // A missing file is a known state, undone by deleting the new unit. Other read errors leave
  // known false, so that register_service does not remove a unit whose text it could not save.
  if (text.error() == std::errc::no_such_file_or_directory) return EarlierUnit{true, std::nullopt};
  return EarlierUnit{false, std::nullopt};
}

}  // namespace

// The quotes in ExecStart keep a path with spaces in one piece. With Type=notify systemd reports
// the unit active only once the service has said it is ready, which is what install waits for.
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
    // A variable that is set but empty counts as unset.
    auto v = env(name);
    return std::filesystem::path(v && !v->empty() ? *v : std::string(fallback));
  };
  return SystemdManager(pick(kSystemdDirEnv, kDefaultSystemdDir), pick(kSystemctlEnv, kDefaultSystemctl));
}

// args needs at least one entry, since the first is named in the failure message. Failing to run
// the program and a non-zero exit code are both errors; on success the result is its standard
// output.
Result<std::string> SystemdManager::systemctl(std::vector<std::string> args) const {
  sh::Launch spec;
  spec.program = systemctl_;
  spec.args = std::move(args);
  spec.env = sh::current_environment();
  auto done = sh::run_to_end(spec);
  if (!done) return fail(ErrorKind::Other, "cannot run " + systemctl_.string() + ": " + done.error().to_string());
  if (done->exit_code != 0) {
    // systemctl says why on its standard error; its last line is the reason.
    std::string text = systemctl_.string() + " " + spec.args.front() + " failed with exit code " +
                       std::to_string(done->exit_code);
    if (const std::string reason = last_line(done->errors); !reason.empty()) text += ": " + reason;
    return fail(ErrorKind::Other, text);
  }
  return std::move(done->out);
}

Result<std::optional<std::string>> SystemdManager::registration() {
  std::error_code ec;
  if (!std::filesystem::exists(unit_path(), ec)) return std::optional<std::string>();
  // The unit file's existence is the registration; one without a Description still counts and gets
  // the display name.
  return std::optional<std::string>(old_description(unit_path()).value_or(std::string(kDisplayName)));
}

Result<void> SystemdManager::register_service(const std::filesystem::path& executable, std::string_view description) {
  // Must be read before write_unit replaces the file, or there is nothing to go back to.
  const EarlierUnit before = earlier_unit(unit_path());
  KR_TRY_VOID(write_unit(unit_path(), unit_text(executable, description)));
  auto registered = systemctl({"daemon-reload"});
  if (registered) registered = systemctl({"enable", std::string(kUnitFile)});
  if (registered) return {};
  // No half-made registration: the unit goes back to what it was.
  Error failure = registered.error();
  // Three cases: an earlier text is written back, a unit that did not exist before is removed, and
  // an unreadable one is left as it now stands.
  bool undone = before.known;
  if (undone && before.text) {
    undone = write_unit(unit_path(), *before.text).ok();
  } else if (undone) {
    std::error_code ec;
    std::filesystem::remove(unit_path(), ec);
    undone = !ec;
  }
  // The reload makes systemd drop the new text as well. Its result is ignored, because the first
  // failure is the one to report.
  if (undone) {
    (void)systemctl({"daemon-reload"});
  } else {
    failure.message += std::string(kUnitStays) + unit_path().string() + ")";
  }
  return err(std::move(failure));
}

Result<void> SystemdManager::unregister() {
  (void)systemctl({"disable", std::string(kUnitFile)});
  std::error_code ec;
  // remove returns false without an error when the file is already gone, and that counts as done.
  if (!std::filesystem::remove(unit_path(), ec) && ec) {
    return fail(ErrorKind::Other, "cannot remove " + unit_path().string() + ": " + ec.message());
  }
  KR_TRY_VOID(systemctl({"daemon-reload"}));
  return {};
}

Result<void> SystemdManager::start() {
  // With --no-block systemctl returns once the job is queued, so success here does not mean the
  // service is up; install polls for that.
  KR_TRY_VOID(systemctl({"start", "--no-block", std::string(kUnitFile)}));
  return {};
}

// Returns nothing and does not wait; stop_and_wait learns the outcome from state().
void SystemdManager::request_stop() { (void)systemctl({"stop", "--no-block", std::string(kUnitFile)}); }

Result<UnitState> SystemdManager::state() {
  KR_TRY(std::string out, systemctl({"show", std::string(kUnitFile), "--property=ActiveState,StatusErrno"}));
  UnitState s;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // "activating" and "deactivating" set neither flag, so the callers keep polling through them.
    if (line == "ActiveState=active") s.running = true;
    if (line == "ActiveState=inactive" || line == "ActiveState=failed") s.stopped = true;
    if (line.starts_with("StatusErrno=")) {
      // 12 is the length of "StatusErrno=", so "StatusErrno=13" gives 13; text that is not a
      // number gives 0.
      s.exit_code = parse_u32(std::string_view(line).substr(12)).value_or(0);
    }
  }
  return s;
}

Result<void> stop_and_wait(ServiceManager& m, Clock::duration wait) {
  // A deadline, not a count of rounds: each query starts a program, whose time counts too.
  const auto until = Clock::now() + wait;
  m.request_stop();
  for (;;) {
    KR_TRY(UnitState s, m.state());
    if (s.stopped) return {};
    const auto now = Clock::now();
    // Tested after the query, so the state is read at least once even with a wait of zero.
    if (now >= until) break;
    // The last sleep is cut to the time left, so the wait does not overrun by a whole poll
    // interval.
    std::this_thread::sleep_for(std::min<Clock::duration>(kStatePoll, until - now));
  }
  return fail(ErrorKind::TimedOut, kDidNotStop);
}

Result<void> install(const security::System& system, ServiceManager& m) {
  // Comes first so that an installation which fails the check changes nothing; the folder itself
  // is not needed here.
  KR_TRY_VOID(security::install_dir(system));
  auto exe = system.processes.current_image();
  if (!exe) return fail_os(exe.error());
  KR_TRY(std::optional<std::string> registered, m.registration());
  std::string description(kDisplayName);
  if (registered) {
    // The old service has to be down before its unit is replaced; if it does not stop in time,
    // install ends with the unit untouched.
    KR_TRY_VOID(stop_and_wait(m));
    // A reinstall keeps the description the unit already had.
    description = *registered;
  }
  KR_TRY_VOID(m.register_service(exe.value(), description));
  KR_TRY_VOID(m.start());
  const auto until = Clock::now() + kStartWait;
  // Declared outside the loop because the failure message needs the exit code of the last state
  // read.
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
  // Nothing registered is success, so uninstall can be repeated.
  if (!registered) return {};
  // A service that does not stop keeps its unit, so it can still be managed and the removal tried
  // again.
  KR_TRY_VOID(stop_and_wait(m));
  KR_TRY_VOID(m.unregister());
  return {};
}

}  // namespace kestrune::desktop_helper::service

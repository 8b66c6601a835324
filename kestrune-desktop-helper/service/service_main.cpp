// The service's accept loop, the worker table and the worker start.

#include <algorithm>
#include <thread>

#include "common/bytes.hpp"
#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "kestrune-desktop-helper/reply.hpp"
#include "kestrune-desktop-helper/service/service.hpp"
#include "kestrune-desktop-helper/worker/worker.hpp"

namespace kestrune::desktop_helper::service {
namespace {

namespace sh = platform::service_host;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kXauthority = "XAUTHORITY";

void report(Context& ctx, ServiceState state, std::uint32_t controls = 0, std::uint32_t code = 0) {
  if (ctx.report) ctx.report(ServiceStatus{kOwnProcess, state, controls, code});
}

// Drops the service's own display variables first, so that a variable the application lacks is
// absent for the worker instead of being inherited from the service.
Result<std::vector<std::string>> environment_for(platform::ProcessHandle& app) {
  std::vector<std::string> env;
  for (auto& e : sh::current_environment()) {
    if (e.starts_with("DISPLAY=") || e.starts_with("XAUTHORITY=")) continue;
    env.push_back(std::move(e));
  }
  for (std::string_view name : {security::kDisplayEnv, kXauthority}) {
    // Two different outcomes: a failed read ends the worker start, while a variable the
    // application simply does not have is skipped.
    auto value = app.initial_env(name);
    if (!value) return fail_os(value.error());
    if (value.value()) env.push_back(std::string(name) + "=" + *value.value());
  }
  return env;
}

// An empty table counts as ended, so a shutdown without workers does not sleep.
bool all_ended(std::vector<WorkerEntry>& workers) {
  for (auto& w : workers) {
    if (!w.process->ended()) return false;
  }
  return true;
}

// Asks all workers to end before waiting for any, so they share one limit of 2 s instead of taking
// 2 s each. The table lock is held throughout.
void shutdown(Context& ctx, bool failed) {
  std::scoped_lock lock(ctx.table_mu);
  for (auto& w : ctx.workers) (void)w.cancel->set();
  const auto until = Clock::now() + kShutdownWait;
  while (!all_ended(ctx.workers) && Clock::now() < until) std::this_thread::sleep_for(kShutdownPoll);
  // Destroying the entries kills the workers still running and removes their files, so this comes
  // before STOPPED is reported.
  ctx.workers.clear();
  report(ctx, ServiceState::Stopped, 0, failed ? kServiceSpecificError : 0);
}

// Turns a caught signal into the stop control. The check of ctx.stop makes that happen once;
// without it each further call would report STOP_PENDING again.
bool stop_requested(Context& ctx) {
  if (ctx.stop_signals && sh::stop_signalled() && !ctx.stop.load()) (void)control_handler(ctx, kControlStop);
  return ctx.stop.load();
}

}  // namespace

// Releases what this entry held before taking over the other's, which kills a worker still running
// here. reap_workers depends on that: erase_if moves later entries over the erased ones. The
// source is left with null pointers and empty paths, so its own destructor touches neither the
// process nor the files. Without the self check an entry would kill its own worker.
WorkerEntry& WorkerEntry::operator=(WorkerEntry&& o) noexcept {
  if (this == &o) return *this;
  release();
  process = std::move(o.process);
  cancel = std::move(o.cancel);
  cancel_file = std::exchange(o.cancel_file, {});
  socket_file = std::exchange(o.socket_file, {});
  app = std::move(o.app);
  app_gone_at = std::exchange(o.app_gone_at, std::nullopt);
  return *this;
}

WorkerEntry::~WorkerEntry() { release(); }

// Works on an empty or moved-from entry, where each step is skipped. The group is killed before
// the socket is looked at, because remove_stale_socket is meant for sockets nobody listens on any
// more. Failures to remove files are ignored, as this runs in a destructor.
void WorkerEntry::release() {
  if (process) {
    process->kill_group();
    process->try_reap();
  }
  if (!cancel_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(cancel_file, ec);
  }
  // A worker that ended by itself took its socket along; a killed one did not.
  if (!socket_file.empty()) (void)platform::remove_stale_socket(socket_file);
  process.reset();
  cancel.reset();
  cancel_file.clear();
  socket_file.clear();
  app.reset();
}

// A stop with code 0 sends nothing; after an error the text is "ERRNO=1066".
void notify_systemd(const ServiceStatus& status) {
  switch (status.state) {
    case ServiceState::Running: sh::notify_service_manager("READY=1"); break;
    case ServiceState::StopPending: sh::notify_service_manager("STOPPING=1"); break;
    case ServiceState::Stopped:
      if (status.win32_exit_code != 0) sh::notify_service_manager("ERRNO=" + std::to_string(status.win32_exit_code));
      break;
  }
}

// Each step wraps a platform call and turns its error into this program's error type.
// enable_privileges keeps its default, which succeeds.
Launcher linux_launcher() {
  Launcher l;
  l.worker_environment = environment_for;
  l.create_event = [](const std::filesystem::path& p) -> Result<sh::CreatedEvent> {
    auto made = sh::create_event(p);
    if (!made) return fail_os(made.error());
    return std::move(made).value();
  };
  l.start = [](const sh::Launch& spec) -> Result<std::unique_ptr<sh::Child>> {
    auto child = sh::launch(spec);
    if (!child) return fail_os(child.error());
    return std::move(child).value();
  };
  l.open_app = [](std::uint32_t pid) -> Result<std::unique_ptr<sh::ProcessEnd>> {
    auto end = sh::watch_process(pid);
    if (!end) return fail_os(end.error());
    return std::move(end).value();
  };
  return l;
}

// Each 64-bit draw gives 16 digits, highest four bits first, as the shift runs 60, 56, down to 0.
// Leading zeros are kept, so a draw of 0x1f becomes fourteen zeros and "1f", and the names all
// have the same length.
std::string worker_endpoint(platform::RandomSource& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(pipe::kWorkerPipePrefix);
  for (int draw = 0; draw < 2; ++draw) {
    const std::uint64_t v = random.next_u64();
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
  }
  return out;
}

// May run on another thread than the loop, as the in-memory manager does, hence the atomic flag.
// It does not wait for the stop: service_main sees the flag at its next pass.
std::uint32_t control_handler(Context& ctx, std::uint32_t control) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      // Reported before the loop can see the flag, so "stopped" never comes first.
      report(ctx, ServiceState::StopPending);
      ctx.stop.exchange(true);
      return kNoError;
    case kControlInterrogate: return kNoError;
    default: return kCallNotImplemented;
  }
}

void clear_stale_worker_files(const std::filesystem::path& service_folder) {
  const auto socket_prefix = platform::pipe_file_name(pipe::kWorkerPipePrefix);
  const std::string event_prefix = worker::event_path({}, pipe::kCancelEventPrefix).string();
  if (!socket_prefix) return;
  // A name matches when exactly kWorkerDigits hexadecimal digits follow the prefix and nothing
  // else does, so other files in the folder stay.
  const auto ours = [](std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    const std::string_view digits = name.substr(prefix.size());
    return digits.size() == pipe::kWorkerDigits && std::all_of(digits.begin(), digits.end(), is_hex_digit);
  };
  std::error_code ec;
  // If the folder cannot be opened, the error code form yields an end iterator and the loop does
  // nothing.
  for (const auto& entry : std::filesystem::directory_iterator(service_folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (ours(name, *socket_prefix)) {
      (void)platform::remove_stale_socket(entry.path());
    } else if (ours(name, event_prefix)) {
      std::error_code kind_ec;
      // symlink_status does not follow links, so a link or a regular file with a matching name is
      // left in place.
      if (entry.symlink_status(kind_ec).type() == std::filesystem::file_type::fifo) {
        std::filesystem::remove(entry.path(), kind_ec);
      }
    }
  }
}

// Ends workers in two steps. When the application is first seen gone, the worker is asked to
// cancel and the time is noted; the entry goes once the worker has ended or 2 s have passed. With
// the application seen gone at 10.0 s, a worker still running stays at 11.9 s and is killed by its
// entry's removal at the first pass from 12.0 s on.
void reap_workers(Context& ctx) {
  const auto now = Clock::now();
  std::erase_if(ctx.workers, [&](WorkerEntry& w) {
    if (!w.app_gone_at && w.app->ended()) {
      (void)w.cancel->set();
      w.app_gone_at = now;
    }
    if (w.process->ended()) return true;
    return w.app_gone_at && now - *w.app_gone_at >= kCancelGrace;
  });
}

// Run just before the count is compared with the limit, so workers that ended since the last reap
// do not take up places.
void drop_exited_workers(Context& ctx) {
  std::erase_if(ctx.workers, [](WorkerEntry& w) { return w.process->ended(); });
}

// `entry` owns each piece as soon as it exists, so an early return at any later step kills a
// started worker and removes its event file through the destructor. The cancel event is made
// before the launch, and the client gets its reply after the entry is in the table.
Result<void> start_worker(Context& ctx, platform::PipeHandle& client, std::uint32_t pid, platform::ProcessHandle& app,
                          std::uint32_t session) {
  const std::string endpoint = worker_endpoint(ctx.random);
  KR_TRY_VOID(ctx.launcher.enable_privileges());
  KR_TRY(std::vector<std::string> env, ctx.launcher.worker_environment(app));
  KR_TRY(std::string event_name, pipe::cancel_event_name(endpoint));
  WorkerEntry entry;
  const auto event_file = worker::event_path(ctx.service_folder, event_name);
  KR_TRY(sh::CreatedEvent made, ctx.launcher.create_event(event_file));
  // Only an event this start made is removed again.
  if (made.existed) return fail(ErrorKind::Other, kEventExists);
  entry.cancel = std::move(made.event);
  entry.cancel_file = event_file;
  if (auto name = platform::pipe_file_name(endpoint)) entry.socket_file = ctx.service_folder / std::string(*name);

  sh::Launch launch;
  launch.program = ctx.executable;
  launch.args = {"--worker", endpoint, std::to_string(pid), std::to_string(session)};
  launch.env = std::move(env);
  launch.cwd = ctx.executable.parent_path();
  // A group of its own lets release() kill the worker's group without hitting the service.
  launch.own_group = true;
  launch.null_streams = true;
  KR_TRY(entry.process, ctx.launcher.start(launch));
  KR_TRY(entry.app, ctx.launcher.open_app(pid));
  // Read before the move, which leaves entry.process null.
  const std::uint32_t worker_pid = entry.process->pid();
  ctx.workers.push_back(std::move(entry));
  // A lost reply costs nothing: the worker ends when nobody comes within 10 s.
  (void)pipe::write_frame(client, Reply{Reply::Endpoint{endpoint, worker_pid}});
  return {};
}

// Serves one client at a time on the calling thread. A failure of the listening pipe ends the
// service with 1066, while a failure with one client ends that client's turn. Every way out goes
// through shutdown, which reports STOPPED.
std::uint32_t service_main(Context& ctx) {
  auto listening = pipe::create_instance(ctx.pipes, pipe::kServicePipe, true);
  if (!listening) {
    ctx.last_error = listening.error();
    shutdown(ctx, true);
    return kServiceSpecificError;
  }
  // The service pipe is ours now: nobody else's workers can be about.
  clear_stale_worker_files(ctx.service_folder);
  report(ctx, ServiceState::Running, kAcceptStopShutdown);
  pipe::Pipe listener = std::move(listening).value();
  bool failed = false;
  for (;;) {
    if (stop_requested(ctx)) {
      // Closed ahead of shutdown, which may wait 2 s for workers, so no client connects to a
      // service that is ending.
      listener.reset();
      break;
    }
    {
      std::scoped_lock lock(ctx.table_mu);
      reap_workers(ctx);
    }
    auto connected = pipe::poll_connect(*listener);
    if (!connected) {
      ctx.last_error = connected.error();
      failed = true;
      break;
    }
    if (!connected.value()) {
      std::this_thread::sleep_for(kAcceptPoll);
      continue;
    }
    // The next instance exists before this client is served, so the service pipe stays listening
    // meanwhile. `served` then closes at the end of the pass, on `continue` too.
    auto next = pipe::create_instance(ctx.pipes, pipe::kServicePipe, false);
    if (!next) {
      ctx.last_error = next.error();
      failed = true;
      break;
    }
    pipe::Pipe served = std::exchange(listener, std::move(next).value());
    // Every failure below drops this client only: it sees the pipe closed.
    auto pid = pipe::client_pid(*served);
    if (!pid) continue;
    auto app = security::verify_client(ctx.system, pid.value(), std::nullopt, std::nullopt);
    if (!app) continue;
    // Held to the end of the pass because start_worker changes the table. Verification of the
    // client happens before it is taken.
    std::scoped_lock lock(ctx.table_mu);
    drop_exited_workers(ctx);
    // With 15 workers one more is started; with 16 the client is dropped.
    if (ctx.workers.size() > kMaxWorkers - 1) continue;
    auto session = security::process_session(*app.value());
    if (!session) continue;
    (void)start_worker(ctx, *served, pid.value(), *app.value(), session.value());
  }
  shutdown(ctx, failed);
  return failed ? kServiceSpecificError : 0;
}

}  // namespace kestrune::desktop_helper::service

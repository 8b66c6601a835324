// The in-memory service manager.

#include "kestrune-desktop-helper/service/memory_manager.hpp"

namespace kestrune::desktop_helper::service {

// The flag is copied and the lock released before control_handler runs, because the handler
// reports through the sink made in start(), which locks mu_ again. join() also needs mu_ free,
// since the run's thread takes it to clear running_. Calling control_handler directly, not
// request_stop, is what gets past ignore_stops_.
MemoryServiceManager::~MemoryServiceManager() {
  bool running;
  {
    std::scoped_lock lock(mu_);
    running = running_;
  }
  if (running) control_handler(*ctx_, kControlStop);
  join();
}

void MemoryServiceManager::join() {
  if (thread_.joinable()) thread_.join();
}

std::optional<MemoryServiceManager::Registration> MemoryServiceManager::registered() const {
  std::scoped_lock lock(mu_);
  return registration_;
}

std::vector<ServiceStatus> MemoryServiceManager::reports() const {
  std::scoped_lock lock(mu_);
  return reports_;
}

void MemoryServiceManager::ignore_stops(bool on) {
  std::scoped_lock lock(mu_);
  ignore_stops_ = on;
}

Result<std::optional<std::string>> MemoryServiceManager::registration() {
  std::scoped_lock lock(mu_);
  if (!registration_) return std::optional<std::string>();
  return std::optional<std::string>(registration_->description);
}

Result<void> MemoryServiceManager::register_service(const std::filesystem::path& executable,
                                                    std::string_view description) {
  std::scoped_lock lock(mu_);
  registration_ = Registration{executable, std::string(description)};
  return {};
}

Result<void> MemoryServiceManager::unregister() {
  std::scoped_lock lock(mu_);
  if (!registration_) return fail(ErrorKind::Other, kNotRegistered);
  registration_.reset();
  return {};
}

Result<void> MemoryServiceManager::start() {
  {
    std::scoped_lock lock(mu_);
    if (!registration_) return fail(ErrorKind::Other, kNotRegistered);
    // A start during a run succeeds without a second thread.
    if (running_) return {};
    started_ = true;
    // Clearing the last report does two things: state() answers neither running nor stopped until
    // the new run reports, and the sink below accepts reports again after an earlier STOPPED.
    last_.reset();
    running_ = true;
  }
  // The previous run has returned from service_main; its thread is collected.
  join();
  ctx_ = make_([this](const ServiceStatus& s) {
    std::scoped_lock lock(mu_);
    // A stop asked for as the run ended is not heard after its STOPPED.
    if (last_ && last_->state == ServiceState::Stopped) return;
    reports_.push_back(s);
    last_ = s;
  });
  // The thread holds a bare pointer into ctx_, so ctx_ may be replaced or destroyed only after
  // join().
  thread_ = std::thread([this, ctx = ctx_.get()] {
    (void)service_main(*ctx);
    std::scoped_lock lock(mu_);
    running_ = false;
  });
  return {};
}

void MemoryServiceManager::request_stop() {
  {
    std::scoped_lock lock(mu_);
    // Before the first start ctx_ is null, and running_ keeps the handler away from it. If the run
    // ends just after this check, the context still exists and the sink drops the late
    // STOP_PENDING.
    if (ignore_stops_ || !running_) return;
  }
  // Outside the lock: the handler reports STOP_PENDING at once.
  control_handler(*ctx_, kControlStop);
}

Result<UnitState> MemoryServiceManager::state() {
  std::scoped_lock lock(mu_);
  UnitState s;
  // A service not yet started counts as stopped with code 0, so a wait for its stop ends at once.
  if (!started_) {
    s.stopped = true;
    return s;
  }
  if (!last_) return s;
  s.running = last_->state == ServiceState::Running;
  s.stopped = last_->state == ServiceState::Stopped;
  if (s.stopped) s.exit_code = last_->win32_exit_code;
  return s;
}

}  // namespace kestrune::desktop_helper::service

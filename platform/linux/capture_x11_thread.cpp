// The capture thread's system settings on Linux: a nice value for the
// thread, and XScreenSaverSuspend on a connection of its own that lives
// while the display is kept awake. There is no multimedia scheduler.

#include <X11/extensions/scrnsaver.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/capture_window.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/thread.hpp"

namespace kestrune::platform::capture {
namespace {

class LinuxCaptureThreadSystem final : public CaptureThreadSystem {
 public:
  std::optional<int> thread_priority() override {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0) return std::nullopt;
    // Our priorities grow the other way than nice values.
    return -nice;
  }

  bool set_thread_priority(int priority) override {
    if (priority >= kTimeCriticalPriority) return set_current_thread_priority(ThreadPriority::TimeCritical);
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, tid, -priority) == 0;
  }

  std::uint32_t keep_display_awake() override {
    std::scoped_lock lock(mu_);
    if (holders_++ > 0) return 1;
    std::string why;
    connection_ = x11::Connection::open(std::nullopt, why);
    if (!connection_) {
      holders_ = 0;
      return 0;
    }
    int event_base = 0;
    int error_base = 0;
    if (!XScreenSaverQueryExtension(connection_->get(), &event_base, &error_base)) {
      connection_.reset();
      holders_ = 0;
      return 0;
    }
    XScreenSaverSuspend(connection_->get(), True);
    XFlush(connection_->get());
    return 1;
  }

  void let_display_sleep() override {
    std::scoped_lock lock(mu_);
    if (holders_ == 0 || --holders_ > 0) return;
    if (connection_) {
      XScreenSaverSuspend(connection_->get(), False);
      XSync(connection_->get(), False);
      connection_.reset();
    }
  }

  std::optional<std::uint64_t> join_scheduler_task(std::string_view) override { return std::nullopt; }
  void leave_scheduler_task(std::uint64_t) override {}

 private:
  std::mutex mu_;  // guards the connection and the count of runs keeping the display awake
  int holders_ = 0;
  std::unique_ptr<x11::Connection> connection_;
};

}  // namespace

CaptureThreadSystem& os_capture_thread_system() {
  static LinuxCaptureThreadSystem system;
  return system;
}

}  // namespace kestrune::platform::capture

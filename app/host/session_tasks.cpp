#include "app/host/session_tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <exception>
#include <string>

#include "kestrune-core/runtime/notify.hpp"

namespace kestrune::app::host {

namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(const core::runtime::Executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<core::runtime::Executor> strand;
  // Emitted on the strand only: signals are not thread-safe.
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  // Raised once `done` is set; keeps a permit for a joiner that comes late.
  core::runtime::Notify ended;
};

TaskHandle TaskHandle::spawn(const core::runtime::Executor& ex, core::runtime::Task<> task, std::string_view name) {
  TaskHandle h;
  h.state_ = std::make_shared<State>(ex);
  auto s = h.state_;
  // The task starts on the strand, after the slot is bound.
  asio::co_spawn(s->strand, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(), [s, n = std::string(name)](std::exception_ptr e) {
                   s->done = true;
                   s->ended.notify_all();
                   core::runtime::detail::report_task_end(e, n);
                 }));
  return h;
}

void TaskHandle::abort() const {
  if (!state_) return;
  auto s = state_;
  asio::post(s->strand, [s] {
    if (!s->done) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->done; }

core::runtime::Task<> TaskHandle::join() const {
  auto s = state_;
  if (!s) co_return;
  while (!s->done) co_await s->ended.notified();
}

void TaskList::add(TaskHandle task) {
  std::scoped_lock lock(mu_);
  tasks_.push_back(std::move(task));
}

std::vector<TaskHandle> TaskList::take_all() {
  std::scoped_lock lock(mu_);
  return std::exchange(tasks_, {});
}

std::size_t TaskList::size() const {
  std::scoped_lock lock(mu_);
  return tasks_.size();
}

}  // namespace kestrune::app::host

/*
 * Hands a single message from one thread to another through a block that both ends share under one
 * mutex. Sending fills the slot and wakes the waiter; finish and leave, run when an end is
 * destroyed or overwritten, mark that end as gone so the other can stop waiting or have its send
 * refused.
 */
#include "kestrune-capture/capture/init_report.hpp"

#include <condition_variable>
#include <mutex>

namespace kestrune::capture {
namespace detail {

struct InitReportState {
  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  std::optional<InitReport> report;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

InitReportSender& InitReportSender::operator=(InitReportSender&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

InitReportSender::~InitReportSender() { finish(); }

bool InitReportSender::send(InitReport report) {
  if (!state_) return false;
  {
    std::scoped_lock lock(state_->mu);
    // The sent flag outlives the report: once the receiver has emptied the slot, a second send is
    // still refused.
    if (state_->sent || state_->receiver_gone) return false;
    state_->sent = true;
    state_->report = std::move(report);
  }
  state_->changed.notify_all();
  return true;
}

void InitReportSender::finish() {
  if (!state_) return;
  {
    std::scoped_lock lock(state_->mu);
    state_->sender_gone = true;
  }
  // The lock's scope has to close before the reset, which may free the block and the mutex in it.
  state_->changed.notify_all();
  state_.reset();
}

InitReportReceiver& InitReportReceiver::operator=(InitReportReceiver&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
  }
  return *this;
}

InitReportReceiver::~InitReportReceiver() { leave(); }

std::optional<InitReport> InitReportReceiver::wait_for(std::chrono::milliseconds limit) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  // The predicate is checked before sleeping, so a report sent earlier returns at once.
  state_->changed.wait_for(lock, limit, [&] { return state_->report.has_value() || state_->sender_gone; });
  return std::exchange(state_->report, std::nullopt);
}

void InitReportReceiver::leave() {
  auto s = std::move(state_);
  if (!s) return;
  // Declared after s, the lock is released before s can free the mutex.
  std::scoped_lock lock(s->mu);
  s->receiver_gone = true;
}

std::pair<InitReportSender, InitReportReceiver> make_init_report() {
  auto s = std::make_shared<detail::InitReportState>();
  return {InitReportSender(s), InitReportReceiver(s)};
}

}  // namespace kestrune::capture

#include "app/controllers/controllers.hpp"

namespace kestrune::app::controllers {

void CommandChannel::send(Command command) {
  std::scoped_lock lock(mu_);
  queue_.push_back(std::move(command));
}

std::optional<Command> CommandChannel::try_receive() {
  std::scoped_lock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Command c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

// No gamepad backend is part of this build yet, so the subsystem reports
// that it cannot start and callers take their "failed to start" road.
bool start_thread() { return false; }

CommandChannel& command_channel() {
  static CommandChannel channel;
  return channel;
}

}  // namespace kestrune::app::controllers

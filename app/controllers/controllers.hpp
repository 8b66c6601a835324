#pragma once
// The entry to the gamepad subsystem: its thread and its command channel.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace kestrune::app::controllers {

// Both motors of one pad, strength 0 to 255.
struct Rumble {
  std::uint32_t slot = 0;
  std::uint8_t low = 0;   // low-frequency motor
  std::uint8_t high = 0;  // high-frequency motor
  friend bool operator==(const Rumble&, const Rumble&) = default;
};

using Command = std::variant<Rumble>;

// Commands for the gamepad thread, which takes them in order.
class CommandChannel {
 public:
  void send(Command command);
  // The oldest command not yet taken; nothing when the queue is empty.
  std::optional<Command> try_receive();

 private:
  std::mutex mu_;  // guards queue_
  std::deque<Command> queue_;
};

// Starts the thread that owns the gamepad subsystem (once); false when the
// subsystem cannot start.
bool start_thread();

CommandChannel& command_channel();

}  // namespace kestrune::app::controllers

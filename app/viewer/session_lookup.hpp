#pragma once
// From the session id the page names to the play session it means: the
// data queue for commands that send to the host, and the input queue for
// the viewer's local input. The table lock is held for the look-up
// and the clone of a sender, never across a wait on a queue.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/result.hpp"
#include "kestrune-core/log/rate_limit.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/input_event.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::viewer {

inline constexpr std::string_view kUtilTarget = "kestrune_app::util";
inline constexpr std::string_view kSessionKey = "err.session";
inline constexpr std::string_view kFirstInputLog = "first local input forwarded to the host";
inline constexpr std::string_view kUnknownSessionInputLog = "input for an unknown play session dropped";
// Repeats of the unknown-session warning for one id.
inline constexpr std::chrono::seconds kUnknownSessionLogInterval{10};

using core::service::wire::InputEvent;
using core::service::wire::Message;

// The variant's name alone ("Key", "Char"): what the logs say of an event,
// since a key code or a character typed into the remote machine may be a password.
std::string_view input_event_name(const InputEvent& event);

// Lossy state events (pointer position, wheel, pad state) never wait for room.
bool is_state_event(const InputEvent& event);

// The two records of the input path. One per process; tests make their own.
class InputLog {
 public:
  explicit InputLog(const platform::Clock& clock = platform::system_clock()) : clock_(clock) {}

  // INFO once per session id for the life of the process when known; else
  // the WARN, once per id and then at most once per interval.
  void forwarded(std::uint64_t id, const InputEvent& event, bool session_known);

 private:
  const platform::Clock& clock_;
  std::mutex mu_;  // guards first_; never held together with the session table lock
  std::unordered_set<std::uint64_t> first_;
  core::log::RateLimit unknown_{kUnknownSessionLogInterval, 1};
};

InputLog& input_log();

inline void log_forwarded_input(std::uint64_t id, const InputEvent& event, bool session_known) {
  input_log().forwarded(id, event, session_known);
}

// A clone of the session's data queue sender (the hold task sends what it
// carries), or the text of "err.session".
Result<core::runtime::Sender<core::service::wire::DataMsg>, std::string> session_by_id(const state::AppState& state,
                                                                                       std::uint64_t id);

// Queues one input event on the session's input queue: state events are
// dropped when it is full or closed, others wait for room and are dropped
// when it closes. Never fails; an unknown session only logs.
core::runtime::Task<void> send_input(const state::AppState& state, std::uint64_t id, InputEvent event,
                                     InputLog& log = input_log());

}  // namespace kestrune::app::viewer

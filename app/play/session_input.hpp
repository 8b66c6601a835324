#pragma once
// The per-session worker of gamepad forwarding: each pass it reads the pad
// snapshot and the settings, runs the forwarding rules, queues their events
// for the host, routes the host's rumble to the pad on that slot and watches
// the primary pad for the leave chord. It runs as one long blocking job and
// ends after the session's running flag goes false, stopping the rumble of
// every slot. No two locks are ever held at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/controllers/controllers.hpp"
#include "app/play/hold/hooks.hpp"
#include "app/state/locked.hpp"
#include "app/state/pane_count.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::play {

inline constexpr std::string_view kLeaveEvent = "kbd-leave";
// Left shoulder, right shoulder, back and start held together.
inline constexpr std::uint32_t kLeaveChordMask = 0xF0;
inline constexpr std::chrono::milliseconds kPadPassWait{16};
inline constexpr std::chrono::seconds kPadRefresh{1};

struct SessionInputContext {
  // Emits a UI event to every window.
  std::function<void(std::string_view event, const core::json::Value& payload)> emit;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<state::Locked<std::vector<std::string>>> controller_order;
  std::shared_ptr<state::Locked<std::map<std::string, std::string>>> emulation;
  std::shared_ptr<state::PaneCount> pane_count;
  std::shared_ptr<std::atomic<std::uint64_t>> active_session;
  core::runtime::Sender<core::service::wire::InputEvent> input_queue;
  core::runtime::Receiver<hold::RumbleEntry> rumble_queue;
  std::uint64_t session_id = 0;
  // Null: the gamepad subsystem is unavailable and the worker ends at once.
  const controllers::ControllerHub* hub = nullptr;
  // The machine's clock when none is given.
  const platform::Clock* clock = nullptr;
};

// Runs on the calling thread until the session stops (or the pad thread is gone).
void session_input_task(SessionInputContext ctx);

// The worker as one job of the runtime's blocking pool, over the process's hub.
void start_session_input(SessionInputContext ctx);

}  // namespace kestrune::app::play

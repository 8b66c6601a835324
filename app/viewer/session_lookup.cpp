/*
 * Brings local input events to the play session with a given id, and finds a session's data sender
 * for other commands. send_input copies the input queue's sender out of the session table, lets
 * InputLog record the event by its kind, and only then queues it. is_state_event decides whether a
 * full queue drops the event or makes the coroutine wait. InputLog has its own lock, taken after
 * the table has been left.
 */
#include "app/viewer/session_lookup.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::viewer {

namespace wire = core::service::wire;

// There is no catch-all lambda, so an alternative added to the variant needs its own entry here.
// The views point at string literals and stay valid for the life of the process.
std::string_view input_event_name(const InputEvent& event) {
  return std::visit(overloaded{
                        [](const wire::Gamepad&) { return std::string_view("Gamepad"); },
                        [](const wire::GamepadSlot&) { return std::string_view("GamepadSlot"); },
                        [](const wire::GamepadDisconnect&) { return std::string_view("GamepadDisconnect"); },
                        [](const wire::PointerMotion&) { return std::string_view("PointerMotion"); },
                        [](const wire::PointerRelative&) { return std::string_view("PointerRelative"); },
                        [](const wire::PointerButton&) { return std::string_view("PointerButton"); },
                        [](const wire::Scroll&) { return std::string_view("Scroll"); },
                        [](const wire::Gesture&) { return std::string_view("Gesture"); },
                        [](const wire::Key&) { return std::string_view("Key"); },
                        [](const wire::Char&) { return std::string_view("Char"); },
                    },
                    static_cast<const wire::InputEventVariant&>(event));
}

// Gamepad is in the list but GamepadSlot and GamepadDisconnect are not, so pad slot changes wait
// for room as keys, buttons and typed characters do.
bool is_state_event(const InputEvent& event) {
  return std::holds_alternative<wire::Gamepad>(event) || std::holds_alternative<wire::PointerMotion>(event) ||
         std::holds_alternative<wire::PointerRelative>(event) || std::holds_alternative<wire::Scroll>(event);
}

void InputLog::forwarded(std::uint64_t id, const InputEvent& event, bool session_known) {
  const std::string_view name = input_event_name(event);
  if (session_known) {
    bool first = false;
    {
      std::scoped_lock lock(mu_);
      // insert reports true only when the id was not yet in the set, so exactly one of several
      // concurrent callers gets to log it. The log call itself runs after the lock is released.
      first = first_.insert(id).second;
    }
    if (first) core::log::info(kUtilTarget, kFirstInputLog, {{"id", id}, {"ev", name}});
    return;
  }
  // The limiter is keyed by the id, so one unknown session does not silence another: after a
  // warning for id 7, a repeat 3 seconds later stays quiet, while id 8 still warns at once.
  if (unknown_.allow(std::to_string(id), clock_.now())) {
    core::log::warn(kUtilTarget, kUnknownSessionInputLog, {{"id", id}, {"ev", name}});
  }
}

// Built on the first call; the language makes that initialisation thread-safe.
InputLog& input_log() {
  static InputLog log;
  return log;
}

Result<core::runtime::Sender<core::service::wire::DataMsg>, std::string> session_by_id(const state::AppState& state,
                                                                                       std::uint64_t id) {
  // The sender is copied out, so the caller can use it without the table. An id that is absent and
  // an entry that holds null both end in the same error text.
  auto found = state.sessions->with([&](const state::ViewerSessions& sessions) {
    std::optional<core::runtime::Sender<core::service::wire::DataMsg>> tx;
    if (auto it = sessions.find(id); it != sessions.end() && it->second) tx = it->second->data_queue;
    return tx;
  });
  if (!found) return kestrune::err(i18n::tr_owned(kSessionKey));
  return std::move(*found);
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

core::runtime::Task<void> send_input(const state::AppState& state, std::uint64_t id, InputEvent event,
                                     InputLog& log) {
  // The look-up finishes before the first suspension point, so the table is not held across a
  // wait. The event is owned by the coroutine, but state and log are references and must be alive
  // when the body runs.
  auto tx = state.sessions->with([&](const state::ViewerSessions& sessions) {
    std::optional<core::runtime::Sender<InputEvent>> found;
    if (auto it = sessions.find(id); it != sessions.end() && it->second) found = it->second->input_queue;
    return found;
  });
  // Must come before the event is moved into the queue. A session that exists counts as known even
  // if its sender turns out to be empty in the next check.
  log.forwarded(id, event, tx.has_value());
  if (!tx || !*tx) co_return;
  if (is_state_event(event)) {
    // Full or closed: a newer position or wheel step follows soon enough.
    tx->try_send(std::move(event));
  } else {
    // False only when the session is ending; the event goes with it.
    co_await tx->send(std::move(event));
  }
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::viewer

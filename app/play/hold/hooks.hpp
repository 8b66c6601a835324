#pragma once
// What the hold task reaches of the application, as hooks the play start
// fills; a test stands in for each.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::play::hold {

namespace wire = core::service::wire;

using WindowReply = core::runtime::OneshotSender<std::vector<wire::WindowInfo>>;
// {slot, large, small}
using RumbleEntry = std::array<std::uint8_t, 3>;

struct HoldApp {
  // Emits a UI event to every window.
  std::function<void(std::string_view event, const core::json::Value& payload)> emit;
  // The clipboard's key filter: true sends the event. None passes every event.
  std::function<bool(std::uint64_t session_id, const wire::InputEvent& event)> filter_key;
  // At the end, after "play-ended": the share box's entries of the session
  // and the closures that close its files and terminal windows on the main
  // thread. Not waited for; failures are its own.
  std::function<void(std::uint64_t session_id)> on_end;
  // Runs `update` on the play session's policy under the session table's
  // lock; false when the session is no longer in the table.
  std::function<bool(std::uint64_t session_id, const std::function<void(wire::PolicyGate&)>& update)> with_policy;
  // The host's clipboard text, for the session's clipboard client.
  std::function<void(std::uint64_t session_id, std::string_view text)> host_clipboard;
  // The host's ClipOffer, ClipGet and ClipDone, for the session's clipboard client.
  std::function<void(std::uint64_t session_id, const wire::DataMsg& message)> clip_message;
  // A terminal message of the host (TermData, TermAck, TermClose) for the session's terminal client.
  std::function<void(std::uint64_t session_id, wire::DataMsg message)> terminal_message;
  // The host's share-box messages (BoxList, BoxGet) for the session's box.
  std::function<void(std::uint64_t session_id, const wire::DataMsg& message)> share_box;
  // Stores the rate the controller wants remembered for the host; must not
  // block the task (the file work belongs on the blocking pool).
  std::function<void(std::string_view host_key, std::uint32_t kbps)> remember_rate;
};

}  // namespace kestrune::app::play::hold

#pragma once
// One turn of waiting for the user's answer while the peer's session stays
// open: the answer first, then the deadline, then the peer's next message.
// The caller keeps the deadline across turns and drops the peer's messages.

#include <boost/asio/awaitable.hpp>

#include <variant>

#include "app/state/pending_approvals.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/service/auth/host.hpp"

namespace kestrune::app::session_links {

inline constexpr std::chrono::seconds kAnswerDeadline{60};

namespace turn {
struct Answer {
  state::ApprovalAnswer flags;
};
struct AnswerClosed {};
struct DeadlinePassed {};
struct PeerMessage {
  core::service::auth::FirstMessage message;
};
struct Unreadable {};  // the session is gone, or sent something that is no message
}  // namespace turn

using TurnResult = std::variant<turn::Answer, turn::AnswerClosed, turn::DeadlinePassed, turn::PeerMessage, turn::Unreadable>;

boost::asio::awaitable<TurnResult> wait_for_answer(core::runtime::OneshotReceiver<state::ApprovalAnswer>& answer,
                                                   core::runtime::Clock& clock, core::runtime::MonoTime deadline,
                                                   core::connection::Session& session);

// The turn's result for the connection: granted, with the second flag only
// when the first is set; none when the peer's message calls for another turn.
std::optional<state::ApprovalAnswer> settle(const TurnResult& result);

}  // namespace kestrune::app::session_links

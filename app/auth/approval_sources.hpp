/*
 * Wraps the two receives in distinct result types, so a caller can hold them in one variant and
 * tell which source finished.
 */
#pragma once
// The two sources every approval wait races: the user's answer and the
// peer's next message.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/state/pending_approvals.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/service/auth/host.hpp"

namespace kestrune::app::auth::sources {

struct AnswerGot {
  std::optional<state::ApprovalAnswer> answer;
};
struct PeerGot {
  core::service::auth::FirstMessage message;
};

// An empty answer means the channel closed without one. The receiver is taken by reference and
// must outlive the awaitable.
inline boost::asio::awaitable<AnswerGot> next_answer(core::runtime::OneshotReceiver<state::ApprovalAnswer>& rx) {
  auto a = co_await rx.receive();
  co_return AnswerGot{std::move(a)};
}

inline boost::asio::awaitable<PeerGot> from_peer(core::connection::Session& session) {
  auto m = co_await core::service::auth::recv_message(session);
  co_return PeerGot{std::move(m)};
}

}  // namespace kestrune::app::auth::sources

// Frames from the relay's address: the registration fields they change and
// the signals that tell the waiting tasks, re-registration when the relay
// lost or doubts us, and the length check of rendezvous blobs.

#include <string_view>
#include <variant>

#include "common/overloaded.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

namespace {

std::string_view error_code_name(proto::RelayErrorCode code) {
  switch (code) {
    case proto::RelayErrorCode::TargetOffline:
      return "TargetOffline";
    case proto::RelayErrorCode::BadToken:
      return "BadToken";
    case proto::RelayErrorCode::NotRegistered:
      return "NotRegistered";
    case proto::RelayErrorCode::Protocol:
      return "Protocol";
    case proto::RelayErrorCode::RelayFull:
      return "RelayFull";
    case proto::RelayErrorCode::IncompatibleVersion:
      return "IncompatibleVersion";
    case proto::RelayErrorCode::BadAuth:
      return "BadAuth";
  }
  return "Unknown";
}

}  // namespace

asio::awaitable<void> Node::on_relay_frame(proto::BorrowedRelayFrame& frame) {
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  co_await std::visit(
      overloaded{[&](const proto::Registered& registered) { return on_registered(registered); },
                 [&](const proto::Incoming& incoming) -> asio::awaitable<void> {
                   if (incoming.hello.size() < kMinPeerBlob) {
                     warn_limited(kHandlersLogTarget, kHelloBlobShortLog, {{"session", incoming.session}});
                     co_return;
                   }
                   co_await on_incoming(incoming);
                 },
                 [&](const proto::PeerFound& found) -> asio::awaitable<void> {
                   if (found.answer.size() < kMinPeerBlob) {
                     warn_limited(kHandlersLogTarget, kAnswerBlobShortLog, {{"session", found.session}});
                     co_return;
                   }
                   co_await on_peer_found(found);
                 },
                 [&](const proto::Error& error) { return on_relay_error(error); },
                 [&](const proto::AuthRequired& auth) { return on_auth_required(auth); },
                 // Ack carries nothing; Relayed is delivered by dispatch.
                 [&](const proto::Ack&) { return nothing(); },
                 [&](const proto::Relayed&) { return nothing(); }},
      frame);
}

asio::awaitable<void> Node::on_registered(const proto::Registered& frame) {
  std::optional<std::uint32_t> before;
  {
    auto state = co_await lock_state();
    before = state->relay_id;
    {
      std::scoped_lock reg(registration_mu_);
      state->relay_id = frame.id;
      state->token = frame.token;
    }
    state->e2e_required = frame.e2e_required;
    if (frame.auth_key) state->auth_key = Bytes(frame.auth_key->begin(), frame.auth_key->end());
    state->challenge.reset();
    state->last_error.reset();
  }
  reg_changed_.notify_all();
  if (before && *before != frame.id) relay_id_changed_->notify_all();
}

asio::awaitable<void> Node::on_relay_error(const proto::Error& frame) {
  warn_limited(kHandlersLogTarget, kRelayErrorLog, {{"code", error_code_name(frame.code)}, {"message", frame.message}});
  bool registered = false;
  bool version_error = false;
  {
    auto state = co_await lock_state();
    registered = state->relay_id.has_value();
    if (registered) {
      version_error = frame.code == proto::RelayErrorCode::IncompatibleVersion ||
                      (frame.code == proto::RelayErrorCode::Protocol && frame.message == kRelayVersionErrorText);
    } else {
      state->last_error = frame.code;
    }
  }
  if (!registered) reg_changed_.notify_all();
  if (version_error) version_error_->notify_all();
  if (frame.code == proto::RelayErrorCode::NotRegistered) {
    const Bytes request = register_bytes(std::nullopt);
    (void)co_await send_to(relay_addr_, request);
  }
}

asio::awaitable<void> Node::on_auth_required(const proto::AuthRequired& frame) {
  {
    auto state = co_await lock_state();
    if (!state->relay_id) {
      // The registration procedure answers it.
      state->challenge = frame;
      state.unlock();
      reg_changed_.notify_all();
      co_return;
    }
  }
  bool usable = false;
  {
    std::scoped_lock lock(creds_mu_);
    usable = !frame.totp && (!frame.password || creds_.password.has_value());
  }
  if (!usable) {
    warn_limited(kHandlersLogTarget, kReauthUnusableLog);
    co_return;
  }
  const Bytes request = register_bytes(register_request(frame.nonce));
  (void)co_await send_to(relay_addr_, request);
}

}  // namespace kestrune::core::connection

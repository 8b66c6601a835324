// Frames from the relay's address: the registration fields they change and
// the signals that tell the waiting tasks, re-registration when the relay
// lost or doubts us, and the length check of rendezvous blobs.

#include <string_view>
#include <variant>

#include "kestrune-core/connection/relay_frames.hpp"

#include "common/overloaded.hpp"
#include "kestrune-core/connection/control_strand.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/relay_register.hpp"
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
  // Reached by a value that matches no enumerator. The switch has no default, so a compiler can
  // warn when a new code lacks a name.
  return "Unknown";
}

// Declared ahead because the visitor below calls them; their bodies follow in the second unnamed
// namespace.
asio::awaitable<void> on_registered(NodeCore& node, const proto::Registered& frame);
asio::awaitable<void> on_relay_error(NodeCore& node, const proto::Error& frame);
asio::awaitable<void> on_auth_required(NodeCore& node, const proto::AuthRequired& frame);

}  // namespace

asio::awaitable<void> on_relay_frame(NodeCore& node, proto::BorrowedRelayFrame& frame, ByteView datagram) {
  // std::visit needs the same return type from each alternative, so the frames with nothing to do
  // still return an awaitable.
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  // The lambdas that are coroutines reach their captures through the `overloaded` temporary, which
  // lives until this whole expression ends. Keeping the awaitable and awaiting it in a later
  // statement would leave those captures dangling.
  co_await std::visit(
      overloaded{[&](const proto::Registered& registered) { return on_registered(node, registered); },
                 [&](const proto::Incoming& incoming) -> asio::awaitable<void> {
                   // Checked before the queue, so a blob too short to be a peer's costs a
                   // rate-limited warning and no handshake work.
                   if (incoming.hello.size() < kMinPeerBlob) {
                     warn_limited(node, kHandlersLogTarget, kHelloBlobShortLog, {{"session", incoming.session}});
                     co_return;
                   }
                   // The raw datagram is queued with the caller's own address taken from the
                   // frame, and the relay's address as the one it arrived from.
                   offer_handshake(node, from_proto(incoming.from_addr), datagram, node.relay_addr());
                 },
                 [&](const proto::PeerFound& found) -> asio::awaitable<void> {
                   if (found.answer.size() < kMinPeerBlob) {
                     warn_limited(node, kHandlersLogTarget, kAnswerBlobShortLog, {{"session", found.session}});
                     co_return;
                   }
                   // It completes a connect under the handshake lock.
                   offer_control(node, datagram, node.relay_addr(), false);
                 },
                 [&](const proto::Error& error) { return on_relay_error(node, error); },
                 [&](const proto::AuthRequired& auth) { return on_auth_required(node, auth); },
                 // Ack carries nothing; Relayed is delivered by dispatch.
                 [&](const proto::Ack&) { return nothing(); },
                 [&](const proto::Relayed&) { return nothing(); }},
      frame);
}

namespace {

asio::awaitable<void> on_registered(NodeCore& node, const proto::Registered& frame) {
  // All fields change in one section, so a waiting task never sees the new id beside an old
  // challenge or error. The previous id is carried out for the comparison below.
  const std::optional<std::uint32_t> before = with_registration(node, [&](Registration& reg) {
    const std::optional<std::uint32_t> was = reg.relay_id;
    reg.relay_id = frame.id;
    reg.token = frame.token;
    reg.e2e_required = frame.e2e_required;
    // A frame without a key leaves the earlier one in place.
    if (frame.auth_key) reg.auth_key = Bytes(frame.auth_key->begin(), frame.auth_key->end());
    // Success supersedes whatever was pending; register_with_relay would otherwise find a stale
    // answer next to the id.
    reg.challenge.reset();
    reg.last_error.reset();
    return was;
  });
  // Notified after the section has ended, so the woken register_with_relay can read the
  // registration straight away.
  node.reg_changed.notify_all();
  // Signals a changed id only: 7 followed by 9 notifies, while 7 again or a first registration
  // does not.
  if (before && *before != frame.id) node.relay_id_changed()->notify_all();
  co_return;
}

// What an error does depends on whether an id is held. Without one it is the answer that
// register_with_relay waits for, and is recorded; with one it is not recorded, and only a version
// error is signalled.
asio::awaitable<void> on_relay_error(NodeCore& node, const proto::Error& frame) {
  warn_limited(node, kHandlersLogTarget, kRelayErrorLog, {{"code", error_code_name(frame.code)}, {"message", frame.message}});
  bool registered = false;
  bool version_error = false;
  with_registration(node, [&](Registration& reg) {
    registered = reg.relay_id.has_value();
    if (registered) {
      // A version refusal comes either as its own code or as Protocol with one exact message text;
      // Protocol with another text is only logged.
      version_error = frame.code == proto::RelayErrorCode::IncompatibleVersion ||
                      (frame.code == proto::RelayErrorCode::Protocol && frame.message == kRelayVersionErrorText);
    } else {
      reg.last_error = frame.code;
    }
  });
  if (!registered) node.reg_changed.notify_all();
  if (version_error) node.version_error()->notify_all();
  // The old relay_id stays set while this Register is under way, so a challenge sent in reply is
  // answered by on_auth_required itself.
  if (frame.code == proto::RelayErrorCode::NotRegistered) {
    const Bytes request = register_bytes(node, std::nullopt);
    (void)co_await node.send_to(node.relay_addr(), request);
  }
}

// Splits on the registration state: before the first id the challenge is stored for
// register_with_relay, afterwards no task is waiting for it and the answer is sent from here.
asio::awaitable<void> on_auth_required(NodeCore& node, const proto::AuthRequired& frame) {
  const bool registered = with_registration(node, [&](Registration& reg) {
    // Before registration the registration procedure answers it.
    if (!reg.relay_id) reg.challenge = frame;
    // Decided in the same section that stores the challenge, so the id cannot appear between the
    // two.
    return reg.relay_id.has_value();
  });
  if (!registered) {
    node.reg_changed.notify_all();
    co_return;
  }
  bool usable = false;
  {
    std::scoped_lock lock(node.creds_mu);
    // A demand for a totp code is never met here, even when creds.totp is set; a password demand
    // needs a stored password. For example, password true and totp false passes once a password is
    // present.
    usable = !frame.totp && (!frame.password || node.creds.password.has_value());
  }
  // Nothing is sent in this case and the recorded registration is left as it was.
  if (!usable) {
    warn_limited(node, kHandlersLogTarget, kReauthUnusableLog);
    co_return;
  }
  // creds_mu was released above because register_request locks it again.
  const Bytes request = register_bytes(node, register_request(node, frame.nonce));
  (void)co_await node.send_to(node.relay_addr(), request);
}

}  // namespace

}  // namespace kestrune::core::connection

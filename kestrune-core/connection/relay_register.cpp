// The registration procedure: send a Register, wait for the relay frame
// handler to record the relay's answer, then finish, answer a challenge or
// fall back to protocol 5.

#include <algorithm>
#include <string_view>

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/key_proof.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

std::optional<proto::RelayAuth> Node::first_credentials() const {
  std::scoped_lock lock(creds_mu_);
  if (!creds_.relay_key) return std::nullopt;
  return proto::RelayAuth{.nonce = {}, .proof = std::nullopt, .code = std::nullopt, .access = creds_.relay_key};
}

proto::RelayAuth Node::register_request(const ByteArray<16>& nonce) const {
  std::scoped_lock lock(creds_mu_);
  std::optional<std::string_view> password;
  if (creds_.password) password = *creds_.password;
  return proto::RelayAuth{
      .nonce = nonce,
      .proof = crypto::register_proof(nonce, password, secret_key_, public_key_, creds_.relay_public_key),
      .code = creds_.totp,
      .access = creds_.relay_key};
}

bool Node::v5_fallback() {
  const std::uint16_t current = relay_version_.load();
  if (std::min<std::uint16_t>(version_, current) < 6) return false;
  log::info(kNodeLogTarget, kV5FallbackLog);
  relay_version_.store(kFallbackVersion);
  return true;
}

Bytes Node::register_bytes(const std::optional<proto::RelayAuth>& auth) const {
  return proto::encode_register(version_, relay_version_.load(), public_key_, name_, auth);
}

asio::awaitable<Node::RegisterOutcome> Node::register_with_relay() {
  // What an earlier run left behind is no answer to this run's Register.
  {
    auto state = co_await lock_state();
    state->challenge.reset();
    state->last_error.reset();
  }
  std::optional<proto::RelayAuth> auth = first_credentials();
  std::uint8_t attempts = 0;
  for (;;) {
    ++attempts;
    const Bytes request = register_bytes(auth);
    auto sent = co_await send_to(relay_addr_, request);
    if (!sent) co_return err(NodeError{connect_error::Io{sent.error()}});
    const auto deadline = clock_->now() + kRegisterAnswerTimeout;

    auto state = co_await lock_state();
    while (!state->relay_id && !state->challenge && !state->last_error) {
      state.unlock();
      if (clock_->now() >= deadline) co_return err(NodeError{connect_error::RelayTimeout{}});
      if (co_await runtime::with_deadline(*clock_, deadline, reg_changed_.notified()) == runtime::Winner::Deadline)
        co_return err(NodeError{connect_error::RelayTimeout{}});
      state = co_await lock_state();
    }

    if (state->relay_id) co_return *state->relay_id;

    if (state->challenge) {
      const proto::AuthRequired challenge = *state->challenge;
      state->challenge.reset();
      bool password_missing = false;
      bool totp_missing = false;
      {
        std::scoped_lock lock(creds_mu_);
        password_missing = challenge.password && !creds_.password;
        totp_missing = challenge.totp && !creds_.totp;
      }
      if (password_missing || totp_missing)
        co_return err(NodeError{connect_error::RelayAuthRequired{password_missing, totp_missing}});
      if (attempts > kMaxRegisterRetries) co_return err(NodeError{connect_error::RelayAuthFailed{}});
      state->last_error.reset();
      state.unlock();
      auth = register_request(challenge.nonce);
      continue;
    }

    const proto::RelayErrorCode code = *state->last_error;
    switch (code) {
      case proto::RelayErrorCode::Protocol:
      case proto::RelayErrorCode::IncompatibleVersion:
        if (attempts <= kMaxRegisterRetries && v5_fallback()) {
          state->last_error.reset();
          state.unlock();
          auth = first_credentials();
          continue;
        }
        co_return err(NodeError{connect_error::IncompatibleVersion{}});
      case proto::RelayErrorCode::BadAuth:
        co_return err(NodeError{connect_error::RelayAuthFailed{}});
      default:
        co_return err(NodeError{connect_error::RelayTimeout{}});
    }
  }
}

}  // namespace kestrune::core::connection

// The registration procedure: send a Register, wait for the relay frame
// handler to record the relay's answer, then finish, answer a challenge or
// fall back to protocol 5.

#include <algorithm>
#include <string_view>

#include "kestrune-core/connection/relay_register.hpp"

#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/crypto/key_proof.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

// What a Register can carry before any challenge: there is no nonce to prove against yet, so only
// the access key is filled in. Without a key the Register goes out with no auth part.
std::optional<proto::RelayAuth> first_credentials(const NodeCore& node) {
  std::scoped_lock lock(node.creds_mu);
  if (!node.creds.relay_key) return std::nullopt;
  return proto::RelayAuth{.nonce = {}, .proof = std::nullopt, .code = std::nullopt, .access = node.creds.relay_key};
}

proto::RelayAuth register_request(const NodeCore& node, const ByteArray<16>& nonce) {
  // Held until the proof is computed, because `password` is a view into the stored credentials.
  // Callers must not hold creds_mu themselves.
  std::scoped_lock lock(node.creds_mu);
  const RelayCredentials& creds = node.creds;
  std::optional<std::string_view> password;
  if (creds.password) password = *creds.password;
  return proto::RelayAuth{
      .nonce = nonce,
      .proof = crypto::register_proof(nonce, password, node.secret_key, node.public_key(), creds.relay_public_key),
      .code = creds.totp,
      .access = creds.relay_key};
}

bool v5_fallback(NodeCore& node) {
  const std::uint16_t current = node.relay_version.load();
  // The lower of the two versions counts. With 6 and 6 the fallback happens; once the relay's
  // version is 5 the minimum is 5, so a second call returns false and the caller gives up.
  if (std::min<std::uint16_t>(node.version(), current) < 6) return false;
  log::info(kNodeLogTarget, kV5FallbackLog);
  node.relay_version.store(kFallbackVersion);
  return true;
}

// Reads the relay version at each call, so a Register built after v5_fallback already carries the
// lower one.
Bytes register_bytes(const NodeCore& node, const std::optional<proto::RelayAuth>& auth) {
  return proto::encode_register(node.version(), node.relay_version.load(), node.public_key(), node.name(), auth);
}

// Each turn of the loop sends one Register and handles one answer, which on_registered,
// on_relay_error or on_auth_required records before notifying reg_changed. A challenge or a
// version fallback changes the request and goes round again; every other answer ends the run.
asio::awaitable<Node::RegisterOutcome> register_with_relay(NodeCore& node) {
  runtime::Clock& clock = node.clock();
  // What an earlier run left behind is no answer to this run's Register.
  with_registration(node, [](Registration& reg) {
    // Otherwise the first take_answer would return the old challenge or error before the relay had
    // replied.
    reg.challenge.reset();
    reg.last_error.reset();
  });
  std::optional<proto::RelayAuth> auth = first_credentials(node);
  std::uint8_t attempts = 0;
  for (;;) {
    ++attempts;
    const Bytes request = register_bytes(node, auth);
    auto sent = co_await node.send_to(node.relay_addr(), request);
    if (!sent) co_return err(NodeError{connect_error::Io{sent.error()}});
    // Each attempt gets its own full timeout, counted from the end of its send.
    const auto deadline = clock.now() + kRegisterAnswerTimeout;

    // What the relay answered, taken out of the registration in one section.
    struct Answer {
      std::optional<std::uint32_t> relay_id;
      std::optional<proto::AuthRequired> challenge;
      std::optional<proto::RelayErrorCode> error;
    };
    auto take_answer = [&] {
      return with_registration(node, [](Registration& reg) {
        Answer answer{.relay_id = reg.relay_id, .challenge = reg.challenge, .error = reg.last_error};
        // A challenge is used up when it is read, along with any error beside it, so the next turn
        // waits for a fresh answer. An error on its own stays until it is cleared elsewhere.
        if (!answer.relay_id && answer.challenge) {
          reg.challenge.reset();
          reg.last_error.reset();
        }
        return answer;
      });
    };
    Answer answer = take_answer();
    // A wake-up only means that the registration changed, so the answer is read again, and the
    // wait goes on against the same deadline if there is none.
    while (!answer.relay_id && !answer.challenge && !answer.error) {
      if (clock.now() >= deadline) co_return err(NodeError{connect_error::RelayTimeout{}});
      if (co_await runtime::with_deadline(clock, deadline, node.reg_changed.notified()) == runtime::Winner::Deadline)
        co_return err(NodeError{connect_error::RelayTimeout{}});
      answer = take_answer();
    }

    // An id wins over a challenge or error read with it.
    if (answer.relay_id) co_return *answer.relay_id;

    if (answer.challenge) {
      const proto::AuthRequired challenge = *answer.challenge;
      bool password_missing = false;
      bool totp_missing = false;
      {
        std::scoped_lock lock(node.creds_mu);
        password_missing = challenge.password && !node.creds.password;
        totp_missing = challenge.totp && !node.creds.totp;
      }
      // Tells the caller exactly which inputs to ask for, before another Register is spent on a
      // proof that lacks them.
      if (password_missing || totp_missing)
        co_return err(NodeError{connect_error::RelayAuthRequired{password_missing, totp_missing}});
      // The first Register is attempt 1, so a limit of N allows N + 1 of them; a challenge after
      // the last means the proofs were not accepted.
      if (attempts > kMaxRegisterRetries) co_return err(NodeError{connect_error::RelayAuthFailed{}});
      auth = register_request(node, challenge.nonce);
      continue;
    }

    // The wait ends only with an id, a challenge or an error, and the first two are dealt with
    // above, so the error is set.
    const proto::RelayErrorCode code = *answer.error;
    switch (code) {
      case proto::RelayErrorCode::Protocol:
      case proto::RelayErrorCode::IncompatibleVersion:
        // The attempt count is tested first, so the stored relay version is not lowered when no
        // retry is left.
        if (attempts <= kMaxRegisterRetries && v5_fallback(node)) {
          // The error was not cleared on reading; left in place, it would be taken for the answer
          // to the next Register.
          with_registration(node, [](Registration& reg) { reg.last_error.reset(); });
          // Starts over without a proof, since one made for an earlier challenge belongs to that
          // nonce.
          auth = first_credentials(node);
          continue;
        }
        co_return err(NodeError{connect_error::IncompatibleVersion{}});
      case proto::RelayErrorCode::BadAuth:
        co_return err(NodeError{connect_error::RelayAuthFailed{}});
      // Codes with no outcome of their own, such as RelayFull or BadToken, are reported as a
      // timeout without waiting for the deadline.
      default:
        co_return err(NodeError{connect_error::RelayTimeout{}});
    }
  }
}

}  // namespace kestrune::core::connection

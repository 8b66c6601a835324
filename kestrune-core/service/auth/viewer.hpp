#pragma once
// The viewer's side of session authentication: the password travels in clear
// (inside the sealed session) only to version 5 hosts; version 6 hosts get a
// CPace proof bound to the Noise handshake, after which the session switches
// to keys derived from the proof.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/service/password.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "kestrune-core/v6/cpace/cpace.hpp"
#include "platform/random.hpp"

namespace kestrune::core::connection {
class Session;
}

namespace kestrune::core::service::auth {

using connection::ConnectError;
using connection::Session;
using wire::SecretKind;

// A typed password shorter than this is never tried as the permanent one.
inline constexpr std::size_t kPermanentMinLength = 8;

enum class AuthOutcome { Accepted, PasswordRequired, Denied };

namespace reply {
struct Ok {};
struct Denied {};
struct NeedPassword {};
struct NeedSecret {
  std::vector<SecretKind> kinds;
};
struct PakeReply {
  v6::cpace::Share yb{};
  Bytes tag;
};
struct Closed {};  // queue closed, or not a message
struct Other {};
}  // namespace reply

using AuthReply = std::variant<reply::Ok, reply::Denied, reply::NeedPassword, reply::NeedSecret, reply::PakeReply,
                               reply::Closed, reply::Other>;

// Lower-case hex of SHA-256 over the typed link secret.
std::string link_secret_digest(std::string_view secret);
// After normalisation: exactly 8 characters, all from the one-time alphabet.
bool has_one_time_shape(std::string_view password);
// The bytes CPace proves for a secret of this kind.
Bytes pake_secret(SecretKind kind, std::string_view password);

// Sends PakeStart; fails with DirectFailed when the session cannot run a proof
// (no entry, version 5, or keys already switched).
boost::asio::awaitable<Result<v6::cpace::InitiatorState, ConnectError>> start_pake(
    Session& session, SecretKind kind, std::string link, std::string password,
    platform::RandomSource& rng = platform::os_random());

// Checks the host's tag. Success: PakeConfirm goes out under the current keys
// and the session switches to the derived ones; answers true. Failure: an
// empty PakeConfirm, no switch; answers false.
boost::asio::awaitable<Result<bool, ConnectError>> finish_pake(Session& session, v6::cpace::InitiatorState state,
                                                               v6::cpace::Share yb, Bytes tag);

boost::asio::awaitable<Result<void, ConnectError>> send_pake_skip(Session& session);

boost::asio::awaitable<AuthReply> recv_reply(Session& session);

// The whole exchange; the error is the text of a failed send. No deadline of
// its own: callers bound it.
boost::asio::awaitable<Result<AuthOutcome, std::string>> authenticate(
    Session& session, std::string password, std::optional<std::string> link,
    platform::RandomSource& rng = platform::os_random());

}  // namespace kestrune::core::service::auth

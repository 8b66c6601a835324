#pragma once
// The host's steps of session authentication: the viewer's first message,
// asking for a secret, and the responder side of the CPace proof up to the
// switch to derived keys. Which verdict follows is the host session's call.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/runtime/clock.hpp"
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

// From the session's arrival to the viewer's first message.
inline constexpr std::chrono::seconds kFirstMessageTimeout{60};
// From PakeReply to PakeConfirm; Pings in between do not extend it.
inline constexpr std::chrono::seconds kPakeConfirmTimeout{15};
// The stand-in secret when the host has none of the asked kind.
inline constexpr std::size_t kRandomSecretBytes = 32;

namespace first {
struct Auth {
  std::string password;
};
struct PakeStart {
  SecretKind kind = SecretKind::otp;
  std::string link;
  v6::cpace::Share ya{};
};
struct PakeSkip {};
struct Other {};
struct Closed {};  // queue closed, not a message, or the peer's Bye
}  // namespace first

using FirstMessage = std::variant<first::Auth, first::PakeStart, first::PakeSkip, first::Other, first::Closed>;

struct FirstWait {
  bool timed_out = false;
  // Auth, PakeStart or PakeSkip; none for anything else or a closed session.
  std::optional<FirstMessage> message;
};

enum class PakeOutcome {
  Verified,  // the session now runs on the keys derived from the proof
  Rejected,  // no proof
  Aborted,   // the session closed, or PakeReply could not be sent
};

boost::asio::awaitable<FirstMessage> recv_message(Session& session);

// The session stays usable when the deadline passes.
boost::asio::awaitable<FirstWait> wait_first_message(Session& session, runtime::Clock& clock,
                                                     runtime::MonoTime deadline);

boost::asio::awaitable<Result<void, ConnectError>> send_need_password(Session& session);
// The kinds go out in the given order.
boost::asio::awaitable<Result<void, ConnectError>> send_need_secret(Session& session, std::vector<SecretKind> kinds);

// Without a secret of the asked kind the viewer still gets a well-formed
// PakeReply (over a random secret), so a missing secret looks like a wrong one.
boost::asio::awaitable<PakeOutcome> accept_peer(Session& session, first::PakeStart start, std::optional<Bytes> secret,
                                                runtime::Clock& clock,
                                                platform::RandomSource& rng = platform::os_random());

}  // namespace kestrune::core::service::auth

#pragma once
// The client side of a session's authentication, over the viewer steps of
// service::auth. The play session asks the user when the host wants a
// password (and keeps listening to the host meanwhile); side channels never
// ask. Neither has a deadline of its own: callers bound the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/auth/prompts.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "platform/random.hpp"

namespace kestrune::core::connection {
class Session;
}

namespace kestrune::app::auth {

namespace viewer_outcome {
struct Accepted {
  // The last password typed into a prompt and not discarded since.
  std::optional<std::string> new_password;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct Refused {
  friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace viewer_outcome

using ViewerAuthOutcome = std::variant<viewer_outcome::Accepted, viewer_outcome::Refused>;

enum class ClientAuthOutcome : std::uint8_t { Accepted = 0, PasswordNeeded = 1, Refused = 2 };

// The host's one-time password shape, after normalisation.
bool looks_like_one_time_password(std::string_view text);

// An empty password means none; with a link id the password is the link's
// secret. The error is the text of a failed send or proof step.
core::runtime::Task<Result<ViewerAuthOutcome, std::string>> authenticate_viewer(
    core::connection::Session& session, PromptApp app, std::string peer, std::string password,
    std::optional<std::string> link_id, platform::RandomSource& rng = platform::os_random());

core::runtime::Task<Result<ClientAuthOutcome, std::string>> authenticate_client(
    core::connection::Session& session, std::string password, platform::RandomSource& rng = platform::os_random());

}  // namespace kestrune::app::auth

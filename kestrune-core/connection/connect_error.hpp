/*
 * Defines the failures of the node's operations as one variant of small structs, each holding just
 * the values its text needs. A failing operation returns one of them as NodeError, and
 * connect_error_text picks the matching text and fills in the fields. Texts, structs and the
 * visitor in connect_error_text have to change together.
 */
#pragma once
// The node's error kinds (registration, connects, session sends) and the
// text each one shows to the user.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace kestrune::core::connection {

inline constexpr std::string_view kNotRegisteredText = "not registered with a relay yet";
inline constexpr std::string_view kRelayTimeoutText = "relay did not respond (is it reachable?)";
inline constexpr std::string_view kIncompatibleVersionText =
    "incompatible protocol version — update both ends to the same release";
// {id} is a named argument that connect_error_text supplies; renaming it on one side only makes
// formatting throw at run time.
inline constexpr std::string_view kTargetUnreachableText = "target {id} could not be reached via the relay";
inline constexpr std::string_view kDirectFailedText = "direct P2P connection failed and relay fallback is disabled";
inline constexpr std::string_view kIdentityChangedText =
    "identity behind {id} changed — the pinned key no longer matches";
// The two placeholders are filled in order: password_missing, then totp_missing.
inline constexpr std::string_view kRelayAuthRequiredText = "relay requires authentication (password: {}, 2FA: {})";
inline constexpr std::string_view kRelayAuthFailedText = "relay authentication failed — wrong password or 2FA code";
inline constexpr std::string_view kDowngradeText =
    "the host {id} answered with an old protocol version, but it uses v6 — the connection was refused";

namespace connect_error {
// First in the variant, so a default-constructed ConnectError holds this kind.
struct NotRegistered {};
struct RelayTimeout {};
struct IncompatibleVersion {};
struct TargetUnreachable {
  std::uint32_t target = 0;
};
// Also what a session send answers when its entry is gone.
struct DirectFailed {};
struct IdentityChanged {
  std::uint32_t relay_id = 0;
};
struct RelayAuthRequired {
  bool password_missing = false;
  bool totp_missing = false;
};
struct RelayAuthFailed {};
struct Downgrade {
  std::uint32_t relay_id = 0;
};
// Has no text constant: the message comes from the error code itself.
struct Io {
  std::error_code error;
};
}  // namespace connect_error

using ConnectError =
    std::variant<connect_error::NotRegistered, connect_error::RelayTimeout, connect_error::IncompatibleVersion,
                 connect_error::TargetUnreachable, connect_error::DirectFailed, connect_error::IdentityChanged,
                 connect_error::RelayAuthRequired, connect_error::RelayAuthFailed, connect_error::Downgrade,
                 connect_error::Io>;
// The same kinds, as the node's own operations name them.
using NodeError = ConnectError;

std::string connect_error_text(const ConnectError& error);

}  // namespace kestrune::core::connection

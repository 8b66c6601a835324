#pragma once
// The host side of a port forward: what the forward channel task of a host
// session asks before it opens or keeps a channel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <functional>
#include <memory>

#include "app/account/trust.hpp"
#include "app/shell/app_handle.hpp"
#include "app/forward/target.hpp"
#include "kestrune-core/forward/channel.hpp"
#include "app/forward/log_target.hpp"

namespace kestrune::app::host {
class SessionRegistry;
}

namespace kestrune::app::forward {

inline constexpr std::string_view kReasonSession = "session";
inline constexpr std::string_view kReasonRefused = "refused";
inline constexpr std::string_view kReasonUnknown = "unknown";
inline constexpr std::string_view kReasonTarget = "target";
inline constexpr std::string_view kForwardLog = "forward";
inline constexpr std::string_view kForwardAccessEvent = "forward-access";

// None when the session may forward, else the reason. The registry lock is
// released before the account lock is taken.
std::optional<std::string_view> session_may_forward(const shell::AppHandle& app, const host::SessionRegistry& registry,
                                                    std::uint64_t sid);

// The account's answer about a peer key (account::trust::check_peer unless a test sets another).
using TrustCheck = std::function<core::runtime::Task<account::trust::TrustVerdict>(shell::AppHandle, core::crypto::X25519Key)>;

// The peer names a service; only a tunnel of the signed-in user by that name
// is opened, and only for a device the account trusts that is not a member.
core::runtime::Task<core::forward::ConnectOutcome> connect_service(shell::AppHandle app,
                                                                   std::optional<core::crypto::X25519Key> peer_key,
                                                                   std::string service, TargetDeadlines deadlines = {},
                                                                   TrustCheck trust = {});

// An INFO record for an open or a refusal (a close is not logged), then the
// "forward-access" event to every window for each event.
void report_access(const shell::AppHandle& app, std::string_view peer, std::uint64_t sid,
                   const core::forward::ForwardAccessEvent& event);

// One per host session: what its forward callback needs, and the queue of
// its forward channel task once the first forward message started it.
struct ForwardHost {
  shell::AppHandle app;
  std::string peer;
  std::shared_ptr<host::SessionRegistry> registry;
  core::forward::OutgoingSender outgoing;
  std::optional<core::runtime::Sender<core::service::wire::DataMsg>> queue;
  std::uint64_t sid = 0;
  std::optional<core::crypto::X25519Key> peer_key;
  // The account's answer; account::trust::check_peer when empty.
  TrustCheck trust;
  TargetDeadlines deadlines;
  core::forward::ForwardClock time;
  core::runtime::Executor executor = core::runtime::executor();
};

// Starts the channel task on the first message, then hands each message on
// without waiting: a full or closed queue drops it, and the streams resend.
void host_open(ForwardHost& host, core::service::wire::DataMsg message);

}  // namespace kestrune::app::forward

#pragma once
// The session's small message entries: clipboard text, chat, the may-control
// query, reverse requests, the peer's picture, name and id, screenshot
// requests, the guest agent claim and the remote terminal. Each entry owns copies of what it needs,
// so the table can outlive nothing it points at.

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/account/guest_agent.hpp"
#include "app/host/serve.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "platform/clock.hpp"
#include "kestrune-core/terminal/host.hpp"

namespace kestrune::app::connections {
class AttentionGate;
}

namespace kestrune::app::host {

inline constexpr std::string_view kClipboardEvent = "clipboard";
inline constexpr std::string_view kHostChatEvent = "host-chat";
inline constexpr std::string_view kReverseRequestEvent = "reverse-request";
inline constexpr std::string_view kPeerAvatarEvent = "peer-avatar";
inline constexpr std::string_view kPeerNameEvent = "peer-name";
inline constexpr std::string_view kPeerIdEvent = "peer-id";
inline constexpr std::string_view kReverseGuestLog = "reverse request ignored: guest mode";

inline constexpr std::string_view kWebrtcLogTarget = "kestrune_app::host::webrtc";
inline constexpr std::string_view kOfferInLog = "webrtc: a browser offer came in";
inline constexpr std::string_view kOfferTooSoonLog = "webrtc: an offer too soon after the last one, ignored";
inline constexpr std::string_view kOfferNoAnswerLog = "webrtc: no browser answer here, the offer is dropped";
// Offers closer together than this to the last admitted one are ignored.
inline constexpr std::chrono::seconds kOfferSpacing{2};

// An admitted browser offer with what its answer task needs.
struct BrowserOffer {
  wire::RtcOffer offer;
  std::uint64_t sid = 0;
  std::optional<core::connection::SocketAddress> relay_ip;
  BrowserSender loopback;
  OutboundSender outbound;
};
// Starts the answer task of an admitted offer as a task of its own and returns at once.
using AnswerBrowserOffer = std::function<void(BrowserOffer)>;

// Starts the session's terminal host on the outgoing queue end and answers
// the sending end of its message queue.
using TerminalStart = std::function<core::terminal::HostSender(OutboundSender outbound)>;

// Starts a claim task of its own and returns at once.
using ClaimStart = std::function<void(account::guest_agent::ClaimRequest)>;

struct SessionMessageParts {
  shell::AppHandle app;
  std::string peer;
  std::shared_ptr<SessionRegistry> registry;
  std::uint64_t sid = 0;
  OutboundSender outbound;
  std::shared_ptr<ChatLog> chat_log;
  std::shared_ptr<PeerProfileTable> profiles;
  std::shared_ptr<PeerClientIds> peer_ids;
  // Empty: the real terminal host with the session's policy and notice.
  TerminalStart start_terminal;
  // Whether this machine runs in guest mode; empty: the account says.
  std::function<bool(const shell::AppHandle&)> is_guest;
  // The time of the offer gate and the chat's attention gate; none: the system clock.
  platform::Clock* clock = nullptr;
  // Spaces the chat's calls for attention; none: the gate of the whole process.
  std::shared_ptr<connections::AttentionGate> attention;
  std::optional<core::connection::SocketAddress> relay_ip;
  BrowserSender loopback;
  // Empty until the browser viewer side is there: admitted offers are logged and dropped.
  AnswerBrowserOffer answer_offer;
  // Empty: the real claim task on the runtime.
  ClaimStart start_claim;
};

// The real terminal host of a session.
TerminalStart session_terminal_start(const shell::AppHandle& app, std::shared_ptr<SessionRegistry> registry,
                                     std::uint64_t sid, std::string peer);

// Fills clipboard, chat, camera, reverse_request, avatar, peer_name, peer_id,
// screenshot, rtc_offer, agent_claim and term; the other entries are left as they are.
void fill_session_messages(HostHandlers& h, SessionMessageParts parts);

}  // namespace kestrune::app::host

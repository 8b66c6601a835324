#pragma once
// The answer to one admitted browser offer: the public address probe, the
// engine with our candidates, the RtcAnswer, and a running peer in the
// session's link slot. A failure answers its error and changes nothing.

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/session_tables.hpp"
#include "app/host/serve.hpp"
#include "app/host/webrtc/browser_link.hpp"
#include "app/host/webrtc/offer_prep.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::host::webrtc {

inline constexpr std::string_view kHostLogTarget = "kestrune_app::host";
inline constexpr std::string_view kNoStunLog = "webrtc: no allowed STUN server in the offer — host candidate only";
inline constexpr std::string_view kAnsweredLog = "webrtc: answered a browser offer";
inline constexpr std::string_view kNoDirectPathLog = "webrtc: no direct path";
inline constexpr std::string_view kBadOffer = "bad offer: ";
inline constexpr std::string_view kNoUdpSocket = "no UDP socket: ";
inline constexpr std::string_view kOfferRefused = "the offer was refused: ";

inline constexpr std::chrono::milliseconds kProbeDeadline{700};
inline constexpr std::chrono::milliseconds kProbeResend{250};
inline constexpr std::size_t kProbeBufferBytes = 512;

struct AnswerInputs {
  std::string sdp;
  std::vector<std::string> stun;
  std::vector<platform::IpAddress> allow;
  std::shared_ptr<BrowserLinkSlot> slot;
  BrowserSender loopback;
  OutboundSender outbound;
};

struct AnswerDeps {
  // None: the system clock and the process runtime.
  core::runtime::Clock* clock = nullptr;
  std::optional<core::runtime::Executor> executor;
  std::function<std::optional<std::uint32_t>()> primary_ipv4;  // empty: the default route's
  std::function<TransactionId()> transaction_id;                // empty: the process's random source
};

core::runtime::Task<> answer_browser_offer(AnswerInputs in, AnswerDeps deps = {});

// The STUN Binding Request of RFC 5389 with the id.
std::array<std::uint8_t, 20> binding_request(const TransactionId& id);

// What one datagram says: none when it is no valid answer to `id`.
struct BindingAnswer {
  std::optional<rtc::Endpoint> xor_mapped, mapped;
};
std::optional<BindingAnswer> read_binding_answer(ByteView datagram, const TransactionId& id);

// Asks the servers for this socket's public address, within 700 ms.
core::runtime::Task<std::optional<rtc::Endpoint>> probe_public_address(boost::asio::ip::udp::socket& socket,
                                                                       const std::vector<rtc::Endpoint>& servers,
                                                                       const TransactionId& id,
                                                                       core::runtime::Clock& clock);

}  // namespace kestrune::app::host::webrtc

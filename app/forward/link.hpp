#pragma once
// The viewer's link to the host of one forward: an authenticated session
// that can forward, the client channel task over it, and the pump that moves
// the forward messages between the two, pings the host and notices when the
// host is gone. The owner keeps a ForwardLink; dropping it ends the link.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/forward/table.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/forward/channel.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/service/client.hpp"

namespace kestrune::app::forward {

inline constexpr std::chrono::seconds kAuthLimit{60};
inline constexpr std::chrono::seconds kPingPeriod{2};
inline constexpr std::chrono::seconds kIdleLimit{6};
inline constexpr std::size_t kOutgoingQueue = 1024;
inline constexpr std::string_view kForwardFeature = "forward";

inline constexpr std::string_view kTimeoutKey = "forward.timeout";
inline constexpr std::string_view kNeedPasswordKey = "forward.needPassword";
inline constexpr std::string_view kOldHostKey = "forward.oldHost";
inline constexpr std::string_view kOnlineKey = "err.online";
inline constexpr std::string_view kDeniedKey = "err.denied";

inline constexpr std::string_view kNoAnswerLog = "forward: the host does not answer";
inline constexpr std::string_view kNetworkLog = "forward: the network changed";
inline constexpr std::string_view kEndedLog = "forward: the session ended";
inline constexpr std::string_view kRefusedLog = "forward: the host refused a connection";

struct ForwardLink {
  core::runtime::Sender<core::service::wire::DataMsg> messages;
  core::runtime::Sender<core::forward::LocalConnection> control;
  // Completes (empty) once the pump has ended.
  core::runtime::OneshotReceiver<bool> ended;
  // Dropping it stops the pump.
  core::runtime::OneshotSender<bool> stop;
};

struct OpenedLink {
  ForwardLink link;
  bool relayed = false;
};

std::string_view transport_state(bool relayed);

core::runtime::Task<Result<OpenedLink, std::string>> open_link(shell::AppHandle app, std::string target,
                                                                std::shared_ptr<ConnectionCounter> connections);

// Started by open_link only.
core::runtime::Task<> link_pump(core::service::ServiceClient client,
                                core::runtime::Receiver<core::service::wire::DataMsg> outgoing,
                                core::runtime::Sender<core::service::wire::DataMsg> messages,
                                core::runtime::OneshotReceiver<bool> stop, core::runtime::OneshotSender<bool> end);

// The channel task's event sink: opens count up, closes count down to 0 at most.
void on_channel_event(ConnectionCounter& connections, const core::forward::ForwardAccessEvent& event);

}  // namespace kestrune::app::forward

#pragma once
// The serve loop of an accepted host session: the policy tick, the message
// loop and the kick raced against each other; the first to end ends it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::core::connection {
class Session;
}

namespace kestrune::app::host {

namespace wire = core::service::wire;

inline constexpr std::string_view kServeLogTarget = "kestrune_core::service::host";
inline constexpr std::string_view kStartStreamLog = "host received StartStream";
inline constexpr std::string_view kRestreamLog =
    "host-initiated restream (a display-mode change or a deferred macOS bitrate change)";

inline constexpr std::chrono::seconds kPolicyPeriod{2};
inline constexpr std::chrono::seconds kIdleLimit{6};
inline constexpr std::size_t kOutboundQueueCapacity = 256;
inline constexpr std::size_t kRestreamQueueCapacity = 4;
inline constexpr std::size_t kBrowserQueueCapacity = 256;
// A session payload starting with this byte (and longer than it) is a camera frame.
inline constexpr std::uint8_t kCameraFrameTag = 5;

using RestreamSender = core::runtime::Sender<wire::StreamReq>;
using RestreamReceiver = core::runtime::Receiver<wire::StreamReq>;
using BrowserSender = core::runtime::Sender<Bytes>;
using BrowserReceiver = core::runtime::Receiver<Bytes>;

// The callbacks of the message loop, in their fixed order, and the three
// queue ends. An empty callback drops its messages (its feature is not there).
struct HostHandlers {
  std::function<void(std::string)> clipboard;
  std::function<void(std::string)> chat;
  std::function<void(wire::DataMsg)> file;
  std::function<void(wire::DataMsg)> audio;
  // The frame bytes, or none for CameraEnd.
  std::function<void(std::optional<Bytes>)> camera;
  std::function<void(bool)> privacy;
  std::function<void(std::string)> reverse_request;
  std::function<wire::StreamCaps()> stream_caps;
  std::function<std::vector<wire::WindowInfo>()> windows;
  std::function<void(std::vector<std::uint16_t>)> media_nack;
  std::function<void(Bytes)> avatar;
  std::function<void(std::string)> peer_name;
  std::function<void(std::string)> peer_id;
  std::function<void(wire::DataMsg)> fs;
  std::function<void(wire::ClientStats)> stats;
  std::function<void(wire::DataMsg)> screenshot;
  std::function<void(wire::DataMsg)> rtc_offer;
  std::function<void(wire::AgentClaim)> agent_claim;
  std::function<void(wire::DataMsg)> annot;
  std::function<void()> restart;
  std::function<void(bool)> recording;
  std::function<void(wire::DataMsg)> term;
  std::function<void(wire::DataMsg)> clip;
  std::function<void(wire::DataMsg)> forward;

  std::optional<OutboundReceiver> outbound;
  std::optional<RestreamReceiver> restream;
  std::optional<BrowserReceiver> browser;
};

// The session's input routine as the loop drives it. Each call takes the
// session's host-input lock itself, for that call only.
class HostInputPort {
 public:
  virtual ~HostInputPort() = default;
  virtual void handle(const wire::InputEvent& event) = 0;
  // Re-checks the right to control; releases held input when it was lost.
  virtual void check_control() = 0;
};

// The stream start and the annotation target, owned by the stream issue's
// code; empty functions do nothing.
struct StreamSteps {
  // Returns when the stream is started or has failed.
  std::function<boost::asio::awaitable<void>(wire::StreamReq, std::optional<core::connection::SocketAddress>)> start_stream;
  std::function<void(std::uint64_t sid, const wire::StreamReq&)> set_stream_target;
};

struct ServeInputs {
  core::connection::Session* session = nullptr;
  std::uint64_t sid = 0;
  std::shared_ptr<SessionRegistry> registry;
  std::shared_ptr<core::runtime::Notify> policy_changed;
  OutboundSender outbound;
  std::shared_ptr<HostInputPort> input;
  StreamSteps stream;
  HostHandlers handlers;
  KickReceiver kick;
  core::runtime::Clock* clock = nullptr;
};

// How the serve loop ended. Only the kick is followed by a Bye.
enum class ServeEnd { ViewerBye, Silence, SessionClosed, Kick };
bool bye_due(ServeEnd end);

boost::asio::awaitable<ServeEnd> serve_session(ServeInputs inputs);

}  // namespace kestrune::app::host

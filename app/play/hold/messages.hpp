#pragma once
// Control messages from the host during play: each one decoded once and
// turned into a UI event, a viewer program line, a hand-over to the feature
// that owns it, or a step of the task itself.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "app/play/hold/abr.hpp"
#include "app/play/hold/files.hpp"
#include "app/play/hold/hooks.hpp"
#include "app/play/hold/lines.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "kestrune-core/service/wire/presence_msgs.hpp"

namespace kestrune::app::play::hold {

inline constexpr std::string_view kHostBye = "host sent Bye — ending play session";
inline constexpr std::string_view kRumbleReceived = "rumble: client received → reader";

inline constexpr std::string_view kPolicyEvent = "play-policy";
inline constexpr std::string_view kDataClipEvent = "data-clip";
inline constexpr std::string_view kChatEvent = "chat-msg";
inline constexpr std::string_view kHostStatsEvent = "host-stats";
inline constexpr std::string_view kAvatarEvent = "peer-avatar";
inline constexpr std::string_view kFsEntriesEvent = "fs-entries";
inline constexpr std::string_view kPeerNameEvent = "peer-name";
inline constexpr std::string_view kMicWantedEvent = "play-mic-wanted";
inline constexpr std::string_view kCameraWantedEvent = "play-camera-wanted";
inline constexpr std::string_view kPrivacyEvent = "play-privacy";
inline constexpr std::string_view kRecordingEvent = "play-recording";
inline constexpr std::string_view kRestartEvent = "play-restart";


namespace payload {
struct Data {
  wire::DataMsg msg;
};
struct Pong {};
struct Bye {};
struct Windows {
  std::vector<wire::WindowInfo> list;
};
struct Other {};
}  // namespace payload

using PayloadClass = std::variant<payload::Data, payload::Pong, payload::Bye, payload::Windows, payload::Other>;

// A payload that does not decode is Other.
PayloadClass classify_payload(ByteView bytes);

// The avatar as a data URL: the wire library's one.
using core::service::wire::avatar_data_url;

// What a data message may touch of the task.
struct MessageEnv {
  const HoldApp* app = nullptr;
  std::uint64_t session_id = 0;
  RendererInput* renderer = nullptr;
  core::runtime::Sender<RumbleEntry>* rumble_tx = nullptr;
  AbrState* abr = nullptr;
  MonoTime now{};
  HoldFiles* files = nullptr;  // none: the host's file messages are dropped
};

void handle_data(const MessageEnv& env, wire::DataMsg msg);

}  // namespace kestrune::app::play::hold

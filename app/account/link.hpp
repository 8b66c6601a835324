#pragma once
// The account link: the one WebSocket a signed-in or guest device keeps open
// to the account server, its reconnects with back-off, its keepalive and the
// frames the server pushes on it. Async code only (this pulls in channels).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/api/websocket.hpp"
#include "app/account/link_command.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::core::runtime {
class Clock;
class Runtime;
}  // namespace kestrune::core::runtime
namespace kestrune::platform {
class Clock;
class RandomSource;
}  // namespace kestrune::platform
namespace kestrune::app::netwatch {
class Watcher;
}

namespace kestrune::app::account::link {

inline constexpr std::string_view kTarget = "kestrune_app::account::link";
inline constexpr std::string_view kLinkPath = "/v1/link";
inline constexpr std::size_t kOutgoingCapacity = 16;
inline constexpr std::size_t kCommandCapacity = 32;
inline constexpr std::chrono::seconds kSilenceLimit{25};
inline constexpr std::chrono::seconds kPingPeriod{10};

inline constexpr std::string_view kOnlineLog = "account link: online";
inline constexpr std::string_view kClosedLog = "account link: closed";
inline constexpr std::string_view kNoLinkLog = "account link: no link";
inline constexpr std::string_view kTokenRefusedLog = "account link: the server refused the session token";
inline constexpr std::string_view kGuestKeyRefusedLog = "account link: the server refused the guest key";
inline constexpr std::string_view kNotJsonLog = "account link: a frame that is not JSON";
inline constexpr std::string_view kUnknownFrameLog = "account link: unknown frame";
inline constexpr std::string_view kBusyDroppedLog = "account link: a busy reply could not be queued";
inline constexpr std::string_view kDataChangedEvent = "account-data-changed";

inline constexpr std::string_view kNoGuestKeyText = "no guest key yet";
inline constexpr std::string_view kServerClosedText = "the server closed the link";
inline constexpr std::string_view kNetworkChangedText = "the network changed";

using CommandSender = core::runtime::Sender<account_agent::AgentCommand>;
using CommandReceiver = core::runtime::Receiver<account_agent::AgentCommand>;
using TextSender = core::runtime::Sender<std::string>;

// The agent's command task of one connection: the command queue's receiver
// and a sending end of the outgoing queue.
using CommandTask = std::function<core::runtime::Task<void>(shell::AppHandle, CommandReceiver, TextSender)>;

// What the link runs on; a managed one replaces the machine's parts (tests).
struct LinkSettings {
  core::runtime::Clock* clock = nullptr;        // timers and instants; the system clock when null
  platform::Clock* wall = nullptr;              // the jitter's wall clock; `clock` when null
  platform::RandomSource* random = nullptr;     // the WebSocket key; the system's when null
  netwatch::Watcher* watcher = nullptr;         // the process's watcher when null
  core::runtime::Runtime* runtime = nullptr;    // where the task runs; the process's when null
  CommandTask command_task;                     // the interim answers when unset
};

enum class OutcomeKind : std::uint8_t { Closed, Refused, Failed };
struct LinkOutcome {
  OutcomeKind kind = OutcomeKind::Failed;
  std::string text;  // Failed
};

struct SocketError {
  std::string text;
  std::optional<std::uint16_t> status;  // a status other than 101
};

// The per-connection state the frame handler touches.
struct FrameContext {
  CommandSender& commands;
  TextSender& outgoing;
  bool& welcomed;
  // Set after the first busy reply that found the outgoing queue full.
  bool& busy_drop_logged;
  // This device's consent change count when the link was opened: the
  // welcome's record is the server's as of then.
  std::optional<std::uint64_t> consent_as_of = std::nullopt;
};

// One text frame; never waits and holds no lock of its own.
void handle_frame(const shell::AppHandle& app, std::string_view text, FrameContext context);

// The upgrade on `path` with the credential as bearer.
core::runtime::Task<Result<std::shared_ptr<api::WebSocket>, SocketError>> open_socket(shell::AppHandle app,
                                                                                      std::string base,
                                                                                      std::string credential,
                                                                                      std::string path);
// A failed take-over of the upgraded connection.
SocketError upgrade_error(std::string_view text);

// open_socket on /v1/link: a 401 is Refused, any other failure Failed.
struct Connected {
  std::shared_ptr<api::WebSocket> socket;  // null with `failure`
  LinkOutcome failure;
};
core::runtime::Task<Connected> connect(shell::AppHandle app, std::string base, std::string credential);

// Serves one open connection until it ends: Closed when welcomed, else Failed.
core::runtime::Task<LinkOutcome> serve(shell::AppHandle app, std::shared_ptr<api::WebSocket> socket,
                                       std::optional<std::uint64_t> consent_as_of = std::nullopt);

// The link task: attempts, back-off and waits, until a refused session token.
core::runtime::Task<void> run(shell::AppHandle app);

// The duration as the log shows it ("1s", "2.5s", "30s").
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace kestrune::app::account::link

namespace kestrune::app::state {
template <>
struct ManagedName<account::link::LinkSettings> {
  static constexpr std::string_view value = "kestrune_app::account::link::LinkSettings";
};
}  // namespace kestrune::app::state

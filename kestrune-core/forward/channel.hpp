#pragma once
// The forward task of one session and role: any number of forwarded TCP
// connections over the session's forward messages. The viewer (client role)
// hands it local connections; the host (host role) gets the opens, checks
// them and asks the application to connect. It never touches the network:
// it reads a queue its owner fills and writes the session's outgoing sender.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "kestrune-core/forward/pipes.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::core::forward {

inline constexpr std::size_t kIncomingQueueMessages = 4096;
inline constexpr std::size_t kClientControlQueue = 64;
inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::size_t kMaxSeenIds = 100'000;
inline constexpr std::uint64_t kAccessRecheckMs = 1000;
inline constexpr std::uint64_t kOpenRepeatMs = 500;
inline constexpr std::uint64_t kOpenConfirmMs = 12'000;
inline constexpr std::uint64_t kClosingLimitMs = 10'000;

inline constexpr std::string_view kReasonLost = "lost";
inline constexpr std::string_view kReasonLimit = "limit";
inline constexpr std::string_view kReasonSession = "session";

struct ForwardAccessEvent {
  // A channel is established.
  struct Open {
    std::string service;
    std::uint32_t id = 0;
    friend bool operator==(const Open&, const Open&) = default;
  };
  // An open did not succeed.
  struct Refused {
    std::string service;
    std::string reason;
    std::uint32_t id = 0;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  // An established channel ended.
  struct Close {
    std::string reason;
    std::uint32_t id = 0;
    friend bool operator==(const Close&, const Close&) = default;
  };
  std::variant<Open, Refused, Close> value;
  friend bool operator==(const ForwardAccessEvent&, const ForwardAccessEvent&) = default;
};

// None: forwarding is allowed now; else why not (a static text).
using AccessCheck = std::function<std::optional<std::string_view>()>;
using ConnectOutcome = Result<std::shared_ptr<ByteStream>, std::string>;
// Called with the service name of an open; what it means is the host's business.
using Connect = std::function<runtime::Task<ConnectOutcome>(std::string service)>;
using EventSink = std::function<void(ForwardAccessEvent)>;
using OutgoingSender = runtime::Sender<service::wire::DataMsg>;

// A local connection for the client role, with the service it is for.
struct LocalConnection {
  std::string service;
  std::shared_ptr<ByteStream> stream;
};

struct OpenResult {
  std::string service;
  std::uint32_t id = 0;
  ConnectOutcome outcome;
};

// Where the task reads its milliseconds and sets its timers (a ManualClock
// in tests); `millis` reads `clock`.
struct ForwardClock {
  runtime::Clock* clock = &runtime::system_clock();
  const runtime::MillisClock* millis = &runtime::system_millis_clock();
};

// Both roles in one shape: the host role has an access check and a connect.
struct ForwardTaskConfig {
  AccessCheck access_check;
  std::shared_ptr<const Connect> connect;
  EventSink events;
  OutgoingSender outgoing;
  ForwardClock time;
  runtime::Executor executor = runtime::executor();
};

// Each spawn runs the task and everything it starts on one strand: `ex`
// itself when it is a strand (the owner's work on it is then serial with
// them), else a new strand over `ex`.
runtime::Sender<service::wire::DataMsg> spawn_host(AccessCheck access_check, Connect connect, EventSink events,
                                                   OutgoingSender outgoing, ForwardClock time = {},
                                                   runtime::Executor ex = runtime::executor());

struct ClientSenders {
  runtime::Sender<service::wire::DataMsg> incoming;
  runtime::Sender<LocalConnection> control;
  // The forward's strand: local sockets made on it keep their reader and
  // writer on the task's thread, and an owner may run its pump on it.
  runtime::Executor executor;
};
ClientSenders spawn_client(OutgoingSender outgoing, EventSink events, ForwardClock time = {},
                           runtime::Executor ex = runtime::executor());

// Ends when both queues are closed, or when the outgoing sender fails.
runtime::Task<> run_channel(ForwardTaskConfig config, runtime::Receiver<service::wire::DataMsg> incoming,
                            runtime::Receiver<LocalConnection> control);

// Per accepted open: the connect's outcome goes to the task; if the task is
// gone the connection is closed.
runtime::Task<> open_task(std::shared_ptr<const Connect> connect, std::string service, std::uint32_t id,
                          runtime::Sender<OpenResult> results);

}  // namespace kestrune::core::forward

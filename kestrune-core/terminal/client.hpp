#pragma once
// The viewer's side of remote terminals: one client per session that can show
// them, up to four terminals, each a reliable stream with the terminal
// parameters. Commands change the shared state under its lock and wake the
// client's task; the task turns the state into terminal messages for the
// host and into the windows' events. Nothing is sent or emitted while the
// lock is held.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/forward/byte_queue.hpp"
#include "kestrune-core/forward/reliable_stream.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "platform/random.hpp"

namespace kestrune::core::terminal {

inline constexpr std::size_t kClientMaxTerminals = 4;
inline constexpr std::size_t kClientMaxQueuedInput = 1'048'576;
inline constexpr std::uint64_t kOpenRepeatMs = 500;
inline constexpr std::uint64_t kOpenGiveUpMs = 10'000;
inline constexpr std::uint64_t kResizeRepeatMs = 1000;
inline constexpr std::uint64_t kResizeSpanMs = 3000;
inline constexpr std::uint64_t kClientCloseLimitMs = 10'000;

inline constexpr std::string_view kEventOpened = "terminal-opened";
inline constexpr std::string_view kEventData = "terminal-data";
inline constexpr std::string_view kEventClosed = "terminal-closed";
inline constexpr std::string_view kReasonNoAnswer = "no-answer";
inline constexpr std::string_view kClientLimit = "limit";

namespace client_event {
struct Opened {
  std::uint32_t term = 0;
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct Data {
  std::uint32_t term = 0;
  Bytes bytes;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Closed {
  std::uint32_t term = 0;
  std::string reason;
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace client_event
using TerminalEvent = std::variant<client_event::Opened, client_event::Data, client_event::Closed>;

struct ClientTerminal {
  forward::ReliableStream stream;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  forward::ByteQueue queued_input{service::wire::kStreamSegmentMaxBytes};
  std::uint64_t created_at = 0;
  std::uint64_t next_open_at = 0;
  bool heard = false;
  bool closed_event = false;
  std::optional<std::uint64_t> closing_since;
  std::uint64_t resize_until = 0;
  std::uint64_t resize_next = 0;
};

struct ClientState {
  std::vector<service::wire::DataMsg> outgoing;
  std::vector<TerminalEvent> events;
  std::map<std::uint32_t, ClientTerminal> terminals;
  std::uint32_t next_id = 1;
};

// Where the window events go: the event's name and its JSON object.
using TerminalEventSink = std::function<void(std::string_view event, const json::Value& payload)>;
using ClientSender = runtime::Sender<service::wire::DataMsg>;

struct ClientOptions {
  std::optional<runtime::Executor> executor;  // none: the process's
  runtime::Clock* clock = nullptr;            // timers; none: the system clock
  runtime::MillisClock* millis = nullptr;     // now_ms; none: the process's
  platform::RandomSource* random = nullptr;   // the first id; none: the operating system's
};

class TerminalClient {
 public:
  struct Collected {
    std::vector<service::wire::DataMsg> outgoing;
    std::vector<TerminalEvent> events;
  };

  // A client without a task (the task is started by client_new).
  TerminalClient(runtime::MillisClock& millis, std::uint32_t first_id);

  Result<std::uint32_t, std::string> open(std::uint16_t cols, std::uint16_t rows);
  void close(std::uint32_t term);
  void close_all();
  // How many bytes from the start were taken.
  std::size_t input(std::uint32_t term, ByteView bytes);
  void resize(std::uint32_t term, std::uint16_t cols, std::uint16_t rows);
  // The window has shown `n` bytes of output.
  void consumed(std::uint32_t term, std::uint64_t n);
  // A terminal message from the host; others are dropped.
  void on_message(service::wire::DataMsg message);

  // One turn of the task's work, and when the next one is due.
  Collected collect(std::uint64_t now);
  std::optional<std::uint64_t> next_wake(std::uint64_t now) const;

  // For the task and for tests.
  std::size_t terminal_count() const;
  std::uint32_t next_id() const;
  const std::shared_ptr<runtime::Notify>& wake() const { return wake_; }

 private:
  friend TerminalClient client_new(ClientSender, TerminalEventSink, std::uint64_t, ClientOptions);
  struct Shared;
  static runtime::Task<> run(std::weak_ptr<Shared> weak, std::shared_ptr<runtime::Notify> wake, ClientSender session,
                             TerminalEventSink sink, std::uint64_t session_id, ClientOptions options);
  TerminalClient(std::shared_ptr<Shared> shared, std::shared_ptr<runtime::Notify> wake)
      : shared_(std::move(shared)), wake_(std::move(wake)) {}
  std::uint64_t now() const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<runtime::Notify> wake_;
};

// Makes the client and starts its task, which lives until every handle is
// dropped or a send to the session fails.
TerminalClient client_new(ClientSender session, TerminalEventSink sink, std::uint64_t session_id,
                          ClientOptions options = {});

// The JSON object of one event, and its name.
std::string_view event_name(const TerminalEvent& event);
json::Value event_payload(std::uint64_t session_id, const TerminalEvent& event);

}  // namespace kestrune::core::terminal

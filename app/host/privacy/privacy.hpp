#pragma once
// Privacy mode across the host's sessions: on while at least one session
// wants it. A controlling viewer asks for it; the person at the host can take
// the screen back with the keys, after which the sessions that had it on are
// refused until they end, and every session for 60 seconds. Each session's
// viewer learns the state from a report thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/host/privacy/backend.hpp"
#include "app/host/session_tables.hpp"
#include "app/shell/app_handle.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::host::privacy {

inline constexpr std::string_view kLogTarget = "kestrune_app::host::privacy";
inline constexpr std::string_view kRefusedLog =
    "privacy mode refused: the person at this computer turned it off for this session";
inline constexpr std::string_view kViewOnlyLog = "privacy mode refused: the session is view-only";
inline constexpr std::string_view kOnLog = "privacy mode on: black screens, no local input";
inline constexpr std::string_view kNotStartedLog = "privacy mode did not start";
inline constexpr std::string_view kOffLog = "privacy mode off";
inline constexpr std::string_view kKeysOffLog = "privacy mode: turned off with the keys on this computer";
inline constexpr std::string_view kUnavailableLog = "privacy mode is not available on this host";

struct PrivacyDeps {
  // The backend start; `backend_start` unless set.
  std::function<std::optional<std::string>(const StopFlag&)> start;
  // Whether this host can do privacy mode at all; the display's answer unless set.
  std::function<bool()> available;
  // The system clock unless set.
  const platform::Clock* clock = nullptr;
};

// Every operation holds the one lock for its whole run, the backend start
// included. Invariant: a backend runs exactly while `wanted` is not empty.
class PrivacyState {
 public:
  explicit PrivacyState(PrivacyDeps deps = {});
  ~PrivacyState();
  PrivacyState(const PrivacyState&) = delete;
  PrivacyState& operator=(const PrivacyState&) = delete;

  void set_privacy_mode(std::uint64_t sid, bool on);
  void release_session(std::uint64_t sid);
  void session_ended(std::uint64_t sid);
  bool is_on(std::uint64_t sid);
  void turned_off_by_keys();
  // The body of one session's report thread; ends once the queue closes.
  void report_state(OutboundSender queue, std::uint64_t sid);
  bool backend_running();
  // A black window is up or a start is under way; lock-free.
  bool in_force() const { return in_force_.load(std::memory_order_acquire); }

 private:
  void apply_state();
  platform::MonoTime now() const;

  PrivacyDeps deps_;
  std::mutex mu_;
  std::set<std::uint64_t> wanted_;
  std::set<std::uint64_t> refused_;
  StopFlag backend_;
  std::optional<platform::MonoTime> keys_off_at_;
  std::atomic<bool> in_force_{false};
};

// The process's state, and its operations.
PrivacyState& process_state();
// Tests: replaces the process's state; nullptr restores the real one.
void set_process_state(PrivacyState* state);
void set_privacy_mode(std::uint64_t sid, bool on);
void release_session(std::uint64_t sid);
void session_ended(std::uint64_t sid);
bool is_on(std::uint64_t sid);
void turned_off_by_keys();
void report_state(OutboundSender queue, std::uint64_t sid);
// Whether the stream start must take the in-process road, whose capture
// leaves the black windows out.
bool in_force();

// When privacy mode begins, every stream on the ffmpeg road is offered its
// last request on its restream queue, so it starts again on the in-process
// road; a full queue is tried again by retry_stream_moves (the backend's
// window check). When it ends nothing is restarted.
void move_ffmpeg_streams(RestreamTable& table = restream_table());
void retry_stream_moves(RestreamTable& table = restream_table());
void forget_stream_moves();

// The session's `Privacy` handler: off always goes on; on only from a
// session that may control the host. A request that went on is audited with
// the state the session has after it, so a refused or failed start never
// reads as privacy on.
void on_privacy_request(const shell::AppHandle& app, std::uint64_t sid, bool on, bool may_control);

}  // namespace kestrune::app::host::privacy

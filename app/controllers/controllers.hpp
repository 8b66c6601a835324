#pragma once
// The local game controllers. One thread ("sdl-pads") owns SDL: it notices
// pads arriving and leaving, reads them, publishes a sorted snapshot when
// something changed, wakes the listeners and carries out rumble. Everything
// else reads the snapshot and never calls SDL.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/service/wire/input_event.hpp"
#include "platform/gamepads.hpp"

namespace kestrune::app::shell {
struct AppHandle;
}

namespace kestrune::app::controllers {

inline constexpr std::string_view kTarget = "kestrune_app::controllers";
inline constexpr std::string_view kUnavailable = "controllers: SDL gamepad subsystem unavailable — no input/rumble";
inline constexpr std::string_view kUp = "controllers: SDL gamepad subsystem up (event-driven input + rumble)";
inline constexpr std::string_view kOpened = "controllers: SDL opened pad";
inline constexpr std::string_view kRemoved = "controllers: SDL pad removed";
inline constexpr std::string_view kNoPadForSlot = "rumble: no SDL pad for slot";
inline constexpr std::string_view kRumbled = "rumble: SDL_RumbleGamepad";
inline constexpr std::string_view kConnectedEvent = "controller-connected";
inline constexpr std::string_view kThreadName = "sdl-pads";

inline constexpr std::chrono::milliseconds kEventWait{8};
inline constexpr std::chrono::milliseconds kAnswerWait{5000};
inline constexpr std::size_t kRumbleQueue = 64;
inline constexpr std::uint32_t kDefaultRumbleMs = 30000;

using PadKind = core::service::wire::GamepadFamily;
using GamepadState = core::service::wire::GamepadState;

std::string_view pad_kind_name(PadKind kind);
std::string_view pad_kind_label(PadKind kind);

struct GamepadSnapshot {
  std::string uuid;  // 32 lowercase hex digits of the GUID bytes in order
  std::string name;  // valid UTF-8; empty when SDL gave none
  GamepadState state;
  std::optional<std::uint8_t> battery;  // percent, at most 100
  PadKind kind = PadKind::Unknown;
  friend bool operator==(const GamepadSnapshot&, const GamepadSnapshot&) = default;
};

// One item of the hub's rumble channel.
struct RumbleCommand {
  std::optional<std::string> guid;  // the pad's uuid; absent: by slot
  std::optional<std::uint32_t> duration_ms;  // absent: 30000
  std::uint8_t slot = 0;
  std::uint8_t large = 0;  // low-frequency motor
  std::uint8_t small = 0;  // high-frequency motor
  friend bool operator==(const RumbleCommand&, const RumbleCommand&) = default;
};

// A notice channel of capacity 1; a notice carries no data.
struct NoticeSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool closed = false;
};

// What the pad thread shares with its readers. The two locks are never held together.
struct GamepadShared {
  std::mutex snapshot_mu;
  std::vector<GamepadSnapshot> snapshot;
  std::mutex subscribers_mu;
  // A subscriber whose slot expired has dropped its receiving end.
  std::vector<std::pair<std::uint64_t, std::weak_ptr<NoticeSlot>>> subscribers;
  bool ended = false;  // under subscribers_mu: the pad thread is gone
  std::atomic<std::uint64_t> next_id{0};
  // Test-only closures run on the pad thread at the end of a cycle.
  std::mutex tasks_mu;
  std::vector<std::function<void()>> tasks;

  // One notice into every channel without blocking; gone receivers are dropped.
  void notify();
  // The pad thread ended: every channel closes.
  void close_all();
};

struct ControllerHub {
  core::runtime::Sender<RumbleCommand> commands;
  std::shared_ptr<GamepadShared> shared;
};

enum class Wake : std::uint8_t { Notice, TimedOut, Closed };

// A registered listener; dropping it unsubscribes.
class PadSubscription {
 public:
  PadSubscription(std::shared_ptr<GamepadShared> shared, std::shared_ptr<NoticeSlot> slot, std::uint64_t id)
      : shared_(std::move(shared)), slot_(std::move(slot)), id_(id) {}
  PadSubscription(PadSubscription&&) noexcept = default;
  PadSubscription& operator=(PadSubscription&&) noexcept = delete;
  PadSubscription(const PadSubscription&) = delete;
  ~PadSubscription();

  // Waits for a notice; false once the channel is closed and no notice waits.
  bool wait();
  Wake wait_for(std::chrono::milliseconds limit);
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<GamepadShared> shared_;
  std::shared_ptr<NoticeSlot> slot_;
  std::uint64_t id_ = 0;
};

// The process's hub, created on the first call (which may wait up to 5 s);
// nullptr when SDL cannot serve. Later calls answer at once.
const ControllerHub* hub();

// Starts a pad thread over `pads` and waits up to `answer_wait` for its
// answer. The thread ends once the hub and every copy of its sender are gone
// (the process's hub never is).
std::optional<ControllerHub> create_hub(std::shared_ptr<platform::gamepads::Gamepads> pads,
                                        std::chrono::milliseconds answer_wait = kAnswerWait);

// A hub made once; concurrent first callers wait for the same creation.
class HubCell {
 public:
  explicit HubCell(std::function<std::optional<ControllerHub>()> make) : make_(std::move(make)) {}
  const ControllerHub* get();

 private:
  std::function<std::optional<ControllerHub>()> make_;
  std::once_flag once_;
  std::optional<ControllerHub> hub_;
};

std::vector<GamepadSnapshot> snapshot(const ControllerHub& hub);
std::vector<GamepadSnapshot> snapshot(GamepadShared& shared);
// One notice already waits in the new channel.
PadSubscription subscribe(const ControllerHub& hub);
PadSubscription subscribe(const std::shared_ptr<GamepadShared>& shared);

// Test-only: runs `body` on the pad thread and waits for it; false when the
// thread did not run it within `limit`.
bool run_on_pad_thread(const ControllerHub& hub, std::function<void()> body,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

struct ControllerInfo {
  std::uint32_t index = 0;
  std::string uuid;
  std::string name;
  PadKind kind = PadKind::Unknown;
  std::optional<std::uint8_t> battery;
  core::json::Value to_json() const;
};

// The `controllers` command's body: empty without a hub.
std::vector<ControllerInfo> list();
std::vector<ControllerInfo> list(const ControllerHub* hub);
core::json::Value list_json(const std::vector<ControllerInfo>& rows);

// The connection watcher's body: "controller-connected" for every pad new
// since the previous notice, never on the first.
void on_pad_event(const shell::AppHandle& app);
void watch_pads(const ControllerHub* hub, const std::function<void(const core::json::Value&)>& emit);
// The same on the shared record alone (no sender, so a test's pad thread can end).
void watch_pads(std::shared_ptr<GamepadShared> shared, const std::function<void(const core::json::Value&)>& emit);
// The set-up's hook: the watcher on a plain thread with a copy of `app`;
// false when the thread cannot start.
bool start_pad_watcher(const shell::AppHandle& app);

// The pad thread's own tables and steps.
struct PadEntry {
  std::string uuid;
  std::string name;
  platform::gamepads::Pad* pad = nullptr;
  PadKind kind = PadKind::Unknown;
};
using PadTable = std::map<platform::gamepads::InstanceId, PadEntry>;

std::string uuid_text(const std::array<std::uint8_t, 16>& guid);
// By the vendor (bytes 4 and 5) and product (bytes 8 and 9), little-endian.
PadKind kind_of_guid(const std::array<std::uint8_t, 16>& guid);
GamepadState read_state(platform::gamepads::Gamepads& pads, platform::gamepads::Pad* pad);
void rescan(platform::gamepads::Gamepads& pads, PadTable& table);
void close_vanished(platform::gamepads::Gamepads& pads, PadTable& table,
                    const std::set<platform::gamepads::InstanceId>& seen);

// --- locks, settings and rumble (tables.cpp, rumble.cpp) ---

void lock_controller(const std::string& uuid, std::uint64_t session);
// Only when `session` holds it.
void unlock_controller(const std::string& uuid, std::uint64_t session);
std::optional<std::uint64_t> controller_lock_owner(const std::string& uuid);
void lock_kbm_device(const std::string& key, std::uint64_t session);
void unlock_kbm_device(const std::string& key, std::uint64_t session);
std::optional<std::uint64_t> kbm_device_lock_owner(const std::string& key);
// Every lock of `session`: the controller table, then the device table.
void release_locks(std::uint64_t session);

// Each replaces its table as a whole.
void set_rumble_map(std::map<std::string, std::uint8_t> levels);
void set_disabled(std::set<std::string> uuids);
bool is_disabled(const std::string& uuid);
// The pad's level, 2 when it has none.
std::uint8_t rumble_level(const std::string& uuid);

// Blocks while 64 commands wait; dropped when the pad thread is gone.
void send_rumble(const ControllerHub& hub, std::optional<std::string> guid, std::uint8_t slot, std::uint8_t large,
                 std::uint8_t small);
// Half a second of both motors at full strength on the pad (else slot 0);
// nothing without a hub.
void test_rumble(const std::string& uuid);
void test_rumble(const ControllerHub* hub, const std::string& uuid);
// On the pad thread.
void rumble(platform::gamepads::Gamepads& pads, const PadTable& table, const RumbleCommand& command);

}  // namespace kestrune::app::controllers

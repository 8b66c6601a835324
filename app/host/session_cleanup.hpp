#pragma once
// The guard that undoes what an admitted host session set up, in a fixed
// order, however the connection task ends (normal end, error or abort).
// Each step finds nothing to do when it already ran; the final "session"
// event is the very last action, emitted with no table lock held.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/device_membership.hpp"
#include "app/host/session_event.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/host/session_tasks.hpp"
#include "app/process/child_group.hpp"
#include "app/state/locked.hpp"
#include "platform/display_modes.hpp"

namespace kestrune::app::host {

inline constexpr std::string_view kAlreadyDetachedFatal = "session already detached";
// The layout argument of the clean-up's audio-redirect release: stereo.
inline constexpr std::uint32_t kStereoLayout = 2;

// The session's input target as the clean-up knows it: releasing it drops it,
// which frees what it holds (held input, the desktop helper connection).
struct HeldInputBackend {
  virtual ~HeldInputBackend() = default;
};
using InputBackendSlot = state::Locked<std::unique_ptr<HeldInputBackend>>;

// The host display mode a stream adapted, to be put back.
struct SavedDisplayMode {
  std::string device;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  std::optional<platform::capture::SavedMonitorMode> platform;  // what the window system restores
};

// The session's one adaptation record: the stream start switches and fills
// it, the clean-up takes the saved mode out of it.
struct AdaptationState {
  std::optional<SavedDisplayMode> saved;
  bool active = false;
  std::uint32_t display = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using DisplayModeSlot = state::Locked<AdaptationState>;

// The steps whose owners live elsewhere (display adaptation, privacy,
// annotations, host recording, audio redirect, share box). Each but the
// display mode's and the audio redirect's does nothing until its owner
// overrides it.
class SessionTeardown {
 public:
  virtual ~SessionTeardown() = default;
  // Puts the monitor back (display_mode::revert_host_mode).
  virtual void revert_host_mode(const SavedDisplayMode& mode);
  virtual void privacy_session_ended(std::uint64_t sid);
  virtual void forget_annotations(std::uint64_t sid);
  virtual void end_host_recording(std::uint64_t sid);
  virtual void set_host_silent(std::uint64_t sid, bool want, std::uint32_t layout);
  // Drops the share-box items of a session this machine hosts and tells the pages.
  virtual void share_box_state(std::uint64_t sid);
};

struct SessionCleanupParts {
  std::optional<MembershipRecord> membership;
  EventEmitter emit;
  std::string peer;
  process::ChildGroup encoders;
  std::shared_ptr<TaskList> tasks = std::make_shared<TaskList>();
  std::shared_ptr<InputBackendSlot> input = std::make_shared<InputBackendSlot>();
  TaskHandle extra_task;
  std::shared_ptr<KickTable> kicks;
  std::shared_ptr<SenderTable> senders;
  // The process-wide restream table the session's stream was entered into.
  RestreamTable* restreams = nullptr;
  std::shared_ptr<SessionRegistry> registry;
  std::shared_ptr<PeerProfileTable> profiles;
  std::shared_ptr<DisplayModeSlot> display_mode = std::make_shared<DisplayModeSlot>();
  std::uint64_t sid = 0;
  std::shared_ptr<SessionTeardown> teardown = std::make_shared<SessionTeardown>();
};

class SessionCleanup {
 public:
  explicit SessionCleanup(SessionCleanupParts parts);
  ~SessionCleanup();
  SessionCleanup(const SessionCleanup&) = delete;
  SessionCleanup& operator=(const SessionCleanup&) = delete;

  // Encoder processes ended, the session's tasks aborted, the input backend released.
  void stop_work();
  // The session's claim on the host audio redirect withdrawn.
  void release_host_silence();
  // Out of the four tables; prepares the final event. Nothing once detached.
  void detach();
  // A second call is a broken invariant.
  void mark_detached(std::optional<SessionEvent> event);
  bool detached() const;

  std::uint64_t sid() const { return p_.sid; }
  const std::string& peer() const { return p_.peer; }

 private:
  void run_all();

  SessionCleanupParts p_;
  mutable std::mutex mu_;  // guards the final event slot, the flag and the extra task
  std::optional<SessionEvent> final_event_;
  bool detached_ = false;
};

}  // namespace kestrune::app::host

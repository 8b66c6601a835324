/*
 * Undoes a host session's set-up in steps that can run early, as end_session does, and run again
 * in full from the destructor. Work stops first, then the display mode, privacy, annotations and
 * device membership are undone, and last the tables are left. detach prepares the closing event
 * and stores it under the mutex. run_all alone emits it, after everything else.
 */
#include "app/host/session_cleanup.hpp"

#include <utility>

#include "app/annot/annot_state.hpp"
#include "app/display_mode/display_mode.hpp"
#include "app/host/audio_redirect.hpp"
#include "app/host/privacy/privacy.hpp"
#include "common/fatal.hpp"

namespace kestrune::app::host {

// Four of these defaults act on the real owners; end_host_recording and share_box_state stay empty
// until overridden.
void SessionTeardown::revert_host_mode(const SavedDisplayMode& mode) { display_mode::revert_host_mode(mode); }
void SessionTeardown::privacy_session_ended(std::uint64_t sid) { privacy::session_ended(sid); }
void SessionTeardown::forget_annotations(std::uint64_t sid) { annot::forget_session(sid); }
void SessionTeardown::end_host_recording(std::uint64_t) {}
void SessionTeardown::set_host_silent(std::uint64_t sid, bool want, std::uint32_t layout) {
  (void)audio_redirect::set_host_silent(sid, want, layout);
}
void SessionTeardown::share_box_state(std::uint64_t) {}

SessionCleanup::SessionCleanup(SessionCleanupParts parts) : p_(std::move(parts)) {
  // Callers may pass a null teardown, and later steps dereference it unchecked.
  if (!p_.teardown) p_.teardown = std::make_shared<SessionTeardown>();
}

// Destructors are noexcept by default, so a step or an emitter that throws here ends the process.
SessionCleanup::~SessionCleanup() { run_all(); }

void SessionCleanup::stop_work() {
  p_.encoders.kill_all();
  if (p_.tasks) {
    for (const auto& t : p_.tasks->take_all()) t.abort();
  }
  if (p_.input) {
    // Released outside the slot's lock: the release may talk to the helper.
    auto backend = p_.input->with([](std::unique_ptr<HeldInputBackend>& b) { return std::move(b); });
    // The move left the slot null, so a second stop_work releases nothing.
    backend.reset();
  }
}

void SessionCleanup::release_host_silence() { p_.teardown->set_host_silent(p_.sid, false, kStereoLayout); }

void SessionCleanup::detach() {
  {
    // Held for this check alone: mark_detached locks the same non-recursive mutex below. Calls to
    // detach must therefore not overlap.
    std::scoped_lock lock(mu_);
    if (detached_) return;
  }
  // One table lock at a time, in this order; values are dropped outside them.
  if (p_.kicks) {
    auto kick = p_.kicks->take(p_.sid);
    kick.reset();
  }
  if (p_.senders) {
    auto sender = p_.senders->take(p_.sid);
    sender.reset();
    p_.teardown->share_box_state(p_.sid);
  }
  if (p_.restreams) {
    auto restream = p_.restreams->take(p_.sid);
    restream.reset();
  }
  // Stays Absent without a registry or an entry, and then no closing event is made.
  RemoveResult removed = RemoveResult::Absent;
  if (p_.registry) removed = p_.registry->remove_session(p_.sid, p_.peer);
  if (removed == RemoveResult::LastOfPeer && p_.profiles) {
    auto profile = p_.profiles->take(p_.peer);
    profile.reset();
  }
  std::optional<SessionEvent> event;
  if (removed != RemoveResult::Absent) {
    // Empties the stored peer, so this comes after the registry and profile lookups, and
    // end_session copies the name before calling detach.
    event = SessionEvent{std::string(kDisconnectedKind), std::move(p_.peer), p_.sid, ""};
  }
  mark_detached(std::move(event));
}

void SessionCleanup::mark_detached(std::optional<SessionEvent> event) {
  std::scoped_lock lock(mu_);
  if (detached_) fatal(kAlreadyDetachedFatal);
  final_event_ = std::move(event);
  detached_ = true;
}

bool SessionCleanup::detached() const {
  std::scoped_lock lock(mu_);
  return detached_;
}

void SessionCleanup::run_all() {
  stop_work();
  TaskHandle extra;
  {
    std::scoped_lock lock(mu_);
    extra = std::exchange(p_.extra_task, TaskHandle{});
  }
  extra.abort();
  if (p_.display_mode) {
    // Taken out under the record's lock, put back after releasing it.
    auto mode = p_.display_mode->with([](AdaptationState& a) {
      // Clearing the saved mode with the flag lets the monitor be put back once only.
      a.active = false;
      return std::exchange(a.saved, std::nullopt);
    });
    if (mode) p_.teardown->revert_host_mode(*mode);
  }
  p_.teardown->privacy_session_ended(p_.sid);
  p_.teardown->forget_annotations(p_.sid);
  p_.teardown->end_host_recording(p_.sid);
  release_host_silence();
  if (auto record = std::exchange(p_.membership, std::nullopt); record && record->table) {
    record->table->remove_member(record->peer_key, record->sid);
  }
  detach();
  std::optional<SessionEvent> event;
  {
    std::scoped_lock lock(mu_);
    // Often stored by an earlier detach from end_session, which emits its own pending event in
    // between.
    event = std::exchange(final_event_, std::nullopt);
  }
  if (event) emit_session_event(p_.emit, *event);
}

}  // namespace kestrune::app::host

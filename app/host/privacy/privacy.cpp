/*
 * Keeps one privacy backend in step with the set of sessions that want it. Requests, session ends
 * and the local keys edit the sets under the lock and then call apply_state, which starts or stops
 * the backend and has the ffmpeg streams moved or the waiting moves forgotten. A report loop per
 * session polls the result and queues it for the viewer. The free functions at the end forward to
 * one process-wide state.
 */
#include "app/host/privacy/privacy.hpp"

#include <thread>
#include <vector>

#include "app/audit_watch/port.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::host::privacy {

namespace {

namespace wire = core::service::wire;

constexpr auto kKeysHold = std::chrono::seconds(60);
constexpr auto kReportPass = std::chrono::milliseconds(200);
constexpr auto kReportRepeat = std::chrono::seconds(5);

// Truncates, so 59.9 seconds count as 59 and the hold after the keys lasts a full 60.
std::chrono::seconds whole_seconds(platform::MonoTime from, platform::MonoTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from);
}

}  // namespace

PrivacyState::PrivacyState(PrivacyDeps deps) : deps_(std::move(deps)) {
  if (!deps_.start) deps_.start = [](const StopFlag& stop) { return backend_start(stop); };
  if (!deps_.available) deps_.available = [] { return platform::privacy::available(); };
  if (!deps_.clock) deps_.clock = &platform::system_clock();
}

PrivacyState::~PrivacyState() {
  // Only raises the stop flag; nothing here waits for the backend to finish.
  if (backend_) backend_->store(true);
}

platform::MonoTime PrivacyState::now() const { return deps_.clock->now(); }

// The caller must hold mu_. Does nothing when the backend already agrees with wanted_, so a second
// session joining or one of two leaving starts and stops nothing.
void PrivacyState::apply_state() {
  if (!wanted_.empty() && !backend_) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Raised before the start, so a stream that begins while the backend is still coming up
    // already sees privacy mode in force.
    in_force_.store(true, std::memory_order_release);
    // A returned string is the error; an empty optional means the backend started.
    if (auto error = deps_.start(flag)) {
      core::log::warn(kLogTarget, kNotStartedLog, {{"error", *error}});
      // Tells whatever holds this flag to stop. Clearing wanted_ as well keeps the sets true to
      // the missing backend, so the next request tries a fresh start.
      flag->store(true);
      wanted_.clear();
      in_force_.store(false, std::memory_order_release);
      return;
    }
    core::log::info(kLogTarget, kOnLog);
    backend_ = std::move(flag);
    // Runs with mu_ held, so the lock order is mu_ and then stream_moves_lock; code holding the
    // latter must not call an operation that takes mu_.
    move_ffmpeg_streams();
  } else if (wanted_.empty() && backend_) {
    core::log::info(kLogTarget, kOffLog);
    std::exchange(backend_, nullptr)->store(true);
    in_force_.store(false, std::memory_order_release);
    forget_stream_moves();
  }
}

void PrivacyState::set_privacy_mode(std::uint64_t sid, bool on) {
  std::lock_guard lock(mu_);
  const auto t = now();
  if (!on) {
    wanted_.erase(sid);
    apply_state();
    return;
  }
  if ((keys_off_at_ && whole_seconds(*keys_off_at_, t) < kKeysHold) || refused_.count(sid) != 0) {
    core::log::info(kLogTarget, kRefusedLog, {{"sid", sid}});
    return;
  }
  wanted_.insert(sid);
  apply_state();
}

void PrivacyState::release_session(std::uint64_t sid) {
  std::lock_guard lock(mu_);
  // Leaves refused_ alone, unlike session_ended: a session that merely lets go of privacy mode
  // stays refused if the keys turned it off.
  wanted_.erase(sid);
  apply_state();
}

void PrivacyState::session_ended(std::uint64_t sid) {
  std::lock_guard lock(mu_);
  wanted_.erase(sid);
  refused_.erase(sid);
  apply_state();
}

bool PrivacyState::is_on(std::uint64_t sid) {
  std::lock_guard lock(mu_);
  return wanted_.count(sid) != 0;
}

bool PrivacyState::backend_running() {
  std::lock_guard lock(mu_);
  return backend_ != nullptr;
}

void PrivacyState::turned_off_by_keys() {
  std::lock_guard lock(mu_);
  core::log::info(kLogTarget, kKeysOffLog, {{"sessions", static_cast<std::uint64_t>(wanted_.size())}});
  // Must come before the clear, which would lose the sids. With 3 and 7 wanted, both become
  // refused, and each stays so until its session_ended.
  refused_.merge(wanted_);
  wanted_.clear();
  keys_off_at_ = now();
  apply_state();
}

void PrivacyState::report_state(OutboundSender queue, std::uint64_t sid) {
  if (!deps_.available()) {
    core::log::debug(kLogTarget, kUnavailableLog, {{"sid", sid}});
    return;
  }
  std::optional<bool> sent;
  platform::MonoTime sent_at{};
  while (!queue.is_closed()) {
    const bool on = is_on(sid);
    const auto t = now();
    // Sends the first state, each change a pass notices, and a repeat once five whole seconds have
    // gone by since the last successful send.
    if (!sent || *sent != on || whole_seconds(sent_at, t) >= kReportRepeat) {
      // A full queue leaves sent and sent_at untouched, so the next pass, 200 ms later, tries
      // again with the state as it is then.
      if (queue.try_send(wire::DataMsg(wire::Privacy{on})) == core::runtime::TrySend::Sent) {
        sent = on;
        sent_at = t;
      }
    }
    std::this_thread::sleep_for(kReportPass);
  }
}

namespace {
std::atomic<PrivacyState*> replaced{nullptr};
}  // namespace

PrivacyState& process_state() {
  if (auto* r = replaced.load(std::memory_order_acquire)) return *r;
  static PrivacyState state;
  return state;
}

void set_process_state(PrivacyState* state) { replaced.store(state, std::memory_order_release); }

bool in_force() { return process_state().in_force(); }

namespace {

std::mutex stream_moves_lock;
std::set<std::uint64_t> stream_moves_waiting;  // sids whose restream queue was full

// True when the move is done with (sent, closed, or no longer on ffmpeg).
bool offer_stream_move(RestreamEntry& entry) {
  auto request = entry.last_ffmpeg_request ? entry.last_ffmpeg_request->get() : std::nullopt;
  if (!request) return true;
  return entry.restream.try_send(std::move(*request)) != core::runtime::TrySend::Full;
}

void offer_stream_moves(RestreamTable& table, bool only_waiting) {
  std::lock_guard lock(stream_moves_lock);
  // Rebuilt from the sessions in the table, so a sid that has left it drops out. With 3 and 7
  // waiting, 7 gone and 3 still full, only 3 remains.
  std::set<std::uint64_t> still;
  table.with([&](auto& map) {
    for (auto& [sid, entry] : map) {
      if (only_waiting && stream_moves_waiting.count(sid) == 0) continue;
      if (!offer_stream_move(entry)) still.insert(sid);
    }
  });
  stream_moves_waiting = std::move(still);
}

}  // namespace

void move_ffmpeg_streams(RestreamTable& table) { offer_stream_moves(table, false); }

void retry_stream_moves(RestreamTable& table) {
  {
    // The inner scope releases the mutex before offer_stream_moves locks it again; std::mutex is
    // not recursive. An empty set returns without touching the table.
    std::lock_guard lock(stream_moves_lock);
    if (stream_moves_waiting.empty()) return;
  }
  offer_stream_moves(table, true);
}

void forget_stream_moves() {
  std::lock_guard lock(stream_moves_lock);
  stream_moves_waiting.clear();
}

void set_privacy_mode(std::uint64_t sid, bool on) { process_state().set_privacy_mode(sid, on); }
void release_session(std::uint64_t sid) { process_state().release_session(sid); }
void session_ended(std::uint64_t sid) { process_state().session_ended(sid); }
bool is_on(std::uint64_t sid) { return process_state().is_on(sid); }
void turned_off_by_keys() { process_state().turned_off_by_keys(); }
void report_state(OutboundSender queue, std::uint64_t sid) { process_state().report_state(std::move(queue), sid); }

void on_privacy_request(const shell::AppHandle& app, std::uint64_t sid, bool on, bool may_control) {
  if (on && !may_control) {
    core::log::info(kLogTarget, kViewOnlyLog, {{"sid", sid}});
    return;
  }
  set_privacy_mode(sid, on);
  audit_watch::record_privacy(app, sid, is_on(sid));
}

}  // namespace kestrune::app::host::privacy

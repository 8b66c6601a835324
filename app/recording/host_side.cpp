/*
 * Records incoming sessions on the host and keeps track of which viewers say that they record.
 * start reserves the session id, starts a recorder and puts its feed into the session's FeedSlot,
 * through which the video and audio datagrams are pushed; stop undoes this and reports the files.
 * PeerRecordingWatch turns a viewer's repeated notices into single on and off changes. Recordings,
 * slots and peers are three tables with a mutex each, and no two of these are held together.
 * status joins recordings and peers into what the page shows.
 */
#include "app/recording/host_side.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>

#include "app/audit_watch/port.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/process/tool_path.hpp"
#include "app/recording/rec_state.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/task_set.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::recording::host_side {

namespace wire = core::service::wire;
namespace log = core::log;
using core::runtime::Task;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// While starting is set the entry is only a reservation without a recorder. start fills it and
// clears starting in one lock hold, and from then on stop may take it out.
struct HostRecording {
  // The id is held while a start runs, so a second start begins nothing.
  bool starting = true;
  // The session ended while its start ran: the start stops what it made.
  bool ended = false;
  std::optional<Recorder> recorder;
  std::string peer_name;
  std::string peer_id;
  std::shared_ptr<viewer::TaskSet> announcer;
  std::optional<SessionSender> session_sender;
  std::uint64_t since_ms = 0;
  // The file name has its own mutex and shared ownership, so the recorder's callback can write it
  // without the table and before the entry is filled.
  std::shared_ptr<std::mutex> file_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> file = std::make_shared<std::string>();  // guarded by *file_mu
};

template <class V>
struct Table {
  std::mutex mu;
  std::unordered_map<std::uint64_t, V> map;  // guarded by mu
};

Table<HostRecording>& recordings() {
  static Table<HostRecording> t;
  return t;
}
// The slots are shared pointers so that a caller can keep one and push datagrams without going
// through this table each time.
Table<std::shared_ptr<FeedSlot>>& slots() {
  static Table<std::shared_ptr<FeedSlot>> t;
  return t;
}
// Holds true for viewers that record; switching off erases the entry, so an absent id means off.
Table<bool>& peers() {
  static Table<bool> t;
  return t;
}

std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}
HostEnv& env_cell() {
  static HostEnv env;
  return env;
}
HostEnv current_env() {
  std::scoped_lock hold(env_mutex());
  return env_cell();
}
// Refers to the clock itself, so the result may outlive the env it was taken from. The clock must
// live as long as the tasks given it.
core::runtime::Clock& clock_of(const HostEnv& env) { return env.clock ? *env.clock : core::runtime::system_clock(); }

// Folds ASCII case by hand: 'A' - 'A' + 'a' is 'a', so "AV1", "Av1" and "av1" match. The length
// test comes first because the indexes rely on it; "av01" has four characters and does not match.
bool is_av1(std::string_view codec) {
  if (codec.size() != 3) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(codec[0]) == 'a' && lower(codec[1]) == 'v' && codec[2] == '1';
}

std::tm local_time_of(platform::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  localtime_r(&secs, &out);
  return out;
}

void emit_text(const shell::AppHandle& app, std::string_view event, const std::string& text) {
  // The text is written once, exactly; the value read back writes the same bytes.
  auto payload = core::json::Value::parse(text);
  if (payload.ok()) shell::emit_all(app, event, payload.value());
}

// status locks the tables and the file name itself, so this must be called with none of those
// mutexes held.
void emit_status(const shell::AppHandle& app, std::uint64_t sid) {
  emit_text(app, kHostRecordingEvent, entry_json(status(sid)));
}

// Used when start gives up. Only an entry that is still starting is erased, so a running recording
// cannot be lost here.
void drop_reservation(std::uint64_t sid) {
  auto& t = recordings();
  std::scoped_lock hold(t.mu);
  auto it = t.map.find(sid);
  if (it != t.map.end() && it->second.starting) t.map.erase(it);
}

Task<> stop_ignored(shell::AppHandle app, std::uint64_t sid) { co_await stop(app, sid); }

// Reports a viewer as off when its notices stop without a false one. The weak pointer lets the
// task end at the first wake-up after the watch is gone. It keeps looping after a report, so one
// task also serves a viewer that starts recording again.
Task<> watch_peer(shell::AppHandle app, std::uint64_t sid, std::string peer_id,
                  std::weak_ptr<PeerRecordingWatch::State> weak, core::runtime::Clock& clock) {
  for (;;) {
    co_await clock.sleep_for(kWatchEvery);
    auto state = weak.lock();
    if (!state) co_return;
    bool went_off = false;
    {
      std::scoped_lock hold(state->mu);
      // Clearing on in the lock hold that tests it makes sure the change is reported once, whether
      // this task, notice or the destructor sees it first. A gap exactly as long as the limit
      // still counts as on.
      if (state->on && clock.now() - state->last_notice > kPeerNoticeLimit) {
        state->on = false;
        went_off = true;
      }
    }
    state.reset();
    if (went_off) peer_recording_changed(app, sid, peer_id, false);
  }
}

}  // namespace

void set_host_env(HostEnv env) {
  // Declared before the lock so that the old functions are destroyed after the mutex is free.
  HostEnv old;
  std::scoped_lock hold(env_mutex());
  old = std::exchange(env_cell(), std::move(env));
}

// The push runs under mu_, so when fill returns, no push into the former feed is still under way.
// Without a feed the datagram is dropped. The result is ignored: a writer that has gone is dealt
// with by stop, which empties the slot.
void FeedSlot::push_video(const std::shared_ptr<const Bytes>& datagram) {
  std::scoped_lock hold(mu_);
  if (feed_) (void)feed_->push(datagram, true);
}

void FeedSlot::push_audio(ByteView datagram) {
  std::scoped_lock hold(mu_);
  if (!feed_) return;
  SharedPacket packet{datagram, nullptr};
  (void)feed_->push_shared(packet);
}

// old is declared before the lock and outlives it, so the former feed is destroyed with the mutex
// free.
void FeedSlot::fill(std::optional<RecorderFeed> feed) {
  std::optional<RecorderFeed> old;
  std::scoped_lock hold(mu_);
  old = std::exchange(feed_, std::move(feed));
}

bool FeedSlot::holds_feed() {
  std::scoped_lock hold(mu_);
  return feed_.has_value();
}

// Creates the slot at the first request, so the side that pushes datagrams and start may come in
// either order and still share one slot.
std::shared_ptr<FeedSlot> feed_slot(std::uint64_t sid) {
  auto& t = slots();
  std::scoped_lock hold(t.mu);
  auto& slot = t.map[sid];
  if (!slot) slot = std::make_shared<FeedSlot>();
  return slot;
}

// Runs only when the settings ask for incoming sessions to be recorded. The steps go from
// reservation to recorder to feed to notices; a way out before the recorder exists has to drop the
// reservation, or the id would stay taken.
void start(const shell::AppHandle& app, const std::shared_ptr<state::AppState>& state, std::uint64_t sid,
           std::string peer_id, SessionSender session_sender, std::string_view codec) {
  // 1. The settings lock is let go before any table is touched.
  const bool wanted = state && state->settings && state->settings->get().record_incoming;
  if (!wanted) return;
  const HostEnv env = current_env();
  auto& clock = clock_of(env);
  // 2. Looked up and reserved under one lock hold.
  {
    auto& t = recordings();
    std::scoped_lock hold(t.mu);
    // A second call for a session that is starting or recorded ends here without a log line.
    if (t.map.contains(sid)) return;
    t.map.emplace(sid, HostRecording{});
  }
  // 3.
  if (is_av1(codec)) {
    drop_reservation(sid);
    log::info(kHostTarget, kAv1NotRecordedLog, {{"sid", sid}});
    return;
  }
  // 4 to 6.
  auto [peer_name, known_id] = peer_identity(sid, peer_id);
  // The file name and the log need some text, so the id stands in for an empty name. The audit
  // record below still gets the name as it is, even when empty.
  const std::string label = peer_name.empty() ? known_id : peer_name;
  // Made here and not taken from the reservation, because the callback may run before the entry is
  // filled. Both become part of the entry at the end.
  auto file_mu = std::make_shared<std::mutex>();
  auto file = std::make_shared<std::string>();
  RecorderConfig config;
  config.ffmpeg = env.ffmpeg ? env.ffmpeg() : process::tool_path("ffmpeg");
  config.dir = env.recordings_dir ? env.recordings_dir(app) : recordings_dir(app.env);
  config.stem = file_stem(label, local_time_of(clock.wall_now()));
  config.on_event = [app, sid, file_mu, file](const RecorderEvent& e) { on_recorder_event(app, sid, file_mu, file, e); };
  // 7.
  auto started = Recorder::start(std::move(config));
  if (!started) {
    drop_reservation(sid);
    log::warn(kHostTarget, kCannotStartLog, {{"sid", sid}, {"error", started.error().message()}});
    return;
  }
  Recorder recorder = std::move(started).value();
  // 8.
  feed_slot(sid)->fill(recorder.feed());
  // 9.
  auto announcer = std::make_shared<viewer::TaskSet>();
  // Passes a copy of session_sender; the original is moved into the entry further down, where stop
  // takes it for the closing notices.
  announcer->spawn(core::runtime::executor(), announce_on(session_sender, clock), "host-rec-announce");
  // 10 and 11.
  log::info(kHostTarget, kStartedLog, {{"sid", sid}, {"peer", label}});
  auto detail = core::json::Value::object();
  detail.set("by", "me");
  audit_watch::record(app, audit_watch::AuditInput{"recording_on", peer_name, known_id, audit_watch::Direction::In,
                                                   std::nullopt, std::move(detail)});
  // 12 and 13.
  const std::uint64_t since_ms = wall_ms(clock.wall_now());
  bool ended = false;
  {
    auto& t = recordings();
    std::scoped_lock hold(t.mu);
    // Finds the reservation, since stop does not erase a starting entry. Because ended is read and
    // starting cleared in the same hold, a stop either left its mark before this or finds a
    // recorder after it. status reports the host as recording only from here on, which is why the
    // page is told after this block.
    auto& entry = t.map[sid];
    ended = entry.ended;
    entry.starting = false;
    entry.recorder.emplace(std::move(recorder));
    entry.peer_name = peer_name;
    entry.peer_id = known_id;
    entry.announcer = announcer;
    entry.session_sender = std::move(session_sender);
    entry.since_ms = since_ms;
    entry.file_mu = file_mu;
    entry.file = file;
  }
  // 14.
  emit_status(app, sid);
  if (ended) core::runtime::spawn(stop_ignored(app, sid), "host-rec-stop");
}

// The entry leaves the table first, so a second stop finds nothing and the end is reported once.
// The slot is emptied before the recorder is finished, so no new datagrams come in through it
// while the writer ends.
Task<> stop(shell::AppHandle app, std::uint64_t sid) {
  const HostEnv env = current_env();
  // 1.
  std::optional<HostRecording> entry;
  {
    auto& t = recordings();
    std::scoped_lock hold(t.mu);
    auto it = t.map.find(sid);
    if (it == t.map.end()) co_return;
    if (it->second.starting) {
      it->second.ended = true;  // its start stops it once it holds a recorder
      co_return;
    }
    entry.emplace(std::move(it->second));
    t.map.erase(it);
  }
  // 2.
  {
    auto& t = slots();
    std::scoped_lock hold(t.mu);
    auto it = t.map.find(sid);
    // There may be no slot left: session_ended erases it before it spawns this task.
    if (it != t.map.end() && it->second) it->second->fill(std::nullopt);
  }
  // 3.
  if (entry->announcer) entry->announcer->abort();
  // 4. finish joins the writer, which can take ffmpeg's whole grace period.
  auto recorder = std::make_shared<Recorder>(std::move(*entry->recorder));
  entry->recorder.reset();
  // The closure shares ownership of the recorder and has its own copy of the replaced finish, so
  // both live until the blocking call is done, whatever set_host_env does meanwhile.
  auto finish = [recorder, custom = env.finish] { return custom ? custom(*recorder) : recorder->finish(); };
  RecordingOutcome outcome;
  try {
    outcome = co_await core::runtime::run_blocking(std::move(finish));
  } catch (const std::exception&) {
    // The journal keeps the files; they come back at the next start.
    outcome = {};
    // Says that finishing failed, so that the empty file list is not taken for a recording without
    // a result.
    outcome.error = std::string(kFinishFailed);
  }
  // 5.
  if (entry->session_sender)
    core::runtime::spawn(announce_off(*entry->session_sender, clock_of(env)), "host-rec-announce-off");
  // 6.
  std::vector<std::string> files;
  for (const auto& f : outcome.files) files.push_back(f.string());
  const std::string error = outcome.error.value_or("");
  // 7.
  log::info(kHostTarget, kStoppedLog,
            {{"sid", sid}, {"files", files.size()}, {"duration_ms", outcome.duration_ms}, {"error", error}});
  // 8.
  auto detail = core::json::Value::object();
  detail.set("by", "me");
  // Only the first file is named in the audit record, without its folder; the count beside it
  // tells how many there are. The saved event below carries all the paths.
  detail.set("file", outcome.files.empty() ? std::string() : outcome.files.front().filename().string());
  detail.set("files", static_cast<std::uint64_t>(files.size()));
  audit_watch::record(app, audit_watch::AuditInput{"recording_off", entry->peer_name, entry->peer_id,
                                                   audit_watch::Direction::In, outcome.duration_ms,
                                                   std::move(detail)});
  // 9.
  auto saved = core::json::Value::object();
  saved.set("sid", sid);
  auto list = core::json::Value::array();
  for (const auto& f : files) list.push_back(f);
  saved.set("files", std::move(list));
  saved.set("duration_ms", outcome.duration_ms);
  saved.set("error", error);
  saved.set("since_ms", entry->since_ms);
  // The page gets the file list first and the changed status after it. The entry has left the
  // table by then, so unless a new recording has begun, that status has host false and an empty
  // file.
  shell::emit_all(app, kHostRecordingSavedEvent, saved);
  // 10.
  emit_status(app, sid);
}

// Each table is locked in a block of its own, and the recorder is stopped in the background, so
// the caller does not wait for the writer.
void session_ended(const shell::AppHandle& app, std::uint64_t sid) {
  {
    auto& t = slots();
    std::scoped_lock hold(t.mu);
    t.map.erase(sid);
  }
  {
    auto& t = peers();
    std::scoped_lock hold(t.mu);
    t.map.erase(sid);
  }
  bool recorded = false;
  {
    auto& t = recordings();
    std::scoped_lock hold(t.mu);
    recorded = t.map.contains(sid);
  }
  if (recorded) core::runtime::spawn(stop_ignored(app, sid), "host-rec-stop");
}

void on_recorder_event(const shell::AppHandle& app, std::uint64_t sid, const std::shared_ptr<std::mutex>& file_mu,
                       const std::shared_ptr<std::string>& file, const RecorderEvent& event) {
  if (const auto* started = std::get_if<FileStarted>(&event)) {
    {
      // Released before emit_status, because status locks the same mutex and a second lock from
      // this thread would deadlock.
      std::scoped_lock hold(*file_mu);
      *file = started->path.string();
    }
    emit_status(app, sid);
    return;
  }
  log::warn(kHostTarget, kFailedLog, {{"sid", sid}, {"error", std::get<Failed>(event).error}});
  // Spawned because stop waits for the writer, and this call may come from it. If the start is
  // still running, that stop only leaves the ended mark.
  core::runtime::spawn(stop_ignored(app, sid), "host-rec-stop");
}

// The file name's mutex is taken inside the recordings mutex; code that holds it must not ask for
// the table. A recording that is still starting is shown as host false.
HostRecordingEntry status(std::uint64_t sid) {
  HostRecordingEntry e;
  e.sid = sid;
  {
    auto& t = recordings();
    std::scoped_lock hold(t.mu);
    auto it = t.map.find(sid);
    if (it != t.map.end() && !it->second.starting) {
      e.host = true;
      std::scoped_lock cell(*it->second.file_mu);
      e.file = *it->second.file;
    }
  }
  {
    auto& t = peers();
    std::scoped_lock hold(t.mu);
    auto it = t.map.find(sid);
    e.client = it != t.map.end() && it->second;
  }
  return e;
}

std::string host_recordings() {
  // The set removes duplicates and sorts: recordings 9 and 3 with peers 3 and 5 give 3, 5, 9, with
  // both flags on session 3.
  std::set<std::uint64_t> ids;
  {
    auto& t = recordings();
    std::scoped_lock hold(t.mu);
    for (const auto& [sid, entry] : t.map)
      if (!entry.starting) ids.insert(sid);
  }
  {
    auto& t = peers();
    std::scoped_lock hold(t.mu);
    for (const auto& [sid, on] : t.map)
      if (on) ids.insert(sid);
  }
  std::vector<HostRecordingEntry> entries;
  // Runs after both locks are released, since status takes them again. Each entry is read anew, so
  // it can differ from what put its id into the set.
  for (auto sid : ids) entries.push_back(status(sid));
  return entries_json(std::move(entries));
}

// Name and id come as a pair from the audit watch when it knows a name. Otherwise the given id is
// kept, with the name from the environment's lookup, or an empty name when there is no lookup.
std::pair<std::string, std::string> peer_identity(std::uint64_t sid, const std::string& peer_id) {
  if (auto known = audit_watch::incoming_session_peer(sid); known && !known->name.empty())
    return {known->name, known->id};
  const HostEnv env = current_env();
  return {env.peer_name ? env.peer_name(peer_id) : std::string(), peer_id};
}

// The table is changed first, because emit_status at the end reads it. The log and the event carry
// the id as given; the audit record uses the one from peer_identity.
void peer_recording_changed(const shell::AppHandle& app, std::uint64_t sid, const std::string& peer_id, bool on) {
  {
    auto& t = peers();
    std::scoped_lock hold(t.mu);
    if (on)
      t.map[sid] = true;
    else
      t.map.erase(sid);
  }
  auto [peer_name, known_id] = peer_identity(sid, peer_id);
  log::info(kHostTarget, kClientRecordsLog, {{"sid", sid}, {"peer", peer_id}, {"on", on}});
  auto detail = core::json::Value::object();
  detail.set("by", "peer");
  audit_watch::record(app, audit_watch::AuditInput{on ? "recording_on" : "recording_off", peer_name, known_id,
                                                   audit_watch::Direction::In, std::nullopt, std::move(detail)});
  auto payload = core::json::Value::object();
  payload.set("sid", sid);
  payload.set("peer", peer_id);
  payload.set("on", on);
  shell::emit_all(app, kPeerRecordingEvent, payload);
  emit_status(app, sid);
}

// Sends first and sleeps after, so the viewer is told at 0, 5, 10 seconds and so on, until a send
// fails or stop aborts the task.
Task<> announce_on(SessionSender sender, core::runtime::Clock& clock) {
  // Named locals: GCC 12 frees temporaries inside a co_await too early.
  for (;;) {
    wire::DataMsg notice{wire::Recording{true}};
    if (!co_await sender.send(std::move(notice))) co_return;
    co_await clock.sleep_for(std::chrono::seconds(5));
  }
}

// Three notices at 0, 300 and 600 ms, so that one lost on the way does not leave the viewer
// believing it is still recorded.
Task<> announce_off(SessionSender sender, core::runtime::Clock& clock) {
  for (int i = 0; i < 3; ++i) {
    wire::DataMsg notice{wire::Recording{false}};
    if (!co_await sender.send(std::move(notice))) co_return;
    co_await clock.sleep_for(std::chrono::milliseconds(300));
  }
}

PeerRecordingWatch::PeerRecordingWatch(shell::AppHandle app, std::uint64_t sid, std::string peer_id)
    : app_(std::move(app)), sid_(sid), peer_id_(std::move(peer_id)) {}

// A viewer that was recording is reported as off when its watch goes away. The flag is swapped
// under the mutex, so watch_peer cannot report the same end again.
PeerRecordingWatch::~PeerRecordingWatch() {
  bool was_on = false;
  {
    std::scoped_lock hold(state_->mu);
    was_on = std::exchange(state_->on, false);
  }
  if (was_on) peer_recording_changed(app_, sid_, peer_id_, false);
}

// A repeated true only renews last_notice, which keeps watch_peer quiet; true, true, false gives
// one on and one off report. The report is made after the mutex is released, as it takes other
// locks and sends events.
void PeerRecordingWatch::notice(bool on) {
  auto& clock = clock_of(current_env());
  bool old = false;
  {
    std::scoped_lock hold(state_->mu);
    if (on) state_->last_notice = clock.now();
    old = std::exchange(state_->on, on);
  }
  if (on != old) peer_recording_changed(app_, sid_, peer_id_, on);
  if (on && !watch_started_) {
    // Set once and not cleared, since the task runs for as long as the watch lives.
    watch_started_ = true;
    std::weak_ptr<State> weak = state_;
    core::runtime::spawn(watch_peer(app_, sid_, peer_id_, std::move(weak), clock), "peer-rec-watch");
  }
}

void register_host_recording_commands(commands::Registry& registry) {
  registry.set<commands::rows::host_recordings>(
      []() -> commands::Answer<commands::rows::host_recordings> { return commands::Reply{host_recordings()}; });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::recording::host_side

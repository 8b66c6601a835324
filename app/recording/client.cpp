/*
 * Moves a play session's video and audio from its relays into a Recorder and tells the page, the
 * log and the audit watch about it. record_start reserves the session id with a placeholder,
 * copies what it needs from the play session, starts the recorder and its tasks, then fills the
 * entry. stop takes the entry out, aborts the tasks and finishes the recorder off the calling
 * thread. The page's command, the end of a session and a recorder failure all end in stop. The
 * table's mutex is never held across a co_await.
 */
#include "app/recording/client.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/audit_watch/port.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/process/tool_path.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/task_set.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::recording {

namespace wire = core::service::wire;
namespace log = core::log;
using core::runtime::Task;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// An entry has two states. While starting is set it has no recorder and belongs to the
// record_start that made it; once starting is cleared it has one, and whoever takes it out of the
// table owns it.
struct ViewerRecording {
  // A start in progress holds the id, so an overlapping start begins nothing.
  bool starting = true;
  // The session ended while its start ran: the start stops what it made.
  bool ended = false;
  // The recorder failed: the stop it asked for has not taken the entry yet.
  std::optional<std::string> failed;
  // Set in the same lock hold that clears starting, which is why stop uses it without a check.
  std::optional<Recorder> recorder;
  std::shared_ptr<viewer::TaskSet> tasks;  // the two forwarders and the announcer
  std::string peer_name;
  std::string peer_id;
  std::optional<Outgoing> outgoing;
  // The placeholder's own cell stays empty; record_start replaces it with the cell the recorder's
  // callback writes to.
  std::shared_ptr<FileCell> file = std::make_shared<FileCell>();
  std::uint64_t since_ms = 0;
};

struct ViewerTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, ViewerRecording> entries;  // guarded by mu
};

ViewerTable& table() {
  static ViewerTable t;
  return t;
}

std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}
ClientEnv& env_cell() {
  static ClientEnv env;
  return env;
}
ClientEnv current_env() {
  std::scoped_lock hold(env_mutex());
  return env_cell();
}
// The reference is to the clock itself, not into env, so it stays good after the copy of env is
// gone. A replaced clock has to outlive the tasks that sleep on it.
core::runtime::Clock& clock_of(const ClientEnv& env) {
  return env.clock ? *env.clock : core::runtime::system_clock();
}

// The caller holds the table's mutex and the file cell's mutex is taken inside it, so code holding
// a cell must not ask for the table. A recording that is still starting counts as on; a failed one
// counts as off even while its writer is ending.
RecordingStatus running_status(std::uint64_t id, const ViewerRecording& e) {
  RecordingStatus s;
  s.id = id;
  s.on = !e.failed && (e.starting || (e.recorder && e.recorder->running()));
  s.since_ms = e.since_ms;
  s.file = e.file->get();
  if (e.failed) s.error = *e.failed;
  return s;
}

void emit_status(const shell::AppHandle& app, const RecordingStatus& status) {
  auto payload = core::json::Value::parse(rec_state_json(status));
  if (payload.ok()) shell::emit_all(app, kRecStateEvent, payload.value());
}

// Empty text is blank too, since all_of is true for an empty range. The parameter is unsigned char
// because isspace is undefined for negative values, and the bytes of a non-ASCII name can be
// negative as plain char.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// For " Anna \n" first is 1 and last is 4, so four characters from index 1 are kept: "Anna". Text
// of white space alone gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// localtime_r fills the caller's own struct, while the shared result of localtime could be
// overwritten by another thread.
std::tm local_time_of(platform::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  localtime_r(&secs, &out);
  return out;
}

// For the ways out of record_start that made no recorder. The starting check keeps a running
// recording from being erased. An ended mark goes away with the entry, as there is nothing to
// stop.
void remove_placeholder(std::uint64_t id) {
  auto& t = table();
  std::scoped_lock hold(t.mu);
  auto it = t.entries.find(id);
  if (it != t.entries.end() && it->second.starting) t.entries.erase(it);
}

std::string path_text(const std::filesystem::path& p) {
  // The writer replaces what is not valid UTF-8 when the text goes out.
  return p.string();
}

// Gives stop the result-free form used for the background spawns. The handle is a value parameter,
// so the coroutine frame keeps its own copy after the caller has returned.
Task<> run_stop_ignored(shell::AppHandle app, std::uint64_t id) { (void)co_await stop(app, id); }

// A replaced send_to_session takes over completely and is given the session as it is, null
// included. On the default way a null session means nothing is sent. env is a copy in the frame,
// so the function being awaited lives until it is done.
Task<> send_key_request(ClientEnv env, std::shared_ptr<core::connection::Session> session) {
  wire::MediaNack key;
  key.value = {0};
  auto bytes = wire::Message::encode(wire::Message{wire::Message::Data{wire::DataMsg{std::move(key)}}});
  if (env.send_to_session) {
    co_await env.send_to_session(std::move(session), std::move(bytes));
    co_return;
  }
  if (session) (void)co_await session->send_message(std::move(bytes));
}

}  // namespace

void set_client_env(ClientEnv env) {
  // Declared before the lock and so destroyed after it: the old functions and whatever they
  // captured are released with the mutex free.
  ClientEnv old;
  std::scoped_lock hold(env_mutex());
  old = std::exchange(env_cell(), std::move(env));
}

std::optional<RecordingStatus> record_status(std::uint64_t id) {
  auto& t = table();
  std::scoped_lock hold(t.mu);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) return std::nullopt;
  return running_status(id, it->second);
}

// Once the placeholder is in, a way out has to fill the entry or remove it. A placeholder left
// behind would hold the id, and later starts would only get its status back.
Task<Result<RecordingStatus, std::string>> record_start(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                                        std::uint64_t id, std::optional<std::string> peer_name_arg,
                                                        std::optional<std::string> peer_id_arg) {
  const ClientEnv env = current_env();
  auto& clock = clock_of(env);
  // Taken before the recorder starts and used for the entry, the events and the answer, so they
  // agree on one start time.
  const std::uint64_t since_ms = wall_ms(clock.wall_now());

  // One look and the placeholder under one lock hold: two starts at the
  // same moment cannot both get past here.
  {
    auto& t = table();
    std::scoped_lock hold(t.mu);
    auto it = t.entries.find(id);
    if (it != t.entries.end()) co_return running_status(id, it->second);
    ViewerRecording placeholder;
    placeholder.since_ms = since_ms;
    t.entries.emplace(id, std::move(placeholder));
  }

  std::optional<viewer::RelayReceiver> video_feed;
  std::optional<viewer::RelayReceiver> audio_feed;
  std::optional<Outgoing> outgoing;
  std::shared_ptr<core::connection::Session> session;
  bool found = false;
  bool builtin = false;
  if (state && state->sessions) {
    // Everything needed is copied or subscribed inside this call, so that starting the recorder
    // below does not hold up the other users of the session table.
    state->sessions->with([&](state::ViewerSessions& sessions) {
      auto it = sessions.find(id);
      if (it == sessions.end() || !it->second) return;
      auto& play = *it->second;
      found = true;
      // There must be a video relay, and the play session's video port must be that relay's own:
      // 5004 and 5004 pass, while 5004 and 6000 end in the rec.needsBuiltin error.
      builtin = play.video_relay.has_value() && play.relay_ports.video_udp == play.video_port;
      if (play.video_relay) video_feed = play.video_relay->subscribe();
      if (play.audio_relay) audio_feed = play.audio_relay->subscribe();
      outgoing = play.data_queue;
      session = play.session_handle;
    });
  }
  if (!found) {
    remove_placeholder(id);
    co_return kestrune::err(i18n::tr_owned("err.session"));
  }
  if (!builtin) {
    remove_placeholder(id);
    co_return kestrune::err(i18n::tr_owned("rec.needsBuiltin"));
  }

  // Name and id fall back separately: with a name from the page and a blank id, the page's name
  // goes with the id known here. With neither source the text stays empty.
  const auto known = audit_watch::session_peer(id);
  std::string peer_name;
  if (peer_name_arg && !blank(*peer_name_arg))
    peer_name = *peer_name_arg;
  else if (known)
    peer_name = known->name;
  std::string peer_id;
  if (peer_id_arg && !blank(*peer_id_arg))
    peer_id = *peer_id_arg;
  else if (known)
    peer_id = known->id;

  // Made before the recorder because the callback may report a file while the entry is still a
  // placeholder. The name is kept here and shows up in the status once the entry gets this cell.
  auto file = std::make_shared<FileCell>();
  RecorderConfig config;
  config.ffmpeg = env.ffmpeg ? env.ffmpeg() : process::tool_path("ffmpeg");
  config.dir = env.recordings_dir ? env.recordings_dir(app) : recordings_dir(app.env);
  config.stem = file_stem(trimmed(peer_name), local_time_of(clock.wall_now()));
  config.on_event = [app, id, since_ms, file](const RecorderEvent& e) { on_recorder_event(app, id, since_ms, file, e); };
  // The callback shares ownership of the session object, so it can still be used when the play
  // session has left its table.
  config.request_keyframe = [session] { request_keyframe(session); };
  auto started = Recorder::start(std::move(config));
  if (!started) {
    remove_placeholder(id);
    co_return kestrune::err(i18n::tr_owned("rec.cannotStart") + ": " + started.error().message());
  }
  Recorder recorder = std::move(started).value();

  // One set holds these tasks so that stop can end them with one abort. The feeds are moved into
  // their tasks, but outgoing is copied, as the entry keeps it for the closing notices.
  auto tasks = std::make_shared<viewer::TaskSet>();
  const auto ex = core::runtime::executor();
  if (video_feed) tasks->spawn(ex, forward_datagrams(std::move(*video_feed), recorder.feed(), true), "rec-video");
  if (audio_feed) tasks->spawn(ex, forward_datagrams(std::move(*audio_feed), recorder.feed(), false), "rec-audio");
  if (outgoing) tasks->spawn(ex, announce_on(*outgoing, clock), "rec-announce");

  bool ended = false;
  {
    auto& t = table();
    std::scoped_lock hold(t.mu);
    // The placeholder is still here, because stop leaves a starting entry in place and another
    // start returns early. Reading ended and clearing starting in one hold leaves no gap: an
    // earlier stop has left its mark, a later one finds the recorder and takes the entry itself. A
    // failure reported meanwhile stays in failed.
    auto& entry = t.entries[id];
    ended = entry.ended;
    entry.starting = false;
    entry.recorder.emplace(std::move(recorder));
    entry.tasks = tasks;
    entry.peer_name = peer_name;
    entry.peer_id = peer_id;
    entry.outgoing = outgoing;
    entry.file = file;
    entry.since_ms = since_ms;
  }

  log::info(kClientTarget, kRecordingStartedLog, {{"id", id}, {"peer", peer_name}});
  auto detail = core::json::Value::object();
  detail.set("by", "me");
  audit_watch::record(app, audit_watch::AuditInput{"recording_on", peer_name, peer_id, audit_watch::Direction::Out,
                                                   std::nullopt, std::move(detail)});
  RecordingStatus status;
  status.id = id;
  status.on = true;
  status.since_ms = since_ms;
  emit_status(app, status);
  // Comes after the "recording_on" audit record and the on status, so that their off counterparts
  // follow them.
  if (ended) core::runtime::spawn(run_stop_ignored(app, id), "rec-stop");
  co_return status;
}

// Taking the entry out under the lock gives it one owner: of two overlapping stops the second
// finds nothing, so the recorder is finished and reported once. From then on the id is free, and a
// new start can begin while the old writer is still finishing.
Task<std::optional<RecordingStatus>> stop(shell::AppHandle app, std::uint64_t id) {
  const ClientEnv env = current_env();
  std::optional<ViewerRecording> entry;
  {
    auto& t = table();
    std::scoped_lock hold(t.mu);
    auto it = t.entries.find(id);
    if (it == t.entries.end()) co_return std::nullopt;
    // A start still in progress owns its id until it has a recorder; it
    // stops the recording itself once it has one.
    if (it->second.starting) {
      it->second.ended = true;
      co_return std::nullopt;
    }
    entry.emplace(std::move(it->second));
    t.entries.erase(it);
  }
  // Ends the periodic true notices before the false ones are spawned below; otherwise the host
  // could be told again that the recording is on.
  if (entry->tasks) entry->tasks->abort();
  // Read before the recorder is moved out of the entry. The value is only logged, and a negative
  // one becomes 0 there, since the cast to unsigned would make a huge number of it.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - entry->recorder->started())
          .count();

  // finish joins the writer, which can take ffmpeg's whole grace period.
  auto recorder = std::make_shared<Recorder>(std::move(*entry->recorder));
  entry->recorder.reset();
  RecordingOutcome outcome;
  try {
    auto finish = [recorder] { return recorder->finish(); };
    outcome = co_await core::runtime::run_blocking(std::move(finish));
  } catch (const std::exception&) {
    // With no files and no error in the outcome, the text further down becomes rec.noVideo, so the
    // page still learns that nothing was saved.
    outcome = {};
  }

  if (entry->outgoing) core::runtime::spawn(announce_off(*entry->outgoing, clock_of(env)), "rec-announce-off");

  std::vector<std::string> files;
  files.reserve(outcome.files.size());
  for (const auto& f : outcome.files) files.push_back(path_text(f));
  std::string error;
  if (outcome.error)
    error = *outcome.error;
  else if (files.empty())
    error = i18n::tr_owned("rec.noVideo");

  log::info(kClientTarget, kRecordingStoppedLog,
            {{"id", id},
             {"files", files.size()},
             {"duration_ms", outcome.duration_ms},
             {"secs", static_cast<std::uint64_t>(secs < 0 ? 0 : secs)},
             {"error", error}});
  auto detail = core::json::Value::object();
  detail.set("by", "me");
  // The audit record names the first file, without its folder, while the status carries the path
  // of the last. For files A and B the record says A with a count of 2 and the status says B.
  detail.set("file", outcome.files.empty() ? std::string() : outcome.files.front().filename().string());
  detail.set("files", static_cast<std::uint64_t>(files.size()));
  audit_watch::record(app, audit_watch::AuditInput{"recording_off", entry->peer_name, entry->peer_id,
                                                   audit_watch::Direction::Out, outcome.duration_ms,
                                                   std::move(detail)});

  RecordingStatus status;
  status.id = id;
  status.on = false;
  status.since_ms = entry->since_ms;
  // Has to come before the next line, which moves files away.
  status.file = files.empty() ? std::string() : files.back();
  status.files = std::move(files);
  status.duration_ms = outcome.duration_ms;
  status.error = std::move(error);
  emit_status(app, status);
  co_return status;
}

// stop also returns nothing for a recording that is still starting, so the caller gets the
// rec.notRecording text then, although the stop has been noted and takes place when the start is
// done.
Task<Result<RecordingStatus, std::string>> record_stop(shell::AppHandle app, std::uint64_t id) {
  auto done = co_await stop(app, id);
  if (!done) co_return kestrune::err(i18n::tr_owned("rec.notRecording"));
  co_return std::move(*done);
}

// The look into the table only saves a needless task; stop checks again for itself. The audit part
// does not depend on a recording: it is skipped only when take_outgoing has no entry for the id.
void end_with_reason(const shell::AppHandle& app, std::uint64_t id, bool app_exit) {
  bool recorded = false;
  {
    auto& t = table();
    std::scoped_lock hold(t.mu);
    recorded = t.entries.contains(id);
  }
  if (recorded) core::runtime::spawn(run_stop_ignored(app, id), "rec-stop");

  auto entry = audit_watch::take_outgoing(id);
  if (!entry) return;
  const auto now = clock_of(current_env()).now();
  auto detail = core::json::Value::object();
  detail.set("mode", entry->game_mode ? "game" : "remote");
  if (app_exit) detail.set("app_exit", true);
  audit_watch::record(app, audit_watch::AuditInput{"session_end", entry->peer_name, entry->peer_id,
                                                   audit_watch::Direction::Out,
                                                   core::runtime::millis_between(entry->started, now),
                                                   std::move(detail)});
}

// The payload "12" ends session 12; text that does not parse as an unsigned integer is ignored.
void on_play_ended(const shell::AppHandle& app, std::string_view payload) {
  auto id = core::json::from_text<std::uint64_t>(payload);
  if (!id.ok()) return;
  end_with_reason(app, id.value(), false);
}

// stop is spawned and not awaited here, because it waits for the writer to end and this call may
// come from the writer itself.
void on_recorder_event(const shell::AppHandle& app, std::uint64_t id, std::uint64_t since_ms,
                       const std::shared_ptr<FileCell>& file, const RecorderEvent& event) {
  if (const auto* started = std::get_if<FileStarted>(&event)) {
    RecordingStatus status;
    status.id = id;
    status.on = true;
    status.since_ms = since_ms;
    status.file = path_text(started->path);
    file->set(status.file);
    emit_status(app, status);
    return;
  }
  const auto& failed = std::get<Failed>(event);
  log::warn(kClientTarget, kRecordingFailedLog, {{"id", id}, {"error", failed.error}});
  {
    // The writer is still ending: without the mark the status would say on.
    auto& t = table();
    std::scoped_lock hold(t.mu);
    // The entry may still be a placeholder. The mark then survives record_start's filling, and the
    // stop spawned below leaves its ended mark for that start to act on.
    if (auto it = t.entries.find(id); it != t.entries.end()) it->second.failed = failed.error;
  }
  core::runtime::spawn(run_stop_ignored(app, id), "rec-stop");
}

// Returns at once, so the recorder does not wait for the network. The environment is copied at the
// time of the request.
void request_keyframe(std::shared_ptr<core::connection::Session> session) {
  core::runtime::spawn(send_key_request(current_env(), std::move(session)), "rec-keyframe");
}

// Lagged means datagrams were skipped, which is no reason to end the recording. Besides the two
// endings in the loop, stop ends this task by aborting its set.
Task<> forward_datagrams(viewer::RelayReceiver feed, RecorderFeed to, bool is_video) {
  for (;;) {
    auto next = co_await feed.receive();
    if (std::holds_alternative<core::runtime::Lagged>(next)) continue;
    if (std::holds_alternative<core::runtime::BroadcastClosed>(next)) co_return;
    auto datagram = std::get<viewer::Datagram>(std::move(next));
    if (!to.push(std::move(datagram), is_video)) co_return;
  }
}

// The notices go out at 0, 5, 10 seconds and so on. The send comes before the sleep, so the host
// hears of the recording without delay.
Task<> announce_on(Outgoing outgoing, core::runtime::Clock& clock) {
  // Named locals: GCC 12 frees temporaries inside a co_await too early.
  for (;;) {
    wire::DataMsg notice{wire::Recording{true}};
    if (!co_await outgoing.send(std::move(notice))) co_return;
    co_await clock.sleep_for(kAnnounceEvery);
  }
}

// With the default constants the notices go out at 0, 300 and 600 ms, so losing one or two still
// leaves the host informed.
Task<> announce_off(Outgoing outgoing, core::runtime::Clock& clock) {
  for (int i = 0; i < kAnnounceOffTimes; ++i) {
    wire::DataMsg notice{wire::Recording{false}};
    if (!co_await outgoing.send(std::move(notice))) co_return;
    co_await clock.sleep_for(kAnnounceOffGap);
  }
}

void register_recording_commands(commands::Registry& registry, shell::AppHandle app) {
  namespace rows = commands::rows;
  using commands::Answer;
  using commands::Reply;
  // The inner lambda is a coroutine without captures and gets everything as parameters. Parameters
  // are kept in the coroutine frame, while captures live in the lambda object, which is gone once
  // this handler returns its task.
  registry.set<rows::record_start>([app](commands::AppHandle, std::shared_ptr<state::AppState> st, std::uint64_t id,
                                         std::optional<std::string> name, std::optional<std::string> peer) {
    return [](shell::AppHandle a, std::shared_ptr<state::AppState> s, std::uint64_t i, std::optional<std::string> n,
              std::optional<std::string> p) -> Task<Answer<rows::record_start>> {
      auto done = co_await record_start(a, std::move(s), i, std::move(n), std::move(p));
      if (!done) co_return kestrune::err(std::move(done).error());
      co_return Reply{rec_state_json(done.value())};
    }(app, std::move(st), id, std::move(name), std::move(peer));
  });
  registry.set<rows::record_stop>([app](commands::AppHandle, std::uint64_t id) {
    return [](shell::AppHandle a, std::uint64_t i) -> Task<Answer<rows::record_stop>> {
      auto done = co_await record_stop(a, i);
      if (!done) co_return kestrune::err(std::move(done).error());
      co_return Reply{rec_state_json(done.value())};
    }(app, id);
  });
  // Needs no task, since it only looks into the table.
  registry.set<rows::record_status_cmd>(
      [](std::uint64_t id) -> Answer<rows::record_status_cmd> { return Reply{status_reply(record_status(id))}; });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::recording

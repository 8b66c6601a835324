/*
 * Runs one accepted session from set-up to its end. serve_accepted makes the session's queues,
 * enters it in the registry, kick and sender tables, and then builds the stream state, the cleanup
 * and the message handlers. All of this goes to serve_session, and its result goes to end_session
 * together with the cleanup. The parts work together through shared objects: the outbound and
 * restream queues, the registry and the browser link slot. Order matters, because several parts
 * are moved away once filled and later lines cannot add to them.
 */
#include "app/host/accepted_session.hpp"

#include "app/host/host_audio.hpp"

#include "app/annot/overlay_task.hpp"
#include "common/overloaded.hpp"

#include <chrono>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/account/device_name.hpp"
#include "app/avatar/avatar.hpp"
#include "app/display_mode/display_mode.hpp"
#include "app/caps/local_caps.hpp"
#include "app/clipboard/host.hpp"
#include "app/caps/stream_caps_reply.hpp"
#include "app/forward/host_side.hpp"
#include "app/host/file_receive.hpp"
#include "app/host/host_input.hpp"
#include "app/host/host_restart.hpp"
#include "app/host/media_feedback.hpp"
#include "app/host/media_stats.hpp"
#include "app/host/privacy/privacy.hpp"
#include "app/host/video_intake.hpp"
#include "app/host/sensitive_paths.hpp"
#include "app/fs_browse/host_files.hpp"
#include "app/sharebox/sharebox.hpp"
#include "app/host/serve.hpp"
#include "app/host/session_end.hpp"
#include "app/host/session_messages.hpp"
#include "app/host/start_stream.hpp"
#include "app/host/webrtc/answer.hpp"
#include "app/process/encoder_fallback.hpp"
#include "app/recording/host_side.hpp"
#include "app/state/app_state.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/runtime/executor.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::host {

namespace {

template <class T = void>
using Task = boost::asio::awaitable<T>;

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number. Otherwise the value is cut to whole milliseconds: 1,999,900 microseconds become 1999.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Tells the viewer whether privacy mode is in force for its session.
void start_privacy_reporter(std::uint64_t sid, const OutboundSender& out) {
  // A thread of its own keeps the session's set-up from waiting for the report. It is detached, so
  // it may outlive the session and therefore holds copies of the sender and the sid, no
  // references.
  std::thread([out, sid] { privacy::report_state(out, sid); }).detach();
}

// The stream start's events go to every window.
class AppUiEvents final : public process::UiEvents {
 public:
  explicit AppUiEvents(EventEmitter emit) : emit_(std::move(emit)) {}
  // Passes the stream start's events on to the session's emitter unchanged.
  void emit(std::string_view event, const core::json::Value& payload) override { emit_(event, payload); }

 private:
  EventEmitter emit_;
};

// The host recording and the share box of the session end with it.
class RecordingTeardown final : public SessionTeardown {
 public:
  explicit RecordingTeardown(shell::AppHandle app) : app_(std::move(app)) {}
  // The cleanup reaches the recording and the share box through this interface, so it needs no app
  // handle itself.
  void end_host_recording(std::uint64_t sid) override { recording::host_side::session_ended(app_, sid); }
  void share_box_state(std::uint64_t sid) override { sharebox::emit_state(app_, true, sid); }

 private:
  shell::AppHandle app_;
};

}  // namespace

Task<> serve_accepted(AcceptedSession a) {
  // A reference into `a`, which was taken by value and so stays in the coroutine's frame until the
  // session has ended. The same holds for the other references here.
  const ConnectionInputs& in = *a.in;
  const shell::AppHandle& app = in.app;
  const std::shared_ptr<core::connection::Session> shared_session = a.session;
  core::connection::Session& session = *shared_session;
  const std::shared_ptr<state::AppState> st = a.st;
  core::runtime::Clock& clock = *a.clock;
  const bool view_only = a.view_only;
  const bool files_blocked = a.files_blocked;
  const EventEmitter emit = a.emit;
  // Read once, so the registry entry and the stream session carry the same start time.
  const std::uint64_t since = now_ms();

  // The sending half goes into the kick table and the receiving half to the serve loop, which is
  // how a kick from elsewhere reaches this session.
  auto [kick_tx, kick_rx] = core::runtime::make_oneshot<Kick>();
  // Many parts below hold a copy of out_tx, but there is one receiver, and it goes to the serve
  // loop.
  auto [out_tx, out_rx] = core::runtime::make_channel<wire::DataMsg>(kOutboundQueueCapacity);
  start_privacy_reporter(in.sid, out_tx);

  // A table the state does not have is replaced by one for this session alone, so the code below
  // need not test for null. Entries in such a table are not visible through the app state.
  auto registry = st->session_registry ? st->session_registry : std::make_shared<SessionRegistry>();
  auto kicks = st->kick_table ? st->kick_table : std::make_shared<KickTable>();
  auto senders = st->sender_table ? st->sender_table : std::make_shared<SenderTable>();
  RegistryEntry entry = new_registry_entry(in.peer, since, view_only, files_blocked);
  // Taken out before the entry is moved into the registry on the next line; the serve loop gets it
  // below.
  auto policy_changed = entry.policy_changed;
  registry->insert(in.sid, std::move(entry));
  kicks->insert(in.sid, KickEntry{in.peer, std::move(kick_tx)});
  senders->insert(in.sid, out_tx);

  // Carries bytes from the browser link's answer, which gets loop_tx, to the serve loop, which
  // reads loop_rx.
  auto [loop_tx, loop_rx] = core::runtime::make_channel<Bytes>(kLoopbackQueueCapacity);
  // Stream requests made on the host itself, such as by the display-mode watch or the loss
  // handler, reach the serve loop through this queue.
  auto [re_tx, re_rx] = core::runtime::make_channel<wire::StreamReq>(kRestreamQueueCapacity);

  // The stream start's parts of this session.
  auto stream = std::make_shared<StreamSession>();
  // The stream session is shared: the cleanup, the display-mode watch, the input, the media intake
  // and the loss handler are all given parts of it, so they must be built from this one object.
  stream->sid = in.sid;
  stream->peer = in.peer;
  stream->started_ms = since;
  stream->registry = registry;
  stream->outbox = senders;
  stream->outbound = out_tx;
  stream->events = std::make_shared<AppUiEvents>(emit);
  stream->host_name = account::device_name(app);
  stream->display_mode.switch_mode = [](std::uint32_t display, std::uint32_t w, std::uint32_t h) {
    return display_mode::switch_host_mode(display, w, h);
  };
  stream->display_mode.revert_mode = [](const SavedDisplayMode& m) { display_mode::revert_host_mode(m); };

  // The cleanup is given the very objects and tables the session uses, so that it works on this
  // session's encoders, tasks and entries. A part added to the session that needs ending has to be
  // handed over here too.
  SessionCleanupParts parts;
  // Moved, so from here on the cleanup holds the membership and `a` no longer does.
  parts.membership = std::move(a.membership);
  parts.emit = emit;
  parts.peer = in.peer;
  parts.encoders = stream->encoders;
  parts.tasks = stream->stream_tasks;
  parts.kicks = kicks;
  parts.senders = senders;
  // The same table that receives this session's entry a few lines below.
  parts.restreams = &restream_table();
  parts.registry = registry;
  parts.profiles = st->peer_profiles;
  parts.display_mode = stream->adaptation;
  parts.sid = in.sid;
  parts.teardown = std::make_shared<RecordingTeardown>(app);
  auto host_session = std::make_unique<HostSession>();
  host_session->outbound = out_tx;
  host_session->restream = re_tx;
  // Privacy mode moves a stream off ffmpeg through this entry.
  restream_table().insert(in.sid, RestreamEntry{re_tx, stream->last_ffmpeg_request});
  host_session->browser = loop_tx;
  host_session->file_guard = session_file_guard(app, in.peer, out_tx, in.sid);
  // Owned by host_session, which is handed to end_session when serving is over. `parts` is used up
  // here.
  host_session->cleanup = std::make_unique<SessionCleanup>(std::move(parts));

  // The caller may supply a runtime; otherwise the process's own is used. The watch, the input
  // jobs, the media intake, the browser answer and the forwards all run on this one.
  core::runtime::Runtime& rt = in.deps.runtime ? *in.deps.runtime : core::runtime::process_runtime();
  auto lookup = in.deps.display_sizes ? in.deps.display_sizes : mode_watch::host_display_sizes();
  auto watch = mode_watch::watch_display_mode(re_tx, stream->last_ffmpeg_request, std::move(lookup), clock, rt);
  // Added to the stream's tasks, the same set the cleanup was given above, so the watch does not
  // have to be ended separately.
  stream->stream_tasks->add(TaskHandle::spawn(core::runtime::executor(rt), std::move(watch), "display-mode watch"));

  HostInputState input_state;
  input_state.registry = registry;
  input_state.sid = in.sid;
  input_state.outgoing = out_tx;
  // Both lines take the cells of the stream's own capture, so input is placed by what that capture
  // shows.
  input_state.window_cell = stream->capture.captured_window;
  input_state.display_cells = display_cells_of(stream->capture);
  // The desktop helper may take seconds to answer: never on the serve loop.
  input_state.deps.run_blocking = [rt = &rt](std::function<void()> job) {
    core::runtime::spawn_blocking(std::move(job), *rt);
  };

  ServeInputs serve;
  // A plain pointer; shared_session in this frame keeps the session alive for as long as it is
  // used.
  serve.session = &session;
  serve.sid = in.sid;
  serve.registry = registry;
  serve.policy_changed = policy_changed;
  serve.outbound = out_tx;
  auto input_routine = std::make_shared<HostInput>(std::move(input_state));
  input_routine->start();
  // The clipboard and drag messages; the handler leaves the watch when the handlers go.
  std::shared_ptr<clipboard::HostClipHandler> clip = clipboard::host_setup(
      app, in.peer, in.sid, out_tx, [registry, sid = in.sid] { return session_refusal(*registry, sid); },
      [registry, sid = in.sid] { return session_may_use_files(*registry, sid); }, input_routine);
  clip->runtime = &rt;
  // Moved away here, so the clipboard set-up, which also takes the input routine, has to come
  // before.
  serve.input = std::move(input_routine);
  serve.stream = stream_steps(stream);
  serve.kick = std::move(kick_rx);
  serve.clock = &clock;
  auto& h = serve.handlers;
  h.stream_caps = [app = app, files_blocked] { return caps::stream_caps_reply(app, files_blocked); };
  h.windows = [] { return caps::list_top_windows(); };
  // Files from the viewer; the context, and every transfer it still holds, goes with the handlers.
  auto file_ctx = std::make_shared<FileReceiveContext>(file_receive_context(app, in.peer, out_tx, in.sid));
  file_ctx->registry = registry;
  file_ctx->registry_sid = in.sid;
  file_ctx->runtime = &rt;
  file_ctx->self = file_ctx;
  h.file = [file_ctx](wire::DataMsg message) { handlers::receive_file(*file_ctx, std::move(message)); };
  // Browsing, fetches and the share box; the sender's own acks and resend requests come this way too.
  auto files_ctx = std::make_shared<const fs_browse::FilesContext>(
      fs_browse::FilesContext{registry, in.sid, *host_session->file_guard});
  h.fs = [files_ctx](wire::DataMsg message) { fs_browse::on_host_data(*files_ctx, std::move(message)); };
  // Media over the session when the viewer asks for it, with the parity rate its reports steer.
  auto permille = std::make_shared<ParityPermille>(0);
  VideoIntakeParts intake;
  intake.executor = core::runtime::executor(rt);
  intake.sink = session_media_sink(shared_session);
  intake.media_nack_sender = stream->media_nack_sender;
  intake.stream_tasks = stream->stream_tasks;
  // The host's own recording of this session takes the datagrams the forwarders send.
  auto recording_slot = recording::host_side::feed_slot(in.sid);
  // The taps capture the slot by copy, since they travel into the intake and may run outside this
  // function.
  intake.taps.tap_video = [recording_slot](const std::shared_ptr<const Bytes>& datagram) {
    recording_slot->push_video(datagram);
  };
  intake.taps.tap_audio = [recording_slot](ByteView datagram) { recording_slot->push_audio(datagram); };
  // A browser peer with a live direct path takes the media; else the session carries it.
  const std::shared_ptr<webrtc::BrowserLinkSlot> link_slot = host_session->browser_link.slot;
  intake.taps.offer_video = [link_slot](ByteView datagram) {
    return webrtc::offer_browser_media(*link_slot, webrtc::MediaItem::Kind::Video, datagram);
  };
  intake.taps.offer_audio = [link_slot](ByteView datagram) {
    return webrtc::offer_browser_media(*link_slot, webrtc::MediaItem::Kind::Audio, datagram);
  };
  stream->system.offer_recording = [app = app, st = st](std::uint64_t sid, const std::string& peer,
                                                          OutboundSender outbound, std::string_view codec) {
    recording::host_side::start(app, st, sid, peer, std::move(outbound), codec);
  };
  // The first stream sends this device's picture to the viewer.
  stream->system.avatar_job = [st = st](OutboundSender outbound) {
    // The avatar mode is read when the job runs, so a change made after the session began still
    // counts.
    avatar::send_own_picture(st->settings->with([](const core::config::Config& c) { return c.avatar_mode; }),
                             std::move(outbound));
  };
  // Uses up `intake`, so each tap and sender has to be set above this line.
  stream->system.start_video_intake = video_intake_entry(std::move(intake), permille);
  // The host's sound, towards the viewer's audio port or the intake's.
  stream->system.start_host_audio = [app = app](const process::ChildScope& children, const std::string& ffmpeg,
                                                 const MediaRoute& route, const wire::StreamReq& request,
                                                 std::uint64_t sid, std::optional<std::uint32_t> target) {
    HostAudioStart start{children, ffmpeg, app, route.video, request, sid, target};
    // The sound starts from the video route's destination and only the port is replaced: with
    // video on port 5000 and an audio port of 5002, it goes to the same host on 5002.
    start.destination.port = route.audio_port;
    handlers::start_host_audio(std::move(start));
  };
  stream->system.startup_record = [st = st] { return caps::local_caps(*st); };
  stream->system.privacy_in_force = [] { return privacy::in_force(); };
  // The host's stream settings as they are at each full start.
  stream->system.stream_settings = [st = st]() -> std::optional<state::StreamSettings> {
    // A state without stream settings gives none, which leaves the choice to the stream start.
    if (!st->stream_settings) return std::nullopt;
    return st->stream_settings->get();
  };

  MediaNackParts nack_parts;
  nack_parts.capture = stream->capture.handle;
  nack_parts.request = stream->last_ffmpeg_request;
  nack_parts.restream = re_tx;
  // The same sender the media intake was given, next to the restream queue, so a loss report can
  // reach a running intake or ask for a new stream.
  nack_parts.media_nack_sender = stream->media_nack_sender;
  auto nack = std::make_shared<MediaNackEntry>(std::move(nack_parts));
  h.media_nack = [nack](std::vector<std::uint16_t> seqs) { nack->on_media_nack(std::move(seqs)); };
  // Shares the parity cell with the video intake: the viewer's reports come in here and the intake
  // reads the value, with no other link between the two.
  auto stats = std::make_shared<MediaStatsEntry>(permille);
  h.stats = [stats](wire::ClientStats report) { stats->on_stats(report); };
  auto sound = std::make_shared<SoundEntry>(registry, in.sid);
  h.audio = [sound](wire::DataMsg message) { sound->on_message(message); };
  SessionMessageParts messages;
  messages.app = app;
  messages.peer = in.peer;
  messages.registry = registry;
  messages.sid = in.sid;
  messages.outbound = out_tx;
  messages.chat_log = st->chat_log;
  messages.profiles = st->peer_profiles;
  messages.peer_ids = st->peer_ids;
  messages.is_guest = in.deps.is_guest;
  messages.clock = &clock;
  messages.relay_ip = in.relay_ip;
  messages.loopback = loop_tx;
  messages.answer_offer = [link_slot, rt = &rt](BrowserOffer offer) {
    webrtc::AnswerInputs answer;
    answer.sdp = std::move(offer.offer.sdp);
    answer.stun = std::move(offer.offer.stun);
    // Without a known relay address the allow list is left as it was made.
    if (offer.relay_ip) answer.allow.push_back(webrtc::ip_address_of(*offer.relay_ip));
    answer.slot = link_slot;
    answer.loopback = std::move(offer.loopback);
    answer.outbound = std::move(offer.outbound);
    // The executor is copied out first: the call's arguments may move `deps` before it is read.
    const auto executor = core::runtime::executor(*rt);
    webrtc::AnswerDeps deps;
    deps.executor = executor;
    // Runs as a task of its own, so the handler returns at once and the serve loop goes on while
    // the answer is worked out.
    core::runtime::spawn(executor, webrtc::answer_browser_offer(std::move(answer), std::move(deps)),
                         "browser offer answer");
  };
  // Fills further handlers in `h`; `messages` is used up, so its fields must all be set by now.
  fill_session_messages(h, std::move(messages));
  // Restart requests: the rate limit's state lives with the handler, on the serve loop only.
  auto restart = std::make_shared<RestartContext>(restart_context(app, in.peer, out_tx, registry, in.sid));
  host_restart::RestartTiming restart_timing;
  restart_timing.clock = &clock;
  restart_timing.runtime = &rt;
  // The right to control is looked up in the registry at each request, not once at set-up, so a
  // policy change during the session applies to the next request.
  h.privacy = [app = app, registry, sid = in.sid](bool on) {
    privacy::on_privacy_request(app, sid, on, session_may_control(*registry, sid));
  };
  // The timing is captured by copy, but it points to the clock and the runtime, which have to
  // outlive the handler.
  h.restart = [restart, restart_timing] { host_restart::on_request(*restart, restart_timing); };
  h.annot = [app = app, peer = in.peer, sid = in.sid, profiles = st->peer_profiles](wire::DataMsg message) {
    // The four drawing messages go to overloads of one function; a message of another type is
    // ignored. `profiles` is captured as an owner, so the raw pointer passed on stays valid during
    // the call.
    std::visit(overloaded{[&](wire::AnnotStroke& m) { annot::handle_host_message(app, m, sid, peer, profiles.get()); },
                          [&](wire::AnnotUndo& m) { annot::handle_host_message(app, m, sid, peer, profiles.get()); },
                          [&](wire::AnnotClear& m) { annot::handle_host_message(app, m, sid, peer, profiles.get()); },
                          [&](wire::AnnotFade& m) { annot::handle_host_message(app, m, sid, peer, profiles.get()); },
                          [](auto&) {}},
               static_cast<wire::DataMsgVariant&>(message));
  };
  // The viewer's own recording notices; dropped with the handlers when the session ends.
  auto peer_recording = std::make_shared<recording::host_side::PeerRecordingWatch>(app, in.sid, in.peer);
  h.recording = [peer_recording](bool on) { peer_recording->notice(on); };
  // Forwards: the channel task starts with the first forward message and ends with the session.
  auto fwd = std::make_shared<forward::ForwardHost>();
  fwd->app = app;
  fwd->peer = in.peer;
  fwd->registry = registry;
  fwd->outgoing = out_tx;
  fwd->sid = in.sid;
  fwd->peer_key = in.peer_key;
  fwd->trust = in.deps.check_peer;
  fwd->executor = core::runtime::executor(rt);
  // Installed after the fields above are set, because the handler reads them from the first
  // forward message on.
  h.forward = [fwd](wire::DataMsg message) { forward::host_open(*fwd, std::move(message)); };
  // Moved, not copied, so this frame keeps no reference and the clipboard handler goes when the
  // handlers go.
  h.clip = [clip = std::move(clip)](wire::DataMsg message) { clipboard::host_handle(*clip, std::move(message)); };
  // The three receiving ends go to the serve loop, which becomes the one reader of each queue; the
  // parts built above keep the senders.
  h.outbound = std::move(out_rx);
  h.restream = std::move(re_rx);
  h.browser = std::move(loop_rx);
  host_session->pending_event.reset();

  // Returns when the session is over, and `end` says how it ended. Set-up has to be complete here,
  // since `serve` is moved away.
  const ServeEnd end = co_await serve_session(std::move(serve));
  // Takes over host_session with the cleanup in it. The session object is still alive at this
  // point through shared_session.
  co_await end_session(end, session, std::move(host_session), emit);
}

}  // namespace kestrune::app::host

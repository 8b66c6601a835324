#include "app/host/serve_connection.hpp"

#include "app/host/host_audio.hpp"

#include "app/annot/overlay_task.hpp"
#include "common/overloaded.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/account/account.hpp"
#include "app/account/device_name.hpp"
#include "app/avatar/avatar.hpp"
#include "app/display_mode/display_mode.hpp"
#include "app/auth/approval.hpp"
#include "app/auth/await_approval.hpp"
#include "app/auth/membership.hpp"
#include "app/auth/same_device.hpp"
#include "app/auth/session_password.hpp"
#include "app/auth/throttle.hpp"
#include "app/auth/verify.hpp"
#include "app/caps/local_caps.hpp"
#include "app/clipboard/host.hpp"
#include "app/caps/stream_caps_reply.hpp"
#include "app/forward/host_side.hpp"
#include "app/host/audio_redirect.hpp"
#include "app/host/file_receive.hpp"
#include "app/host/host_input.hpp"
#include "app/host/host_restart.hpp"
#include "app/host/lan_discovery.hpp"
#include "app/host/media_feedback.hpp"
#include "app/host/media_stats.hpp"
#include "app/host/privacy/privacy.hpp"
#include "app/host/video_intake.hpp"
#include "app/host/online_hooks.hpp"
#include "app/host/sensitive_paths.hpp"
#include "app/fs_browse/host_files.hpp"
#include "app/sharebox/sharebox.hpp"
#include "app/host/serve.hpp"
#include "app/host/session_end.hpp"
#include "app/host/session_event.hpp"
#include "app/host/session_messages.hpp"
#include "app/host/start_stream.hpp"
#include "app/host/webrtc/answer.hpp"
#include "app/process/encoder_fallback.hpp"
#include "app/recording/host_side.hpp"
#include "app/session_links/approval.hpp"
#include "app/session_links/store.hpp"
#include "app/state/app_state.hpp"
#include "common/bytes.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/service/auth/host.hpp"
#include "kestrune-core/service/password.hpp"
#include "kestrune-core/service/send.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::host {

namespace {

namespace asio = boost::asio;
namespace host_auth = core::service::auth;
using core::service::wire::SecretKind;
using wire::Message;
template <class T = void>
using Task = asio::awaitable<T>;

std::shared_ptr<state::AppState> app_state(const shell::AppHandle& app) {
  return app.states ? app.states->try_get<state::AppState>() : nullptr;
}

Bytes bytes_of(std::string_view text) {
  const auto b = as_bytes(text);
  return Bytes(b.begin(), b.end());
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

core::runtime::MonoTime saturating_after(core::runtime::MonoTime t, std::chrono::seconds d) {
  const auto room = core::runtime::MonoTime::max() - t;
  if (room < d) return core::runtime::MonoTime::max();
  return t + d;
}

// What the road up to the decision settled.
struct Decision {
  bool accept = false;
  bool view_only = false;
  bool files_blocked = false;
  bool need_auth = true;
  bool preauthorized = false;
  bool by_link = false;
};

// Tells the viewer whether privacy mode is in force for its session.
void start_privacy_reporter(std::uint64_t sid, const OutboundSender& out) {
  std::thread([out, sid] { privacy::report_state(out, sid); }).detach();
}

// The stream start's events go to every window.
class AppUiEvents final : public process::UiEvents {
 public:
  explicit AppUiEvents(EventEmitter emit) : emit_(std::move(emit)) {}
  void emit(std::string_view event, const core::json::Value& payload) override { emit_(event, payload); }

 private:
  EventEmitter emit_;
};

class Connection {
 public:
  Connection(ConnectionInputs& in, AuthSlot slot, std::shared_ptr<state::AppState> st)
      : in_(in),
        app_(in.app),
        shared_session_(std::make_shared<core::connection::Session>(std::move(in.session))),
        session_(*shared_session_),
        slot_(std::move(slot)),
        st_(std::move(st)),
        clock_(in.deps.clock ? *in.deps.clock : core::runtime::system_clock()),
        membership_(in.deps.membership ? in.deps.membership : auth::device_membership()) {}

  Task<> run() {
    // Every payload is a first message, so a caller that has begun is past
    // this wait; one that sends nothing goes after the silence limit.
    const auto start = clock_.now();
    const auto deadline = std::min(saturating_after(start, host_auth::kFirstMessageTimeout),
                                   saturating_after(start, kSilentCallerLimit));
    auto waiting = host_auth::wait_first_message(session_, clock_, deadline);
    auto given_up = slot_.given_up().notified();
    auto waited = co_await core::runtime::race(std::move(waiting), std::move(given_up));
    // A newer session of the same caller took the place.
    if (waited.index() != 0 || !slot_.began()) co_return;
    host_auth::FirstWait first = std::move(std::get<0>(waited));
    // A peer that fails before the decision is never answered.
    if (first.timed_out || !first.message) co_return;
    host_auth::FirstMessage message = std::move(*first.message);
    const bool plain = std::holds_alternative<host_auth::first::Auth>(message);
    const bool pake = std::holds_alternative<host_auth::first::PakeStart>(message);
    if (!plain && !pake && !std::holds_alternative<host_auth::first::PakeSkip>(message)) co_return;
    if (plain) candidate_ = std::get<host_auth::first::Auth>(message).password;

    co_await check_trust();
    if (d_.need_auth) ensure_one_time_password();
    if (d_.need_auth && in_.peer_key) check_same_device();
    set_rights();

    // A link admits before the throttle, whatever the trust said.
    std::optional<bool> by_link = co_await try_link(message);
    if (by_link) {
      d_.by_link = true;
      if (*by_link) { co_await accept(); co_return; }
      { co_await refuse(); co_return; }
    }

    if (!d_.need_auth || d_.preauthorized) { co_await accept(); co_return; }
    if (auto left = auth::throttle_check(in_.peer)) {
      core::log::warn_outside(kHostLogTarget, kThrottledLog,
                      {{"peer", in_.peer},
                       {"secs", static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(*left).count())}});
      { co_await refuse(); co_return; }
    }
    const std::string otp = st_->session_password->get();
    const std::string permanent = st_->settings->with([](const core::config::Config& c) { return c.connect_password; });
    const bool any_secret = !otp.empty() || !permanent.empty();

    if (plain) {
      bool ok = session_password::consume(app_, candidate_);
      if (!permanent.empty() && !auth::permanent_password_off()) {
        const bool equal = passwords_equal(candidate_, permanent);
        ok = ok || equal;
      }
      if (ok && any_secret) { co_await accept(); co_return; }
      if (!candidate_.empty()) {
        auth::throttle_record_failure(in_.peer);
        if (!permanent.empty()) note_permanent_password_failure(app_);
        if (auth::throttle_global_failure()) session_password::refresh(app_);
      }
      auto sent = co_await host_auth::send_need_password(session_);
      (void)sent;
      { co_await approval(otp, permanent); co_return; }
    }

    if (auto* start = std::get_if<host_auth::first::PakeStart>(&message); start && start->kind != SecretKind::link) {
      const SecretKind kind = start->kind;
      host_auth::first::PakeStart copy = *start;
      const bool ok = co_await auth::verify_password(session_, app_, std::move(copy), permanent, clock_);
      if (ok && any_secret) { co_await accept(); co_return; }
      if (!ok) failed_kind_ = kind;
    }
    if (failed_kind_ && auth::note_wrong_password(app_, in_.peer, *failed_kind_)) { co_await refuse(); co_return; }
    auto kinds = auth::secret_kinds_offered(permanent);
    auto sent = co_await host_auth::send_need_secret(session_, std::move(kinds));
    (void)sent;
    { co_await approval(otp, permanent); co_return; }
  }

 private:
  Task<> check_trust() {
    const bool setting = st_->settings->with([](const core::config::Config& c) { return c.unattended_access; });
    const bool guest = in_.deps.is_guest ? in_.deps.is_guest(app_) : account::state(app_).is_guest();
    const bool unattended = setting && !guest;
    if (unattended && in_.peer_key) {
      if (in_.deps.check_peer) {
        trust_ = co_await in_.deps.check_peer(app_, *in_.peer_key);
      } else {
        trust_ = co_await account::trust::check_peer(app_, *in_.peer_key);
      }
    }
    if (unattended) {
      core::log::info(kHostLogTarget, kUnattendedLog, {{"peer", in_.peer}, {"trust", account::trust::debug_form(trust_)}});
    }
    d_.need_auth = std::holds_alternative<account::trust::Stranger>(trust_);
  }

  void ensure_one_time_password() {
    std::optional<std::string> made;
    st_->session_password->with([&](std::string& otp) {
      if (!otp.empty()) return;
      otp = core::service::generate_password();
      made = otp;
    });
    if (made) shell::emit_all(app_, session_password::kSessionPasswordEvent, core::json::Value(*made));
  }

  void check_same_device() {
    if (!st_->session_registry) return;
    const auto answer = same_device_preauthorized(*in_.peer_key, *st_->session_registry, *membership_, clock_);
    if (answer == Preauthorization::No) return;
    d_.preauthorized = true;
    preauth_view_only_ = answer == Preauthorization::ViewOnly;
    core::log::info(kHostLogTarget, kPreauthorizedLog, {{"peer", in_.peer}, {"view_only", preauth_view_only_}});
  }

  void set_rights() {
    if (const auto* member = std::get_if<account::trust::Member>(&trust_)) {
      d_.view_only = member->view_only;
      d_.files_blocked = !member->full;
    } else if (d_.preauthorized) {
      d_.view_only = preauth_view_only_;
      d_.files_blocked = false;
    } else {
      d_.view_only = false;
      d_.files_blocked = false;
    }
  }

  // None: no link admitted the peer. Else accept (true) or refuse (false).
  Task<std::optional<bool>> try_link(const host_auth::FirstMessage& message) {
    std::optional<session_links::SecretClaim> grant;
    if (const auto* start = std::get_if<host_auth::first::PakeStart>(&message); start && start->kind == SecretKind::link) {
      auto claim = session_links::claim_by_id(app_, start->link);
      host_auth::first::PakeStart copy = *start;
      if (!claim) {
        // The same exchange a wrong secret gets; it cannot succeed.
        auto outcome = co_await host_auth::accept_peer(session_, std::move(copy), std::nullopt, clock_);
        (void)outcome;
        failed_kind_ = SecretKind::link;
        co_return std::nullopt;
      }
      session_links::LinkClaimGuard held(app_, claim->id);
      std::optional<Bytes> secret = bytes_of(claim->digest);
      const auto outcome = co_await host_auth::accept_peer(session_, std::move(copy), std::move(secret), clock_);
      if (outcome != host_auth::PakeOutcome::Verified) {
        held.finish(false);
        failed_kind_ = SecretKind::link;
        co_return std::nullopt;
      }
      if (!claim->ask) {
        held.finish(true);
        d_.view_only = false;
        co_return true;
      }
      // The approval's own guard takes the claim over before any wait.
      held.disarm();
      grant = session_links::SecretClaim{claim->id, claim->ask};
    } else if (const auto* plain = std::get_if<host_auth::first::Auth>(&message)) {
      grant = session_links::claim_by_secret(app_, plain->password);
      if (!grant) co_return std::nullopt;
      if (!grant->ask) {
        session_links::finish(app_, grant->id, true);
        d_.view_only = false;
        co_return true;
      }
    } else {
      co_return std::nullopt;
    }
    auto answer = co_await session_links::await_link_approval(app_, session_, in_.peer, grant->id, clock_);
    if (!answer || !answer->allow) co_return false;
    d_.view_only = answer->view_only;
    co_return true;
  }

  Task<> approval(const std::string& otp, const std::string& permanent) {
    std::vector<std::string> candidates{otp, permanent};
    const auto outcome = co_await auth::await_approval(in_.peer, std::move(candidates), otp, session_, app_, clock_);
    d_.view_only = outcome.view_only;
    if (outcome.allowed) { co_await accept(); co_return; }
    { co_await refuse(); co_return; }
  }

  Task<> refuse() {
    Message denied{Message::Denied{}};
    auto sent = co_await core::service::send_message(session_, std::move(denied));
    (void)sent;
    core::log::info(kHostLogTarget, kRejectedLog, {{"peer", in_.peer}});
    emit_session_event(app_emitter(app_), SessionEvent{"rejected", in_.peer, in_.sid, ""});
    candidate_.clear();
    // Only after Denied went out.
    slot_.release();
    co_await session_.release();
  }

  Task<> accept();

  ConnectionInputs& in_;
  const shell::AppHandle& app_;
  // Shared with the media forwarders, which may still be ending when the serve loop has.
  std::shared_ptr<core::connection::Session> shared_session_;
  core::connection::Session& session_;
  AuthSlot slot_;
  std::shared_ptr<state::AppState> st_;
  core::runtime::Clock& clock_;
  std::shared_ptr<auth::DeviceMembership> membership_;
  std::string candidate_;
  account::trust::TrustVerdict trust_ = account::trust::Stranger{};
  bool preauth_view_only_ = false;
  std::optional<SecretKind> failed_kind_;
  Decision d_;
  std::optional<MembershipRecord> membership_record_;
};

// The host recording and the share box of the session end with it.
class RecordingTeardown final : public SessionTeardown {
 public:
  explicit RecordingTeardown(shell::AppHandle app) : app_(std::move(app)) {}
  void end_host_recording(std::uint64_t sid) override { recording::host_side::session_ended(app_, sid); }
  void share_box_state(std::uint64_t sid) override { sharebox::emit_state(app_, true, sid); }

 private:
  shell::AppHandle app_;
};

// The session's place among its device's authorised sessions; one per task.
void own_membership(std::optional<MembershipRecord>& slot, MembershipRecord record) {
  if (slot) fatal(kMembershipOwnedFatal);
  slot = std::move(record);
}

Task<> Connection::accept() {
  auth::throttle_clear(in_.peer);
  if (d_.need_auth && !d_.by_link && in_.peer_key) {
    if (d_.preauthorized) {
      membership_->join(*in_.peer_key, in_.sid, d_.view_only);
    } else {
      membership_->record(*in_.peer_key, in_.sid, d_.view_only);
    }
    own_membership(membership_record_, MembershipRecord{*in_.peer_key, in_.sid, membership_});
  }
  slot_.release();
  session_.release_admission();
  Message ok{Message::Ok{}};
  auto sent = co_await core::service::send_message(session_, std::move(ok));
  (void)sent;
  core::log::info(kHostLogTarget, kConnectedLog, {{"peer", in_.peer}});
  const EventEmitter emit = app_emitter(app_);
  emit_session_event(emit, SessionEvent{"connected", in_.peer, in_.sid, ""});
  const std::uint64_t since = now_ms();

  auto [kick_tx, kick_rx] = core::runtime::make_oneshot<Kick>();
  auto [out_tx, out_rx] = core::runtime::make_channel<wire::DataMsg>(kOutboundQueueCapacity);
  start_privacy_reporter(in_.sid, out_tx);

  auto registry = st_->session_registry ? st_->session_registry : std::make_shared<SessionRegistry>();
  auto kicks = st_->kick_table ? st_->kick_table : std::make_shared<KickTable>();
  auto senders = st_->sender_table ? st_->sender_table : std::make_shared<SenderTable>();
  RegistryEntry entry = new_registry_entry(in_.peer, since, d_.view_only, d_.files_blocked);
  auto policy_changed = entry.policy_changed;
  registry->insert(in_.sid, std::move(entry));
  kicks->insert(in_.sid, KickEntry{in_.peer, std::move(kick_tx)});
  senders->insert(in_.sid, out_tx);

  auto [loop_tx, loop_rx] = core::runtime::make_channel<Bytes>(kLoopbackQueueCapacity);
  auto [re_tx, re_rx] = core::runtime::make_channel<wire::StreamReq>(kRestreamQueueCapacity);

  // The stream start's parts of this session.
  auto stream = std::make_shared<StreamSession>();
  stream->sid = in_.sid;
  stream->peer = in_.peer;
  stream->started_ms = since;
  stream->registry = registry;
  stream->outbox = senders;
  stream->outbound = out_tx;
  stream->events = std::make_shared<AppUiEvents>(emit);
  stream->host_name = account::device_name(app_);
  stream->display_mode.switch_mode = [](std::uint32_t display, std::uint32_t w, std::uint32_t h) {
    return display_mode::switch_host_mode(display, w, h);
  };
  stream->display_mode.revert_mode = [](const SavedDisplayMode& m) { display_mode::revert_host_mode(m); };

  SessionCleanupParts parts;
  parts.membership = std::exchange(membership_record_, std::nullopt);
  parts.emit = emit;
  parts.peer = in_.peer;
  parts.encoders = stream->encoders;
  parts.tasks = stream->stream_tasks;
  parts.kicks = kicks;
  parts.senders = senders;
  parts.restreams = &restream_table();
  parts.registry = registry;
  parts.profiles = st_->peer_profiles;
  parts.display_mode = stream->adaptation;
  parts.sid = in_.sid;
  parts.teardown = std::make_shared<RecordingTeardown>(app_);
  auto host_session = std::make_unique<HostSession>();
  host_session->outbound = out_tx;
  host_session->restream = re_tx;
  // Privacy mode moves a stream off ffmpeg through this entry.
  restream_table().insert(in_.sid, RestreamEntry{re_tx, stream->last_ffmpeg_request});
  host_session->browser = loop_tx;
  host_session->file_guard = session_file_guard(app_, in_.peer, out_tx, in_.sid);
  host_session->cleanup = std::make_unique<SessionCleanup>(std::move(parts));

  core::runtime::Runtime& rt = in_.deps.runtime ? *in_.deps.runtime : core::runtime::process_runtime();
  auto lookup = in_.deps.display_sizes ? in_.deps.display_sizes : mode_watch::host_display_sizes();
  auto watch = mode_watch::watch_display_mode(re_tx, stream->last_ffmpeg_request, std::move(lookup), clock_, rt);
  stream->stream_tasks->add(TaskHandle::spawn(core::runtime::executor(rt), std::move(watch), "display-mode watch"));

  HostInputState input_state;
  input_state.registry = registry;
  input_state.sid = in_.sid;
  input_state.outgoing = out_tx;
  input_state.window_cell = stream->capture.captured_window;
  input_state.display_cells = display_cells_of(stream->capture);
  // The desktop helper may take seconds to answer: never on the serve loop.
  input_state.deps.run_blocking = [rt = &rt](std::function<void()> job) {
    core::runtime::spawn_blocking(std::move(job), *rt);
  };

  ServeInputs serve;
  serve.session = &session_;
  serve.sid = in_.sid;
  serve.registry = registry;
  serve.policy_changed = policy_changed;
  serve.outbound = out_tx;
  auto input_routine = std::make_shared<HostInput>(std::move(input_state));
  input_routine->start();
  // The clipboard and drag messages; the handler leaves the watch when the handlers go.
  std::shared_ptr<clipboard::HostClipHandler> clip = clipboard::host_setup(
      app_, in_.peer, in_.sid, out_tx, [registry, sid = in_.sid] { return session_refusal(*registry, sid); },
      [registry, sid = in_.sid] { return session_may_use_files(*registry, sid); }, input_routine);
  clip->runtime = &rt;
  serve.input = std::move(input_routine);
  serve.stream = stream_steps(stream);
  serve.kick = std::move(kick_rx);
  serve.clock = &clock_;
  auto& h = serve.handlers;
  const bool files_blocked = d_.files_blocked;
  h.stream_caps = [app = app_, files_blocked] { return caps::stream_caps_reply(app, files_blocked); };
  h.windows = [] { return caps::list_top_windows(); };
  // Files from the viewer; the context, and every transfer it still holds, goes with the handlers.
  auto file_ctx = std::make_shared<FileReceiveContext>(file_receive_context(app_, in_.peer, out_tx, in_.sid));
  file_ctx->registry = registry;
  file_ctx->registry_sid = in_.sid;
  file_ctx->runtime = &rt;
  file_ctx->self = file_ctx;
  h.file = [file_ctx](wire::DataMsg message) { handlers::receive_file(*file_ctx, std::move(message)); };
  // Browsing, fetches and the share box; the sender's own acks and resend requests come this way too.
  auto files_ctx = std::make_shared<const fs_browse::FilesContext>(
      fs_browse::FilesContext{registry, in_.sid, *host_session->file_guard});
  h.fs = [files_ctx](wire::DataMsg message) { fs_browse::on_host_data(*files_ctx, std::move(message)); };
  // Media over the session when the viewer asks for it, with the parity rate its reports steer.
  auto permille = std::make_shared<ParityPermille>(0);
  VideoIntakeParts intake;
  intake.executor = core::runtime::executor(rt);
  intake.sink = session_media_sink(shared_session_);
  intake.media_nack_sender = stream->media_nack_sender;
  intake.stream_tasks = stream->stream_tasks;
  // The host's own recording of this session takes the datagrams the forwarders send.
  auto recording_slot = recording::host_side::feed_slot(in_.sid);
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
  stream->system.offer_recording = [app = app_, st = st_](std::uint64_t sid, const std::string& peer,
                                                          OutboundSender outbound, std::string_view codec) {
    recording::host_side::start(app, st, sid, peer, std::move(outbound), codec);
  };
  // The first stream sends this device's picture to the viewer.
  stream->system.avatar_job = [st = st_](OutboundSender outbound) {
    avatar::send_own_picture(st->settings->with([](const core::config::Config& c) { return c.avatar_mode; }),
                             std::move(outbound));
  };
  stream->system.start_video_intake = video_intake_entry(std::move(intake), permille);
  // The host's sound, towards the viewer's audio port or the intake's.
  stream->system.start_host_audio = [app = app_](const process::ChildScope& children, const std::string& ffmpeg,
                                                 const MediaRoute& route, const wire::StreamReq& request,
                                                 std::uint64_t sid, std::optional<std::uint32_t> target) {
    HostAudioStart start{children, ffmpeg, app, route.video, request, sid, target};
    start.destination.port = route.audio_port;
    handlers::start_host_audio(std::move(start));
  };
  stream->system.startup_record = [st = st_] { return caps::local_caps(*st); };
  stream->system.privacy_in_force = [] { return privacy::in_force(); };
  // The host's stream settings as they are at each full start.
  stream->system.stream_settings = [st = st_]() -> std::optional<state::StreamSettings> {
    if (!st->stream_settings) return std::nullopt;
    return st->stream_settings->get();
  };

  MediaNackParts nack_parts;
  nack_parts.capture = stream->capture.handle;
  nack_parts.request = stream->last_ffmpeg_request;
  nack_parts.restream = re_tx;
  nack_parts.media_nack_sender = stream->media_nack_sender;
  auto nack = std::make_shared<MediaNackEntry>(std::move(nack_parts));
  h.media_nack = [nack](std::vector<std::uint16_t> seqs) { nack->on_media_nack(std::move(seqs)); };
  auto stats = std::make_shared<MediaStatsEntry>(permille);
  h.stats = [stats](wire::ClientStats report) { stats->on_stats(report); };
  auto sound = std::make_shared<SoundEntry>(registry, in_.sid);
  h.audio = [sound](wire::DataMsg message) { sound->on_message(message); };
  SessionMessageParts messages;
  messages.app = app_;
  messages.peer = in_.peer;
  messages.registry = registry;
  messages.sid = in_.sid;
  messages.outbound = out_tx;
  messages.chat_log = st_->chat_log;
  messages.profiles = st_->peer_profiles;
  messages.peer_ids = st_->peer_ids;
  messages.is_guest = in_.deps.is_guest;
  messages.clock = &clock_;
  messages.relay_ip = in_.relay_ip;
  messages.loopback = loop_tx;
  messages.answer_offer = [link_slot, rt = &rt](BrowserOffer offer) {
    webrtc::AnswerInputs answer;
    answer.sdp = std::move(offer.offer.sdp);
    answer.stun = std::move(offer.offer.stun);
    if (offer.relay_ip) answer.allow.push_back(webrtc::ip_address_of(*offer.relay_ip));
    answer.slot = link_slot;
    answer.loopback = std::move(offer.loopback);
    answer.outbound = std::move(offer.outbound);
    // The executor is copied out first: the call's arguments may move `deps` before it is read.
    const auto executor = core::runtime::executor(*rt);
    webrtc::AnswerDeps deps;
    deps.executor = executor;
    core::runtime::spawn(executor, webrtc::answer_browser_offer(std::move(answer), std::move(deps)),
                         "browser offer answer");
  };
  fill_session_messages(h, std::move(messages));
  // Restart requests: the rate limit's state lives with the handler, on the serve loop only.
  auto restart = std::make_shared<RestartContext>(restart_context(app_, in_.peer, out_tx, registry, in_.sid));
  host_restart::RestartTiming restart_timing;
  restart_timing.clock = &clock_;
  restart_timing.runtime = &rt;
  h.privacy = [app = app_, registry, sid = in_.sid](bool on) {
    privacy::on_privacy_request(app, sid, on, session_may_control(*registry, sid));
  };
  h.restart = [restart, restart_timing] { host_restart::on_request(*restart, restart_timing); };
  h.annot = [app = app_, peer = in_.peer, sid = in_.sid, profiles = st_->peer_profiles](wire::DataMsg message) {
    std::visit(overloaded{[&](wire::AnnotStroke& m) { annot::handle_host_message(app, m, sid, peer, profiles.get()); },
                          [&](wire::AnnotUndo& m) { annot::handle_host_message(app, m, sid, peer, profiles.get()); },
                          [&](wire::AnnotClear& m) { annot::handle_host_message(app, m, sid, peer, profiles.get()); },
                          [&](wire::AnnotFade& m) { annot::handle_host_message(app, m, sid, peer, profiles.get()); },
                          [](auto&) {}},
               static_cast<wire::DataMsgVariant&>(message));
  };
  // The viewer's own recording notices; dropped with the handlers when the session ends.
  auto peer_recording = std::make_shared<recording::host_side::PeerRecordingWatch>(app_, in_.sid, in_.peer);
  h.recording = [peer_recording](bool on) { peer_recording->notice(on); };
  // Forwards: the channel task starts with the first forward message and ends with the session.
  auto fwd = std::make_shared<forward::ForwardHost>();
  fwd->app = app_;
  fwd->peer = in_.peer;
  fwd->registry = registry;
  fwd->outgoing = out_tx;
  fwd->sid = in_.sid;
  fwd->peer_key = in_.peer_key;
  fwd->trust = in_.deps.check_peer;
  fwd->executor = core::runtime::executor(rt);
  h.forward = [fwd](wire::DataMsg message) { forward::host_open(*fwd, std::move(message)); };
  h.clip = [clip = std::move(clip)](wire::DataMsg message) { clipboard::host_handle(*clip, std::move(message)); };
  h.outbound = std::move(out_rx);
  h.restream = std::move(re_rx);
  h.browser = std::move(loop_rx);
  host_session->pending_event.reset();

  const ServeEnd end = co_await serve_session(std::move(serve));
  co_await end_session(end, session_, std::move(host_session), emit);
}

}  // namespace

std::atomic<std::uint32_t>& auth_waiting() {
  static std::atomic<std::uint32_t> waiting{0};
  return waiting;
}

std::optional<AuthSlot> AuthSlot::acquire(const Caller& caller) {
  auto place = waiting_places().admit(caller);
  if (!place) return std::nullopt;
  return AuthSlot(place->ticket, std::move(place->given_up));
}

bool AuthSlot::began() { return held_ && waiting_places().began(ticket_); }

void AuthSlot::release() {
  if (!std::exchange(held_, false)) return;
  waiting_places().leave(ticket_);
}

asio::awaitable<std::optional<DeviceKey>> peer_key_of(core::connection::Session& session) {
  auto key = co_await session.peer_key();
  co_return key;
}

asio::awaitable<void> serve_connection(ConnectionInputs in) {
  auto slot = AuthSlot::acquire(caller_of(in.session));
  if (!slot) {
    core::log::warn_outside(kHostLogTarget, kTooManyWaitingLog, {{"peer", in.peer}});
    co_return;
  }
  auto st = app_state(in.app);
  if (!st) co_return;
  Connection connection(in, std::move(*slot), std::move(st));
  co_await connection.run();
}

void install_connection_hooks(const shell::AppHandle& app) {
  const auto st = app_state(app);
  if (!st || !st->host_hooks) return;
  st->host_hooks->with([](HostHooks& hooks) {
    hooks.serve_connection = [](shell::AppHandle a, std::shared_ptr<state::AppState>,
                                IncomingConnection c) -> core::runtime::Task<> {
      ConnectionInputs in{a, std::move(c.peer), std::move(c.session), c.sid, c.peer_key, ConnectionDeps{}, c.relay_ip};
      co_await serve_connection(std::move(in));
    };
    hooks.clear_device_membership = [] { auth::clear_device_memberships(); };
    hooks.recover_audio_redirect = [] { audio_redirect::recover(); };
    hooks.start_discovery = start_lan_discovery;
  });
}

}  // namespace kestrune::app::host

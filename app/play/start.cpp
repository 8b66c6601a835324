/*
 * Starts a remote play session and returns what the page needs to show it. `start_remote_play` is
 * one coroutine whose steps build on each other: choose the secret, connect, authenticate, ask for
 * capabilities, plan the codec, open the local relays, launch the player, request the stream, then
 * fill the record and hand the queues to the hold task. Nothing after the stream request returns
 * an error. Once the relays are open, a `StartupGuard` owns what was started, until the record in
 * the session table takes over. `hold_hooks` covers the way back, so an end on the host's side
 * also stops the session here.
 */
#include "app/play/start.hpp"

#include <algorithm>
#include <utility>

#include "app/account/vault/flows.hpp"
#include "app/account/account.hpp"
#include "app/account/device_name.hpp"
#include "app/auth/authenticate.hpp"
#include "app/avatar/avatar.hpp"
#include "app/i18n/tr.hpp"
#include "app/peer_passwords/store.hpp"
#include "app/play/codec_plan.hpp"
#include "app/play/hold/hold.hpp"
#include "app/play/hold/link.hpp"
#include "app/play/log_list.hpp"
#include "app/play/play_session.hpp"
#include "app/play/stop.hpp"
#include "app/play/session_input.hpp"
#include "app/play/stream_request.hpp"
#include "app/process/owned_child.hpp"
#include "app/session_windows/registry.hpp"
#include "app/state/app_state.hpp"
#include "app/caps/records.hpp"
#include "app/clipboard/client_app.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/node.hpp"
#include "app/sharebox/sharebox.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "kestrune-core/ids/device_id.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/client.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::app::play {

namespace log = core::log;
namespace runtime = core::runtime;
namespace conn = core::connection;
using runtime::Task;

namespace {

bool has_feature(const wire::StreamCaps& caps, std::string_view name) {
  return std::find(caps.features.begin(), caps.features.end(), name) != caps.features.end();
}

// The hold task's view of the viewer program's standard input: whole texts
// under the cell's lock, nothing while no program runs, failures ignored.
class StdinInput final : public hold::RendererInput {
 public:
  explicit StdinInput(std::shared_ptr<RendererStdin> cell) : cell_(std::move(cell)) {}
  void write(std::string_view text) override { (void)cell_->write_text(text); }

 private:
  std::shared_ptr<RendererStdin> cell_;
};

std::optional<std::string> ipv4_text(const conn::SocketAddress& a) {
  if (a.family == conn::SocketAddress::Family::V4) {
    return platform::IpAddress::v4(a.ip[0], a.ip[1], a.ip[2], a.ip[3]).to_string();
  }
  const bool mapped = std::all_of(a.ip.begin(), a.ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      a.ip[10] == 0xff && a.ip[11] == 0xff;
  if (mapped) return platform::IpAddress::v4(a.ip[12], a.ip[13], a.ip[14], a.ip[15]).to_string();
  return std::nullopt;
}

// The device name the host shows for this viewer.
std::string own_name(const core::config::Config& settings) {
  std::string name(core::text::trim(settings.device_name));
  if (account::is_default_device_name(name)) return account::device_user_name();
  return name;
}

peer_passwords::PasswordFile password_file(const shell::AppHandle& app) {
  return peer_passwords::PasswordFile(peer_passwords::store_path(app.env), core::crypto::local_seal_key_path(app.env));
}

// The clipboard's replayed keys go straight to the host: through the input
// queue they would meet the paste filter again and start another send.
core::runtime::Task<bool> send_input(std::shared_ptr<conn::Session> session, wire::InputEvent event) {
  wire::Message message{wire::Message::Input{std::move(event)}};
  auto sent = co_await core::service::send_message(*session, std::move(message));
  co_return sent.ok();
}

// Starts from the shared `app_hooks` and adds the clipboard and end handling. The lambdas that
// need the application hold their own copy of `app`, since the hold task can call them after the
// start has returned.
hold::HoldApp hold_hooks(const shell::AppHandle& app) {
  auto hooks = hold::app_hooks(app);
  hooks.filter_key = [](std::uint64_t id, const wire::InputEvent& event) { return clipboard::filter_key(id, event); };
  hooks.host_clipboard = [](std::uint64_t id, std::string_view text) { clipboard::note_host_text(id, text); };
  hooks.clip_message = [app](std::uint64_t id, const wire::DataMsg& message) {
    clipboard::on_clip_message(clipboard::clip_app(app), id, message);
  };
  // The session's share box ends, and its terminal and files windows close, with it.
  // A session the host ended is stopped here too: the page only closes its tab,
  // and the viewer program and relays would otherwise outlive it.
  hooks.on_end = [app](std::uint64_t id) {
    sharebox::emit_state(app, false, id);
    // A stop from this side has taken the session out of the table already.
    auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
    // Spawned, not awaited, so the hook goes on to the windows while the stop runs. The lookup
    // keeps a session that a local stop has already removed from being stopped a second time.
    if (st && has_session(*st, id)) core::runtime::spawn(stop_play(app, st, id), "play end");
    if (!app.shell) return;
    app.shell->run_on_main([app, id] {
      session_windows::close_terminal_window(app, id);
      session_windows::close_files_window(app, id);
    });
  };
  return hooks;
}

using StartResult = Result<commands::PlayStartInfo, std::string>;

}  // namespace

// Places the peer by its numeric address alone. A relayed session or an unknown peer gets the
// default position, because there is then no address that says where the host sits.
NetworkPosition network_position(bool relayed, const std::optional<conn::SocketAddress>& peer) {
  NetworkPosition pos;
  if (relayed || !peer) return pos;
  const auto& ip = peer->ip;
  const bool v4 = peer->family == conn::SocketAddress::Family::V4;
  const bool mapped = !v4 && std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      ip[10] == 0xff && ip[11] == 0xff;
  if (v4 || mapped) {
    const std::uint8_t a = v4 ? ip[0] : ip[12];
    const std::uint8_t b = v4 ? ip[1] : ip[13];
    pos.loopback = a == 127;
    // Private, loopback and link-local IPv4 ranges count as LAN. For 172 the second byte decides:
    // 172.20 has b = 20, within 16 to 31, and is LAN; 172.32 is not.
    pos.lan = a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) || a == 127 ||
              (a == 169 && b == 254);
    return pos;
  }
  const bool is_loopback =
      std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t x) { return x == 0; }) && ip[15] == 1;
  pos.loopback = is_loopback;
  // The masks test prefixes. 0xfe drops the lowest bit, so fc and fd both match the unique local
  // range; 0xc0 keeps the top two bits of the second byte, so fe80 through febf match as
  // link-local, while fec0 gives 0xc0 and does not.
  pos.lan = is_loopback || (ip[0] & 0xfe) == 0xfc || (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80);
  return pos;
}

// Picks what to authenticate with, in this order: a link id with its password, a password alone,
// then the saved one. A link id that is empty or comes without a password is left out.
// `saved_for_target` is called only when no password was given, and `saved` is set only on that
// path, which lets the caller tell a stored password from a given one.
Secret choose_secret(const std::optional<std::string>& link_id, const std::optional<std::string>& password,
                     const std::function<std::optional<std::string>()>& saved_for_target) {
  Secret s;
  if (link_id && !link_id->empty() && password) {
    s.link_id = link_id;
    s.password = password;
    return s;
  }
  if (password) {
    s.password = password;
    return s;
  }
  if (saved_for_target) {
    s.saved = saved_for_target();
    s.password = s.saved;
  }
  return s;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<StartResult> start_remote_play(shell::AppHandle app, std::shared_ptr<state::AppState> st, StartArgs args,
                                    StartDeps deps) {
  // An injected clock or environment replaces the default one; this clock also times the
  // authentication and the capability query.
  runtime::Clock& clock = deps.clock ? *deps.clock : runtime::system_clock();
  const core::fs::EnvLookup env = deps.env ? deps.env : app.env;

  // 1. This device may connect out.
  if (app.states) {
    if (auto account = app.states->try_get<account::Account>()) {
      // `refused` is a result: an error in it means this device may not connect, and the start
      // ends before a secret is read or the host is contacted.
      if (auto refused = account->refuse_guest_connect(); !refused) co_return kestrune::err(std::move(refused).error());
    }
  }

  // 2. The secret.
  const auto passwords = password_file(app);
  const Secret secret =
      choose_secret(args.link_id, args.password, [&] { return passwords.get(args.target); });

  // 3. Online.
  auto node = st->node->get();
  if (!node) co_return kestrune::err(i18n::tr_owned(kOnlineKey));

  // 4. The codec asked for.
  // Set only when present and valid text.
  auto forced = env ? env(kForceCodecEnv) : std::nullopt;
  if (forced && !core::text::is_valid_utf8(*forced)) forced.reset();
  const std::string requested = forced ? *forced : args.codec;

  // 5. Settings.
  const core::config::Config settings = st->settings->get();

  // 6. Reach the host.
  auto connecting = viewer::connect_to_target(args.target, settings.relay, deps.discovery, app, node,
                                              settings.network_mode, std::move(deps.connect));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return kestrune::err(std::move(connected).error());
  auto session = std::make_shared<conn::Session>(std::move(connected.value().session));
  const bool relayed = connected.value().relayed;
  const std::uint32_t relay_cap = connected.value().rate_cap_kbps;
  const std::string display = connected.value().display;

  // 7. The page learns how the host was reached.
  const std::string transport = relayed ? "relay" : "direct";
  shell::emit_all(app, kConnPhaseEvent, core::json::to_value(commands::ConnPhaseEvent{args.target, transport}));

  // 8. Authentication, within its limit.
  {
    auth::PromptApp prompts{st, [app](std::string_view event, std::string json) {
                              auto parsed = core::json::Value::parse(json);
                              // A payload that does not parse as JSON is passed on as a plain
                              // string value, not dropped.
                              shell::emit_all(app, event, parsed.ok() ? parsed.value() : core::json::Value(json));
                            }};
    auto authenticating = auth::authenticate_viewer(*session, std::move(prompts), display,
                                                    secret.password.value_or(std::string()), secret.link_id);
    auto outcome = co_await runtime::with_timeout(clock, kAuthLimit, std::move(authenticating));
    // Null in three cases: the limit passed, authentication failed, or it ended in an outcome
    // other than `Accepted`. The Bye below goes out for all three, and the returns after it tell
    // them apart, testing for an empty `outcome` before reading into it.
    const auto* accepted =
        outcome && outcome->ok() ? std::get_if<auth::viewer_outcome::Accepted>(&outcome->value()) : nullptr;
    if (!accepted) {
      // Giving up (the limit, a prompt the user closed) is said to the host,
      // whose approval window would otherwise wait for a viewer that is gone.
      auto bye = core::service::send_message(*session, wire::Message{wire::Message::Bye{}});
      (void)co_await std::move(bye);
    }
    if (!outcome) co_return kestrune::err(std::string(kConnectTimedOut));
    if (!outcome->ok()) co_return kestrune::err(std::move(*outcome).error());
    if (!accepted) co_return kestrune::err(i18n::tr_owned(kDeniedKey));
    // A password typed after the host refused the saved one replaces it.
    if (secret.saved && accepted->new_password && *accepted->new_password != *secret.saved) {
      // Reached only if the start used a stored password and the accepted one differs; a password
      // given in the arguments is not stored here.
      passwords.save_after_refusal(args.target, *accepted->new_password);
      account::vault::spawn_sync(app);
    }
  }

  // 9. The host's capabilities, within their limit; none is no failure.
  core::service::ServiceClient client(session, &clock);
  // Keeps its default value if the query fails or runs out of time, and the start goes on with
  // that.
  wire::StreamCaps caps;
  {
    auto asking = client.query_caps();
    auto answer = co_await runtime::with_timeout(clock, kCapsLimit, std::move(asking));
    if (answer && answer->ok()) caps = std::move(*answer).value();
  }
  log::info(kStartTarget, kCapsLog,
            {{"codecs", log_list(caps.codecs)}, {"encoders", log_list(caps.encoders)},
             {"features", log_list(caps.features)}});

  // 10. Features.
  const bool mos = has_feature(caps, "mos");
  const bool nack = has_feature(caps, "nack");

  // 11, 12. This machine's decoders and the player setting.
  std::vector<codec_plan::DecoderProbe> probe;
  if (auto local = st->local_caps->get()) probe = local->decoders;
  const bool native_video = st->settings->with([](const core::config::Config& c) { return c.native_video; });

  // 13. The codec.
  const auto plan = codec_plan::plan(requested, forced.has_value(), native_video, probe, caps);
  log::info(kStartTarget, kCodecLog, {{"codec", plan.picked}, {"allowed", log_list(plan.allowed)}});

  // 14. Where the host sits.
  std::optional<conn::SocketAddress> peer;
  // Asked only for a direct connection. Over a relay `peer` stays empty, which gives the default
  // position and leaves the player without a direct host.
  if (!relayed) peer = co_await session->peer_addr();
  const NetworkPosition position = network_position(relayed, peer);

  // 15. The local stream relays.
  auto tasks = std::make_unique<viewer::TaskSet>();
  const viewer::RelayAccess access = deps.relay_access ? *deps.relay_access : viewer::own_access();
  auto opening_video = viewer::local_listener(*tasks, mos, access);
  auto video_relay = co_await std::move(opening_video);
  if (!video_relay) {
    // No guard exists yet: this return, like the one for audio, lets the local `tasks` go out of
    // scope with whatever the listeners put in it.
    co_return kestrune::err(i18n::tr_owned(kVideoRecvKey) + ": " + video_relay.error().message());
  }
  auto opening_audio = viewer::local_listener(*tasks, mos, access);
  auto audio_relay = co_await std::move(opening_audio);
  if (!audio_relay) {
    co_return kestrune::err(i18n::tr_owned(kVideoRecvKey) + ": " + audio_relay.error().message());
  }
  const RelayPortSet ports{video_relay.value().udp_port, video_relay.value().ws_port, audio_relay.value().udp_port,
                           audio_relay.value().ws_port};

  // 16. The id.
  const std::uint64_t id = next_play_id(*st);

  // 17. Whatever starts from here ends with a failed start.
  startup::RelayGroup relays;
  relays.video = std::move(video_relay.value().sender);
  relays.audio = std::move(audio_relay.value().sender);
  relays.tasks = std::move(tasks);
  // From this line the guard owns the relays, and the launch below puts its programs there too, so
  // a failed stream request has one owner to shut down.
  startup::StartupGuard guard(app, std::move(relays));

  // 18. The local player.
  auto record = std::make_shared<PlaySession>();
  record->temp_files = guard.temp_files();
  // Starts as the relay's port and is replaced only when the player reports one. With the relay on
  // 40000 and a player on 40010, the request and the record carry 40010 while `ports.video_udp`
  // stays 40000.
  std::uint16_t video_port = ports.video_udp;
  if (native_video) {
    LaunchRequest launch;
    launch.session_id = id;
    launch.codec = plan.picked;
    launch.game_mode = args.game_mode;
    launch.key_wanted = record->key_wanted;
    // A direct host is named only without `mos` and with a known peer; a real IPv6 peer still
    // gives none, as `ipv4_text` returns nothing for it.
    if (!mos && peer) launch.source.direct_host = ipv4_text(*peer);
    const auto outcome = launch_viewer(app, launch, guard, *record->renderer_stdin, *record->renderer_codec,
                                       deps.launch);
    record->video_parent = outcome.video_parent;
    record->media_source = launch.source;
    if (outcome.video_port) record->sdp_path = outcome.sdp_path;
    if (outcome.video_port) video_port = *outcome.video_port;
  }
  // Tells whether a player is held, not whether the setting asks for one: with `native_video` on
  // and no child in either slot this is false. It is read here while the guard still has the
  // children; step 33 takes them out.
  const bool native = guard.holds_child(startup::kFallbackSlot) || guard.holds_child(startup::kRendererSlot);

  // 19. The stream request.
  StreamRequestInputs inputs;
  inputs.args = PlayArgs{args.encoder, args.game_mode, args.quality, args.display_idx, args.window_hwnd};
  inputs.target = args.target;
  inputs.video_port = video_port;
  inputs.audio_port = ports.audio_udp;
  inputs.relayed = relayed;
  inputs.relay_cap_kbps = relay_cap;
  inputs.lan = position.lan;
  inputs.mos = mos;
  inputs.caps = caps;
  inputs.plan = plan;
  inputs.hdr_preference = st->stream_settings->get().hdr;
  auto request = build_stream_request(inputs, env);

  // 20. StartStream; a failure cleans up before it answers.
  {
    auto sending = client.request_stream(request.req);
    auto sent = co_await std::move(sending);
    if (!sent) {
      // The error text is made first. If the shutdown gives a handle, it is joined before the
      // answer, so the caller does not hear of the failure while that clean-up is still running.
      const std::string text = conn::connect_error_text(sent.error());
      if (auto cleanup = guard.shutdown()) co_await cleanup->join();
      co_return kestrune::err(text);
    }
  }

  // 21. Nothing fills the third slot.
  if (auto spare = guard.take_child(startup::kSpareSlot)) process::OwnedChild ended(std::move(*spare));

  // 22, 23. The running flag and the input and rumble queues; with gamepad
  // input the session input task carries the local pads and the host's rumble.
  auto [input_tx, input_rx] = runtime::make_channel<wire::InputEvent>(kInputQueueCapacity);
  auto [rumble_tx, rumble_rx] = runtime::make_channel<hold::RumbleEntry>(kRumbleQueueCapacity);
  // The worker starts before the hold task reads the input queue, so its events wait in the 256
  // places until then. Without gamepad input `rumble_rx` stays in this frame, and only the sending
  // end goes on to the hold task.
  if (args.gamepad) {
    SessionInputContext pads_ctx;
    pads_ctx.emit = [app](std::string_view event, const core::json::Value& payload) {
      shell::emit_all(app, event, payload);
    };
    pads_ctx.running = record->running;
    pads_ctx.controller_order = st->controller_order;
    pads_ctx.emulation = st->controller_emulation;
    pads_ctx.pane_count = st->pane_count;
    pads_ctx.active_session = st->active_play_session;
    pads_ctx.input_queue = input_tx;
    pads_ctx.rumble_queue = std::move(rumble_rx);
    pads_ctx.session_id = id;
    pads_ctx.clock = deps.clock;
    start_session_input(std::move(pads_ctx));
  }

  // 24. The data queue.
  auto [data_tx, data_rx] = runtime::make_channel<wire::DataMsg>(kDataQueueCapacity);

  // 25. The relay's id for this device, while still online.
  std::optional<std::uint32_t> relay_id;
  // Being offline by now is no failure: `relay_id` stays empty, the `PeerId` message is left out
  // and the start continues.
  if (auto still = st->node->get()) relay_id = co_await still->watch_relay_id();

  // 26. Who this viewer is, queued without waiting.
  (void)data_tx.try_send(wire::DataMsg{wire::PeerName{own_name(st->settings->get())}});
  // The name and this id go in before any other holder gets the data queue's sending end, so they
  // come first in its order.
  if (relay_id) (void)data_tx.try_send(wire::DataMsg{wire::PeerId{core::ids::format_device_id(*relay_id)}});

  // 27. This device's picture to the host, built on the blocking pool and queued without waiting.
  {
    std::string avatar_mode = st->settings->with([](const core::config::Config& c) { return c.avatar_mode; });
    if (deps.own_picture) {
      deps.own_picture(std::move(avatar_mode), data_tx);
    } else {
      avatar::send_own_picture(std::move(avatar_mode), data_tx);
    }
  }

  // 28. The settings and windows-query queues, the session handle, the host's features.
  auto [settings_tx, settings_rx] = runtime::make_channel<stream_settings::StreamSettingsChange>(kSettingsQueueCapacity);
  auto [windows_tx, windows_rx] = runtime::make_channel<hold::WindowReply>(kWindowsQueryQueueCapacity);

  // 29. The clipboard sync (30, the audit record, joins here as it is built).
  clipboard::start_session_sync(clipboard::clip_app(app), id, caps.features, args.game_mode, data_tx,
                                [session](wire::InputEvent event) { return send_input(session, std::move(event)); });
  // 31. The terminal client, its events to every window.
  record->terminal_client = std::make_shared<TerminalClient>(core::terminal::client_new(
      data_tx, [app](std::string_view event, const core::json::Value& payload) { shell::emit_all(app, event, payload); },
      id));

  // 32. The capture's way in.
  record->input_sink = create_input_sink(input_tx);

  // 33. The record, taken over from the guard.
  record->fallback_player = guard.take_child(startup::kFallbackSlot);
  // Programs and relays move from the guard to the record here. The record is not in the table
  // yet, so the guard is disarmed only after the insert.
  record->viewer_program = guard.take_child(startup::kRendererSlot);
  record->spare_child = guard.take_child(startup::kSpareSlot);
  if (auto held = guard.take_relays()) {
    record->video_relay = std::move(held->video);
    record->audio_relay = std::move(held->audio);
    record->relay_tasks = std::move(held->tasks);
  }
  record->relay_ports = ports;
  record->video_port = video_port;
  record->input_queue = input_tx;
  record->data_queue = data_tx;
  record->settings_queue = std::move(settings_tx);
  record->windows_query_queue = std::move(windows_tx);
  record->session_handle = session;
  record->game_mode = args.game_mode;
  record->host_has_camera = has_feature(caps, "camera");
  record->host_has_terminal = has_feature(caps, "terminal");
  // These handles are cloned now because the record is moved into the table just below, which
  // leaves the local pointer empty.
  auto running = record->running;
  auto renderer_stdin = record->renderer_stdin;
  auto key_wanted = record->key_wanted;
  // The entry must exist before the hold task runs: its end hook stops the session only if the id
  // is found, so a hold that ended before the insert would leave the programs and relays running.
  insert_session(*st, id, std::move(record));
  guard.disarm();

  // 34. The hold task.
  hold::HoldContext ctx{.stream = request.req,
                        .controller = std::move(request.controller),
                        .app = hold_hooks(app),
                        .host_key = args.target,
                        .client = hold::service_link(std::move(client)),
                        .running = running,
                        .input_rx = std::move(input_rx),
                        .data_rx = std::move(data_rx),
                        .settings_rx = std::move(settings_rx),
                        .renderer_stdin = std::make_shared<StdinInput>(renderer_stdin),
                        .window_query_rx = std::move(windows_rx),
                        .rumble_tx = std::move(rumble_tx),
                        .session_id = id,
                        .kbps_cap = request.clamp_kbps,
                        .nack = nack,
                        .clock = deps.clock,
                        .env = env,
                        .key_wanted = key_wanted,
                        .data_tx = data_tx};
  // Not awaited: the hold task takes the queues' receiving ends and the service client with it,
  // and runs on after the answer below is given.
  runtime::spawn(hold::run_hold(std::move(ctx)), "play hold");

  // 35. The answer.
  commands::PlayStartInfo info;
  info.id = id;
  info.transport = transport;
  info.ws_port = ports.video_ws;
  info.audio_ws_port = ports.audio_ws;
  // Loopback only, not the whole LAN: a direct host at 192.168 has `lan` true in the request but
  // `local` false here.
  info.local = position.loopback;
  info.native = native;
  info.embedded = false;
  info.mac_layer = false;
  // These are the codecs the plan allows, not the host's raw list; the encoders, displays and
  // features below come straight from the capability answer.
  info.host_codecs = plan.allowed;
  info.host_encoders = caps.encoders;
  info.host_displays = caps.displays;
  info.host_features = caps.features;
  info.client_codecs = plan.decodable;
  co_return info;
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::play

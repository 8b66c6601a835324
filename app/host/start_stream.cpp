/*
 * Turns a session's stream request into a running producer and the reports that go with it. The
 * request is first narrowed by the session's rights, then either applied to the running capture,
 * which ends the start early, or carried through a full start. A full start copies the host's
 * defaults, tears down the previous stream, settles rate, size and encoder, and tries the desktop
 * helper, the in-process capture and ffmpeg in that order. An empty encode_time is what passes the
 * work on to the next producer. The session's target, display adaptation and child group outlive
 * one call, so a start builds on what the previous one left there.
 */
#include "app/host/start_stream.hpp"

#include "app/annot/annot_state.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "app/caps/encoder_kind.hpp"
#include "app/process/probes.hpp"
#include "app/process/tool_path.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::host {

namespace log = core::log;
using core::pipeline::CaptureKind;
using core::pipeline::EncoderBackend;
using core::pipeline::GopMode;

// Each value falls from the request to the host's defaults to a constant, with 0 meaning "not
// set". For a request of 144 fps on a 60 Hz panel with a cap of 30, wanted_fps stays 144 for the
// reports and fps becomes 30.
RateAndSize resolve_rate_and_size(const wire::StreamReq& request, const HostStreamDefaults& defaults,
                                  const core::fs::EnvLookup& env,
                                  const std::function<std::optional<std::uint32_t>()>& panel_refresh) {
  RateAndSize out;
  std::optional<std::uint32_t> panel;
  if (auto text = env(kHostHzEnv)) {
    if (auto v = parse_u32(*text); v && *v >= 1) panel = v;
  }
  if (!panel && panel_refresh) {
    // A reported 0 or 1 counts as no reading and leaves panel empty; the environment value may be
    // 1.
    if (auto hz = panel_refresh(); hz && *hz > 1) panel = hz;
  }
  out.wanted_fps = request.fps != 0 ? request.fps : defaults.fps;
  std::uint32_t fps = panel && *panel < out.wanted_fps ? *panel : out.wanted_fps;
  if (auto text = env(kMaxFpsEnv)) {
    if (auto cap = parse_u32(*text)) fps = std::min(fps, *cap);
  }
  if (fps == 0) fps = 60;
  // The floor comes after the cap, so a cap of 10 still gives 15.
  if (fps < 15) fps = 15;
  out.fps = fps;
  out.panel_hz = panel.value_or(0);
  std::uint32_t width = request.width != 0 ? request.width : defaults.width;
  if (width == 0) width = 1280;
  // The floor also applies to a requested width: 200 becomes 320, while 0 from both sources has
  // already become 1280.
  out.width = std::max<std::uint32_t>(width, 320);
  std::uint32_t height = request.height != 0 ? request.height : defaults.height;
  if (height == 0) height = 720;
  out.height = std::max<std::uint32_t>(height, 320);
  out.bitrate_kbps = request.bitrate_kbps != 0 ? request.bitrate_kbps : defaults.bitrate_kbps;
  if (out.bitrate_kbps == 0) out.bitrate_kbps = kDefaultBitrateKbps;
  return out;
}

void cap_picture_size(RateAndSize& rs, std::optional<std::pair<std::uint32_t, std::uint32_t>> display) {
  const auto cap = [](std::uint32_t value, std::optional<std::uint32_t> screen) {
    // Clearing the lowest bit keeps the cut size even: 1920 on a 1367 pixel wide screen becomes
    // 1366. A one pixel screen would give 0, hence the lower bound of 2. A value that already fits
    // the screen is left as it is, odd or not.
    if (screen && *screen > 0 && value > *screen) value = std::max<std::uint32_t>(*screen & ~1u, 2);
    return std::min(value, kMaxPictureSide);
  };
  rs.width = cap(rs.width, display ? std::optional(display->first) : std::nullopt);
  rs.height = cap(rs.height, display ? std::optional(display->second) : std::nullopt);
}

HostStreamDefaults host_stream_defaults(const state::StreamSettings& settings) {
  HostStreamDefaults d;
  d.encoder = settings.encoder;
  d.capture = settings.capture;
  d.capture_source = settings.display;
  d.hw_device = settings.vaapi_device;
  d.width = settings.width;
  d.height = settings.height;
  d.fps = settings.fps;
  d.bitrate_kbps = settings.bitrate_kbps;
  return d;
}

namespace handlers {
namespace {

// Step 1: a session that may not control streams what it streamed before.
void apply_rights(StreamSession& s, wire::StreamReq& request) {
  // A session without a registry entry fails this test too and is treated like a view-only one.
  // The target is remembered here so that a later request without control rights can be held to
  // it.
  if (session_may_control(*s.registry, s.sid)) {
    s.target.display_idx = request.display_idx;
    s.target.window = request.window_hwnd;
    return;
  }
  // Without an adapt size, adapt_display goes on to revert any display mode switched earlier.
  request.adapt.reset();
  request.window_hwnd = s.target.window;
  request.display_idx = s.target.display_idx;
  request.mute_host = false;
  request.game_mode = false;
}

void revert_adaptation(const DisplayModeSwitch& modes, AdaptationState& a) {
  // saved is empty when no switch was made or the switch answered none; then there is nothing to
  // put back and just the active mark is cleared.
  if (a.saved && modes.revert_mode) modes.revert_mode(*a.saved);
  a.saved.reset();
  a.active = false;
}

// Step 2, under the record's lock. A switch that answered none still counts
// as made for that display and size, so a restream does not retry it.
void adapt_display(StreamSession& s, const wire::StreamReq& request) {
  s.adaptation->with([&](AdaptationState& a) {
    if (request.window_hwnd || !request.adapt) {
      revert_adaptation(s.display_mode, a);
      return;
    }
    const auto [w, h] = *request.adapt;
    // Same display and size as the last switch: the mode stays, and the saved original is kept for
    // the later revert.
    if (a.active && a.display == request.display_idx && a.width == w && a.height == h) return;
    // The earlier switch is undone before the next one, because a.saved holds a single mode.
    // Assigning over it first would lose the mode the host had before the first switch.
    revert_adaptation(s.display_mode, a);
    if (s.display_mode.switch_mode) a.saved = s.display_mode.switch_mode(request.display_idx, w, h);
    a.display = request.display_idx;
    a.width = w;
    a.height = h;
    a.active = true;
  });
}

// Step 5.
MediaRoute media_route(StreamSession& s, const wire::StreamReq& request, const platform::SocketAddress& peer) {
  // With an intake running, the producer sends to a loopback port on this machine. A requested
  // audio port of 0 stays 0 there as well. When the intake gives no ports, the route falls back to
  // the peer's address and the ports it asked for.
  if (request.media_over_session && s.system.start_video_intake) {
    if (auto ports = s.system.start_video_intake(request)) {
      return {platform::SocketAddress::loopback_v4(ports->video),
              static_cast<std::uint16_t>(request.audio_port != 0 ? ports->audio : 0)};
    }
  }
  auto video = peer;
  video.port = request.port;
  return {video, request.audio_port};
}

// Step 7.
void stop_old_stream(StreamSession& s) {
  // The previous start may have used child processes or a capture handle, so both kinds are
  // stopped without asking which one ran.
  s.encoders.kill_all();
  stop_capture(s.capture);
  s.stats.stop();
  clear_capture_cells(s.capture);
}

// An explicit quality preset outranks game mode, which decides just for the remaining presets.
// Since apply_rights clears game_mode, a session without control rights gets low latency through
// the latency preset alone.
bool low_latency_for(const wire::StreamReq& r) {
  switch (r.quality) {
    case wire::QualityPreset::latency: return true;
    case wire::QualityPreset::quality: return false;
    default: return r.game_mode;
  }
}

// Takes the spec after its size has been capped and its display index clamped, so nothing is
// checked again here. The environment is consulted just for an x11grab input that was left empty.
core::pipeline::VideoEncodeRequest encode_request(const VideoPipelineSpec& spec, const core::fs::EnvLookup& env) {
  core::pipeline::VideoEncodeRequest r;
  r.input = spec.capture_source;
  // x11grab reads the X server the host runs on unless a source is set.
  if (r.input.empty() && spec.capture == CaptureKind::X11grab) r.input = env("DISPLAY").value_or(":0");
  r.vaapi_device = spec.hw_device;
  r.dest = spec.rtp_url;
  r.region = spec.region;
  r.width = spec.width;
  r.height = spec.height;
  r.fps = spec.fps;
  r.bitrate_kbps = spec.bitrate_kbps;
  r.output_idx = spec.display_idx;
  r.low_latency = spec.low_latency;
  r.gpu_scale = spec.cuda_zero_copy;
  r.hdr = spec.hdr;
  r.yuv444 = spec.yuv444;
  r.codec = spec.codec;
  r.gop_mode = spec.loss_recovery;
  r.capture = spec.capture;
  r.backend = spec.encoder;
  return r;
}

void spawn_supervisor(StreamSession& s, process::FallbackJob job) {
  if (s.system.spawn_encoder_supervisor) {
    s.system.spawn_encoder_supervisor(std::move(job));
    return;
  }
  // Nothing joins this thread, so the job is moved into it and must not depend on locals of the
  // start. The lambda is mutable because a const captured job could not be moved on.
  std::thread([job = std::move(job)]() mutable { process::run_encoder_fallback(std::move(job)); }).detach();
}

}  // namespace

// The order of steps matters: rights come before anything else reads the request, the old producer
// is stopped before a new one is launched, and the reports come last because they need the chosen
// encoder and the settled size.
void start_stream(StreamSession& s, wire::StreamReq request, const platform::SocketAddress& peer) {
  auto& sys = s.system;
  apply_rights(s, request);
  adapt_display(s, request);

  // Step 3: the live change.
  const std::uint32_t requested_display = request.display_idx;
  // The request is moved in and comes back in live.request whether or not the live change was
  // made, so the full start can go on with it. The display index for the log was copied
  // beforehand.
  auto live = try_live_restream(s.capture, std::move(request));
  request = std::move(live.request);
  if (live.restreamed) {
    log::info(kHandlersTarget, kLiveRestreamLog,
              {{"display_idx", requested_display},
               {"disp", live.restreamed->display_switched},
               {"bitrate", live.restreamed->bitrate_changed}});
    send_host_rate(s.outbound, request.bitrate_kbps, false);
    return;
  }

  // Step 4: the full start, with the host's stream settings as they are now.
  if (sys.stream_settings) {
    if (auto settings = sys.stream_settings()) s.defaults->set(host_stream_defaults(*settings));
  }
  // One copy serves the whole start, so a change to the shared cell midway cannot mix two sets of
  // settings.
  const HostStreamDefaults defaults = s.defaults->get();
  // abort() posts the cancellation and does not wait, so an old task may still be running for a
  // moment after this line.
  for (auto& task : s.stream_tasks->take_all()) task.abort();
  {
    // The old sender is swapped out inside the callback and destroyed at the end of this block,
    // after the callback has returned.
    std::optional<MediaNackSender> old;
    s.media_nack_sender->with([&](std::optional<MediaNackSender>& cell) { old.swap(cell); });
  }

  const MediaRoute route = media_route(s, request, peer);

  if (!s.first_stream_done) {
    // Set before the announcement, so it is made at most once per session, even if no producer
    // starts later. A live change returns earlier and leaves the flag alone.
    s.first_stream_done = true;
    FirstStreamParts parts;
    // These parts are plain pointers into the session, and the avatar job captures by reference,
    // so they hold just for the duration of the call below.
    parts.registry = s.registry.get();
    parts.outbox = s.outbox.get();
    parts.outbound = &s.outbound;
    parts.sid = s.sid;
    parts.peer = s.peer;
    parts.started_ms = s.started_ms;
    parts.host_name = &s.host_name;
    if (sys.avatar_job) parts.avatar_job = [&] { sys.avatar_job(s.outbound); };
    announce_first_stream(parts, request);
  }

  stop_old_stream(s);

  // Step 8.
  const auto primary_hz = [&]() -> std::optional<std::uint32_t> {
    if (!sys.monitor_settings) return std::nullopt;
    auto settings = sys.monitor_settings(std::nullopt);
    if (!settings) return std::nullopt;
    return settings->refresh_hz;
  };
  RateAndSize rs = resolve_rate_and_size(request, defaults, sys.env, primary_hz);
  log::info(kHandlersTarget, kFpsResolvedLog,
            {{"req_fps", rs.wanted_fps}, {"cfg_fps", defaults.fps}, {"panel_hz", rs.panel_hz}, {"eff_fps", rs.fps}});

  // Step 9.
  const std::string ffmpeg = sys.ffmpeg_path ? sys.ffmpeg_path() : process::tool_path("ffmpeg");
  process::ProbeContext probe;
  probe.ffmpeg = ffmpeg;
  probe.vaapi_device = defaults.hw_device;
  // The same answer to "is NVENC here" as the capability probe's.
  probe.nvenc_codecs = sys.nvenc_codecs ? sys.nvenc_codecs : caps::local_nvenc_codecs();
  probe.cache = sys.probe_cache;
  // Kept as a local because choose_family here and ffmpeg_candidates in step 13 are both given a
  // pointer to its content, or null when there is no record.
  const std::optional<caps::LocalCaps> record = sys.startup_record ? sys.startup_record() : std::nullopt;
  caps::FamilyRequest fr;
  fr.encoder = request.encoder;
  fr.codec = request.codec;
  fr.decode_codecs = request.decode_codecs;
  fr.host_encoder = defaults.encoder;
  fr.capture = caps::parse_capture(defaults.capture);
  const caps::FamilyChoice choice = caps::choose_family(probe, fr, record ? &*record : nullptr);
  bool cuda_zero_copy = false;
  // The CUDA probe is run for this one pair of encoder and capture; for other choices the answer
  // stays false.
  if (choice.family == EncoderBackend::Nvenc && choice.capture == CaptureKind::Ddagrab) {
    cuda_zero_copy = sys.probe_ddagrab_cuda ? sys.probe_ddagrab_cuda(ffmpeg) : process::probe_ddagrab_cuda(ffmpeg);
  }

  // Step 10.
  const auto displays = sys.list_displays ? sys.list_displays() : std::vector<capture::dxgi::OutputInfo>{};
  // An empty list is handled apart, since size() - 1 would wrap around. With two displays a
  // request for index 5 is clamped to 1; with none listed the index becomes 0.
  const std::uint32_t last = displays.empty() ? 0 : static_cast<std::uint32_t>(displays.size() - 1);
  const std::uint32_t display_idx = std::min(request.display_idx, last);
  VideoPipelineSpec spec;
  spec.capture_source = defaults.capture_source;
  spec.hw_device = defaults.hw_device;
  // pkt_size is ffmpeg's URL option for the largest RTP packet; the in-process capture gets its
  // address without it.
  spec.rtp_url = "rtp://" + route.video.to_string() + "?pkt_size=" + std::to_string(kRtpPacketSize);
  if (!displays.empty() && sys.display_rect) {
    // Both sides must be positive before the casts: a width of -1 would turn into 4294967295.
    if (auto rect = sys.display_rect(display_idx); rect && rect->width > 0 && rect->height > 0) {
      spec.region = core::pipeline::CaptureRegion{static_cast<std::uint32_t>(rect->width),
                                                  static_cast<std::uint32_t>(rect->height),
                                                  core::pipeline::CaptureOffset{rect->x, rect->y}};
    }
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen;
  // A captured window is not bounded by the display's size, so for it, as for an unknown display,
  // kMaxPictureSide is the one limit left.
  if (spec.region && !request.window_hwnd) screen = std::pair{spec.region->width, spec.region->height};
  cap_picture_size(rs, screen);
  spec.width = rs.width;
  spec.height = rs.height;
  spec.fps = rs.fps;
  spec.bitrate_kbps = rs.bitrate_kbps;
  spec.display_idx = display_idx;
  spec.low_latency = low_latency_for(request);
  spec.cuda_zero_copy = cuda_zero_copy;
  spec.hdr = request.hdr;
  spec.yuv444 = request.yuv444;
  spec.codec = choice.codec;
  // Every start of media over the session, the codec chosen: a restart keeps a running recording.
  if (request.media_over_session && sys.offer_recording)
    sys.offer_recording(s.sid, s.peer, s.outbound, codec_display_name(choice.codec));
  spec.loss_recovery = request.loss_recovery;
  spec.capture = choice.capture;
  spec.encoder = choice.family;

  // Step 11: the producer.
  const bool ffmpeg_forced = sys.env(kFfmpegCaptureEnv).has_value();
  // Filled once the helper or the in-process capture runs. While it is empty the next producer is
  // tried, and if it stays empty ffmpeg takes over.
  std::optional<CellReader> encode_time;
  bool nvenc_failed = false;
  // Every other reader of the screen sees the black windows of privacy mode.
  const bool privacy_road = sys.privacy_in_force && sys.privacy_in_force();
  // The helper is for whole displays on the two Windows grabbers. The environment switch that
  // forces ffmpeg counts by being present, whatever its value.
  if (!privacy_road && !request.window_hwnd && !ffmpeg_forced &&
      (choice.capture == CaptureKind::Gdigrab || choice.capture == CaptureKind::Ddagrab) && sys.start_helper) {
    auto started = sys.start_helper(spec);
    if (started) {
      encode_time = store_capture_handle(s.capture, std::move(started).value());
      log::info(kHandlersTarget, kHelperRunningLog);
    } else {
      log::warn(kHandlersTarget, kHelperUnavailableLog, {{"error", started.error()}});
    }
  }
  // Privacy mode takes this road whatever the encoder family, HDR, 4:4:4 or the forced ffmpeg
  // switch say. Otherwise it needs NVENC with ddagrab or a window, and neither HDR nor 4:4:4,
  // which the configuration below does not carry.
  const bool native_road = privacy_road || (choice.family == EncoderBackend::Nvenc &&
                                            (choice.capture == CaptureKind::Ddagrab || request.window_hwnd) &&
                                            !request.hdr && !request.yuv444 && !ffmpeg_forced);
  // Also reached after the helper was tried and failed.
  if (!encode_time && native_road && sys.start_native) {
    NativeCaptureConfig nc;
    nc.window = request.window_hwnd;
    nc.dest = "rtp://" + route.video.to_string();
    nc.width = rs.width;
    nc.height = rs.height;
    nc.fps = rs.fps;
    nc.bitrate_kbps = rs.bitrate_kbps;
    nc.output_idx = display_idx;
    nc.low_latency = spec.low_latency;
    nc.intra_refresh = request.loss_recovery == GopMode::intra_refresh;
    nc.draw_mouse = true;
    nc.codec = choice.codec;
    auto started = sys.start_native(nc);
    if (started) {
      encode_time = store_capture_handle(s.capture, std::move(started).value());
    } else {
      if (privacy_road) {
        std::string text(kPrivacyShowsBlackLog);
        // 7 is the length of "{error}". The placeholder must stay in the log constant: without it
        // find() gives npos and replace() throws std::out_of_range.
        text.replace(text.find("{error}"), 7, started.error());
        log::warn(kHandlersTarget, text, {{"error", started.error()}});
      } else {
        log::warn(kHandlersTarget, kNativeFailedLog, {{"error", started.error()}});
      }
      // An error that names NVENC is passed on to ffmpeg_candidates, so the choice of fallback
      // encoders can take it into account.
      nvenc_failed = process::names_nvenc(started.error());
    }
  }
  const bool on_ffmpeg = !encode_time.has_value();

  // Step 12.
  record_live_request(s.capture, request, !on_ffmpeg, display_idx);
  // The empty value matters too: it clears the request that an earlier ffmpeg start left in the
  // cell.
  s.last_ffmpeg_request->set(on_ffmpeg ? std::optional<wire::StreamReq>(request) : std::nullopt);
  const StreamStats stats = compose_stream_stats(choice.codec, choice.family, rs.height, request.height, rs.fps,
                                                 rs.wanted_fps, rs.bitrate_kbps);

  if (on_ffmpeg) {
    // Step 13.
    const auto candidates = caps::ffmpeg_candidates(choice, record ? &*record : nullptr, nvenc_failed);
    // One sink object serves the job as stats_sink, host_stats and status; shared ownership lets
    // it outlive this call.
    auto sink = std::make_shared<StatsSink>(stats.text, s.outbound);
    // The scope comes from the session's child group, the same group whose kill_all() the next
    // full start calls.
    process::FallbackJob job(s.encoders.scope());
    job.candidates = candidates;
    job.plan.request = encode_request(spec, sys.env);
    job.plan.ddagrab_cuda_ok = cuda_zero_copy;
    job.plan.planned_capture = choice.capture;
    job.ffmpeg = ffmpeg;
    job.stats_sink = sink;
    job.first_encoder = choice.family;
    job.line = stats.pieces;
    job.host_stats = sink;
    job.status = sink;
    job.events = s.events;
    job.peer = s.peer;
    job.sid = s.sid;
    job.tried = process::tried_encoders_text(candidates);
    spawn_supervisor(s, std::move(job));
  } else {
    // Step 14.
    s.stats.spawn(*encode_time, stats.text, s.outbound, sys.stats_tick);
  }

  // Step 15.
  (void)offer_stats(s.outbound, stats.text);
  // The rotation is looked up just for ffmpeg; with the helper or the in-process capture 0 is
  // sent.
  std::uint32_t rotation = 0;
  if (on_ffmpeg) {
    std::optional<std::string> device;
    for (const auto& d : displays) {
      if (d.index == request.display_idx) device = d.name;
    }
    // The view points into device, which lives until the call has returned.
    rotation = display_rotation(device ? std::optional<std::string_view>(*device) : std::nullopt, sys.env,
                                sys.monitor_settings);
  }
  (void)s.outbound.try_send(wire::DataMsg(wire::DisplayRotation{rotation}));
  // A captured window's own process is whose sound is sent.
  std::optional<std::uint32_t> target;
  // The handle is signed in the request, so it is checked to be positive before the cast to
  // unsigned.
  if (request.window_hwnd && *request.window_hwnd > 0 && sys.window_process) {
    target = sys.window_process(static_cast<std::uint64_t>(*request.window_hwnd));
    // Process id 0 is treated as unknown, so the audio start gets no target process.
    if (target == 0u) target.reset();
  }
  // Audio runs in the same child group as the encoders, so stop_old_stream covers its children as
  // well. It starts whichever producer was chosen.
  if (sys.start_host_audio) sys.start_host_audio(s.encoders.scope(), ffmpeg, route, request, s.sid, target);
  // The label uses the settled height, not the requested one: 2160 cut to a 1080 line display is
  // shown as "1080p".
  emit_stream_event(s.events.get(), s.peer, s.sid,
                    std::string(core::pipeline::display_name(choice.family)) + " \u00b7 " +
                        std::to_string(rs.height) + "p");
  send_host_rate(s.outbound, request.bitrate_kbps, true);
}

}  // namespace handlers

// The start lambda shares ownership of the session and so keeps it alive. Its coroutine reads
// session through the lambda object, so the steps must outlive a start in progress. There is no
// suspension inside: the serve task is occupied until the start returns.
StreamSteps stream_steps(std::shared_ptr<StreamSession> session) {
  StreamSteps steps;
  steps.start_stream = [session](wire::StreamReq request,
                                 std::optional<core::connection::SocketAddress> peer) -> boost::asio::awaitable<void> {
    if (peer) handlers::start_stream(*session, std::move(request), *peer);
    co_return;
  };
  // Also for the host's own restreams: the overlay follows what the session shows.
  steps.set_stream_target = [](std::uint64_t sid, const wire::StreamReq& req) { annot::set_stream_target(sid, req); };
  return steps;
}

}  // namespace kestrune::app::host

// The worker's start checks, its one connection and its clean-up.

#include "kestrune-desktop-helper/worker/worker.hpp"

#include <thread>

#include "common/overloaded.hpp"
#include "kestrune-capture/capture/pipeline.hpp"
#include "kestrune-capture/dxgi/dxgi_capture.hpp"
#include "kestrune-core/input/injector.hpp"
#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "kestrune-desktop-helper/reply_table.hpp"
#include "platform/files.hpp"
#include "platform/service_host.hpp"

namespace kestrune::desktop_helper::worker {
namespace {

namespace pl = core::pipeline;
namespace sh = platform::service_host;
using Clock = std::chrono::steady_clock;

// A name that is not listed gives H.264 and no error, so a misspelt codec still starts a capture.
pl::VideoCodec codec_of(std::string_view codec) {
  if (codec == "av1") return pl::VideoCodec::Av1;
  if (codec == "h265") return pl::VideoCodec::Hevc;
  return pl::VideoCodec::H264;
}

// Unknown names fall back to software encoding, which also sends start_capture() straight to
// ffmpeg.
pl::EncoderBackend family_of(std::string_view encoder) {
  if (encoder == "nvenc") return pl::EncoderBackend::Nvenc;
  if (encoder == "amf") return pl::EncoderBackend::Amf;
  if (encoder == "qsv") return pl::EncoderBackend::Qsv;
  if (encoder == "media-foundation") return pl::EncoderBackend::MediaFoundation;
  return pl::EncoderBackend::Software;
}

// One connection's requests, until the loop ends.
struct Connection {
  // The pipe, the stop flag and the deps are borrowed from run() and must outlive this object.
  platform::PipeHandle& pipe;
  const pipe::StopFlag& stop;
  Deps& deps;
  // Together with the request this selects the row of the reply table, which also gives the next
  // mode.
  ConnectionMode mode = ConnectionMode::Fresh;
  // Empty until a start succeeds; steer(), state_reply() and clean_up() all accept the empty case.
  CaptureSession capture;
  // Created at the first input request and then kept, as it knows the monitor target and which
  // keys and buttons are held.
  std::optional<core::input::InputInjector> injector;

  // Called before every injection, so that input follows the user to a new input desktop.
  bool sync_desktop() { return capture::dxgi::attach_input_desktop(*deps.desktops); }

  // False ends the loop.
  bool inject(const Request& request) {
    if (!sync_desktop()) return false;
    if (!injector) injector.emplace(deps.input);
    auto& i = *injector;
    std::visit(overloaded{
                   [&](const Request::SetMonitor& m) {
                     // A request without a rectangle clears the target set earlier.
                     i.set_target(m.rect ? std::optional(core::input::MonitorTarget::from_rect(*m.rect)) : std::nullopt);
                   },
                   [&](const Request::Pointer& p) { i.send_pointer_absolute(p.x, p.y); },
                   [&](const Request::PointerRelative& p) { i.send_pointer_relative(p.dx, p.dy); },
                   [&](const Request::Button& b) { i.send_button(b.button, b.down); },
                   [&](const Request::Scroll& s) { i.send_scroll(s.dx, s.dy); },
                   [&](const Request::Key& k) { i.send_key(k.code, k.down); },
                   [&](const Request::Char& c) { i.send_char(c.c); },
                   [&](const Request::FlushHeld&) { i.flush_held(); },
                   [](const auto&) {},
               },
               request.value);
    return true;
  }

  // Passes on the three requests that change a running capture and ignores the rest. With ffmpeg
  // these only set cells: a new bitrate, a new output or a key frame request takes effect when the
  // supervisor restarts it.
  void steer(const Request& request) {
    std::visit(overloaded{
                   [&](capture::CaptureHandle& h) {
                     if (auto* b = std::get_if<Request::SetBitrate>(&request.value)) h.set_bitrate(b->kbps);
                     if (auto* o = std::get_if<Request::SwitchOutput>(&request.value)) h.switch_output(o->idx);
                     if (request.is<Request::RequestIdr>()) h.request_idr();
                   },
                   [&](std::unique_ptr<FfmpegCapture>& f) {
                     if (auto* b = std::get_if<Request::SetBitrate>(&request.value)) f->set_bitrate(b->kbps);
                     if (auto* o = std::get_if<Request::SwitchOutput>(&request.value)) f->switch_output(o->idx);
                     if (request.is<Request::RequestIdr>()) f->request_idr();
                   },
                   [](std::monostate) {},
               },
               capture);
  }

  // Handles one request at a time: read, look up the rule, act, change the mode, reply. Every way
  // out is a plain return, after which run() calls clean_up().
  void serve() {
    for (;;) {
      // A failed read, whatever its cause, ends the connection without a reply, and so does an
      // invalid request.
      auto request = pipe::read_frame<Request>(pipe, kRequestWait, &stop);
      if (!request || !request->is_valid()) return;
      const ReplyRule rule = reply_rule(mode, request.value());
      std::optional<Reply> reply;
      switch (rule.answer) {
        case Answer::StartOutcome: {
          // std::get throws if the request holds something else, so the table may give
          // StartOutcome only for a CaptureStart.
          auto started = start_capture(std::get<CaptureStart>(request->value), deps);
          if (started) {
            capture = std::move(started).value();
            reply = Reply::Ok{};
          } else {
            // A failed start is an answer, not the end: the client gets the text and the loop goes
            // on with `capture` unchanged.
            reply = Reply::Err{started.error().to_string()};
          }
          break;
        }
        case Answer::Ok:
          // The reply says only that the request was passed on. It is Ok even when no capture is
          // running.
          steer(request.value());
          reply = Reply::Ok{};
          break;
        case Answer::StateOrOk: reply = state_reply(capture); break;
        case Answer::None:
          // Input gets no reply, so a client must not wait for one. Losing the input desktop ends
          // the connection.
          if (!inject(request.value())) return;
          break;
        case Answer::End: return;
      }
      // The mode advances even when the start failed, because the rule was chosen before the
      // outcome was known.
      mode = rule.next;
      if (reply && !pipe::write_frame(pipe, *reply)) return;
    }
  }

  // Runs after serve() however it ended. Held keys are released first, before the capture is
  // stopped, which may have to wait for ffmpeg.
  void clean_up() {
    if (injector) {
      (void)sync_desktop();
      // Without this a key that was down when the client vanished would stay pressed for the user.
      injector->flush_held();
    }
    injector.reset();
    std::visit(overloaded{
                   [](capture::CaptureHandle& h) { h.stop(); },
                   [](std::unique_ptr<FfmpegCapture>& f) { f->stop(); },
                   [](std::monostate) {},
               },
               capture);
    // Destroys the stopped capture here, while the pipe is still open.
    capture = std::monostate{};
  }
};

}  // namespace

// "Global\Name" and "Name" both give the file "Name" in the service folder. The service that
// creates the event and the worker that opens it must arrive at the same path.
std::filesystem::path event_path(const std::filesystem::path& service_folder, std::string_view event_name) {
  constexpr std::string_view kGlobal = "Global\\";
  if (event_name.starts_with(kGlobal)) event_name.remove_prefix(kGlobal.size());
  return service_folder / std::string(event_name);
}

Result<CaptureSession> start_capture(const CaptureStart& request, Deps& deps) {
  const pl::VideoCodec codec = codec_of(request.codec);
  const pl::EncoderBackend family = family_of(request.encoder);
  // The in-process pipeline is tried only for NVENC without HDR and without 4:4:4. Everything else
  // goes to ffmpeg directly.
  if (family == pl::EncoderBackend::Nvenc && !request.hdr && !request.yuv444) {
    capture::CaptureConfig config;
    config.dest = request.dest;
    config.width = request.width;
    config.height = request.height;
    config.fps = request.fps;
    config.bitrate_kbps = request.bitrate_kbps;
    config.codec = codec;
    config.output_idx = request.output_idx;
    config.low_latency = request.low_latency;
    config.intra_refresh = request.intra_refresh;
    config.draw_mouse = request.draw_mouse;
    // A placeholder failure that stands until one of the two branches below replaces it.
    Result<capture::CaptureHandle> started = fail(ErrorKind::Other, "");
    if (deps.start_pipeline) {
      started = deps.start_pipeline(config);
    } else {
      auto s = capture::handlers::capture_init_timeout(config);
      if (s) started = std::move(s).value();
    }
    // A failed in-process start falls back to ffmpeg; its error is dropped.
    if (started) return CaptureSession{std::move(started).value()};
  }
  KR_TRY(auto install, security::install_dir(deps.system));
  FfmpegDeps ffmpeg_deps = deps.ffmpeg;
  // Replaces whatever the ffmpeg deps held, so the owner check on ffmpeg uses the same process
  // inspector as the checks on the application.
  ffmpeg_deps.files = &deps.system.processes;
  KR_TRY(auto ffmpeg, FfmpegCapture::start(request, family, codec, install, std::move(ffmpeg_deps)));
  return CaptureSession{std::move(ffmpeg)};
}

// A running capture answers with its state. The ffmpeg fallback has no encode time and gives 0;
// without a capture the answer is a plain Ok.
Reply state_reply(const CaptureSession& session) {
  return std::visit(overloaded{
                        [](const capture::CaptureHandle& h) -> Reply {
                          return Reply::State{h.output(), h.build_gen(), h.encode_us(), h.alive()};
                        },
                        [](const std::unique_ptr<FfmpegCapture>& f) -> Reply {
                          return Reply::State{f->output(), f->build_gen(), 0, f->alive()};
                        },
                        [](std::monostate) -> Reply { return Reply::Ok{}; },
                    },
                    session);
}

// Runs the checks in a fixed order and returns at the first that fails, before any pipe exists.
// Success covers more than a served connection: it is also the result when the application ends or
// nobody connects in time.
Result<void> run(std::string_view endpoint, std::uint32_t app_pid, std::uint32_t session, Deps& deps) {
  // 1. The endpoint's shape.
  if (endpoint.size() < kEndpointMin || endpoint.size() > kEndpointMax || !endpoint.starts_with(pipe::kWorkerPipePrefix)) {
    return fail(ErrorKind::InvalidData, kInvalidWorkerPipe);
  }
  // 2. The application that asked for this worker.
  KR_TRY(security::Process app, security::verify_client(deps.system, app_pid, session, app_pid));
  // 3. This process in the application's session.
  {
    // Opened in a scope of its own, so this handle is released before the later steps.
    KR_TRY(security::Process self, security::open_process(deps.system, static_cast<std::uint32_t>(platform::current_pid())));
    KR_TRY(std::uint32_t own_session, security::process_session(*self));
    if (own_session != session) return fail(ErrorKind::PermissionDenied, kWrongSession);
  }
  // 4. The stop flag, shared with the watcher.
  auto stop = std::make_shared<pipe::StopFlag>(false);
  // 5. The cancel event.
  KR_TRY(std::string event_name, pipe::cancel_event_name(endpoint));
  auto event = sh::open_event(event_path(deps.service_folder, event_name));
  // A missing event is fatal, since nothing could then tell the worker that the service wants it
  // to stop.
  if (!event) return fail_os(event.error());
  // 6. The application once more, for the watcher.
  auto app_end = sh::watch_process(app_pid);
  if (!app_end) return fail_os(app_end.error());
  KR_TRY_VOID(security::open_process(deps.system, app_pid));
  // 7. The watcher: the application's end or the cancel event raises the stop flag.
  std::thread([stop, end = std::move(app_end).value(), ev = std::move(event).value()]() mutable {
    // The thread owns both waitables and a share of the flag. It is detached and may still be
    // waiting when this function returns, so it must not refer to any local here.
    sh::Waitable* items[] = {end.get(), ev.get()};
    (void)sh::wait_any(items, std::nullopt);
    // Also reached if the wait itself fails, so the worker stops rather than running on unwatched.
    stop->store(true);
  }).detach();
  // 8. The worker pipe, as the first instance of its name.
  KR_TRY(pipe::Pipe worker_pipe, pipe::create_instance(deps.pipes, endpoint, true));
  // 9. The connection, while the application lives and for at most 10 s.
  auto app_watch = sh::watch_process(app_pid);
  if (!app_watch) return fail_os(app_watch.error());
  const auto until = Clock::now() + kConnectWait;
  for (;;) {
    // Tested before each poll, so a client that arrives after the deadline is not accepted. Both
    // cases are a success for the caller.
    if (app_watch.value()->ended() || Clock::now() >= until) return {};
    KR_TRY(bool connected, pipe::poll_connect(*worker_pipe));
    if (connected) break;
    std::this_thread::sleep_for(kConnectPoll);
  }
  // 10. Only the application may be on the other end.
  KR_TRY(std::uint32_t client, pipe::client_pid(*worker_pipe));
  // The same check as in step 2, now on the pid found at the other end of the pipe. It comes
  // before the first read, so no request from anyone else is acted on.
  KR_TRY_VOID(security::verify_client(deps.system, client, session, app_pid));
  // 11. The requests, then the clean-up.
  Connection connection{*worker_pipe, *stop, deps};
  connection.serve();
  connection.clean_up();
  // Closed after the clean-up, so by the time the client sees the pipe close, held input has been
  // released and the capture stopped. The connection object still refers to it and must not be
  // used after this.
  worker_pipe.reset();
  app.reset();
  return {};
}

}  // namespace kestrune::desktop_helper::worker

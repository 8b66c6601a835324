/*
 * Decides at a stream start whether the host's sound is sent, and starts the first capture path
 * that works. One application's capture is tried first if a target process is given, then the
 * whole mix, then ffmpeg reading the sound server by itself. The first two start an encoder, list
 * it in the stream's children and leave a detached thread to feed its input pipe. That list is how
 * a capture ends from outside: once the encoder is ended, writes to its pipe fail and the thread
 * leaves. Every reach to the machine goes through the hooks of HostAudioSystem, and an empty hook
 * mostly counts as that path being unavailable.
 */
#include "app/host/host_audio.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "app/host/audio_redirect.hpp"
#include "app/i18n/tr.hpp"
#include "app/process/media_job.hpp"
#include "app/process/owned_child.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/pipeline/command.hpp"
#include "platform/signals.hpp"

namespace kestrune::app::host {

namespace log = core::log;
namespace loopback = core::audio::loopback;
namespace wire = core::service::wire;

namespace {

constexpr std::string_view kAudioTarget = "kestrune_app::host::handlers";

// The result is a view into the caller's text, so it must not outlive it. Text of blanks alone
// comes back empty.
std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The sizes are compared first because std::equal is given no end for b and would read past a
// shorter one. Only A to Z are folded, whatever the locale.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view format_name(const loopback::MixFormat& f) { return loopback::sample_format_name(f.format); }

// Two channel counts travel here: f.channels is what the encoder is fed, wanted is what the viewer
// should get.
PcmEncoderSpec encoder_spec(const std::string& ffmpeg, const loopback::MixFormat& f, std::uint8_t wanted,
                            const std::string& url) {
  return PcmEncoderSpec{ffmpeg, std::string(format_name(f)), f.rate, f.channels, wanted, url};
}

// Nobody joins the thread, so the body must own or share all it uses; a reference to the caller's
// locals would dangle.
void run_detached(const HostAudioSystem& sys, std::function<void()> body) {
  if (sys.run_thread) {
    sys.run_thread(std::move(body));
    return;
  }
  std::thread(std::move(body)).detach();
}

// Once per start: this ffmpeg fails on multistream Opus, and nothing retries it.
void note_surround(std::uint8_t channels) {
  // Callers on the two encoder paths come here only after the encoder started, and then try no
  // other path, which keeps this to one warning per start.
  if (channels > 2) log::warn(kAudioTarget, kSurroundNotSentLog, {{"channels", channels}});
}

// Path 2: false when the mix format or the encoder could not be had.
bool start_whole_mix(const HostAudioStart& in, const HostAudioSystem& sys, const std::optional<std::string>& sink,
                     const std::string& url, std::uint8_t wanted) {
  if (!sys.mix_format || !sys.start_encoder) return false;
  auto format = sys.mix_format(sink);
  if (!format) return false;
  auto encoder = sys.start_encoder(encoder_spec(in.ffmpeg, *format, wanted, url));
  if (!encoder) return false;
  note_surround(process::pcm_output_channels(format->channels, wanted));
  auto listed = in.children.add(std::move(encoder->child));
  // The stream was stopped meanwhile: the guard that came back ends the encoder.
  if (!listed) return true;
  // std::function needs a copyable callable, and a closure holding the pipe directly would not be
  // one, hence the shared_ptr. The body moves the contents out, so it can run only once. The hooks
  // are copied in because the thread can outlive this call.
  auto pump = std::make_shared<EndpointPumpStart>(EndpointPumpStart{
      std::move(encoder->input), in.children, listed.value(), *format, sink, in.ffmpeg, url, wanted});
  run_detached(sys, [pump, sys] { handlers::endpoint_audio_pump(std::move(*pump), sys); });
  return true;
}

// Path 1: false when the encoder could not be started.
bool start_one_application(const HostAudioStart& in, const HostAudioSystem& sys, std::uint32_t pid,
                           const std::string& url, std::uint8_t wanted) {
  if (!sys.start_encoder) return false;
  // Nothing is negotiated on this path: the encoder is told 48000 Hz float stereo before the
  // thread opens its client with process_loopback_format, so the two must stay the same.
  const loopback::MixFormat format{48000, 2, loopback::SampleFormat::F32le};
  auto encoder = sys.start_encoder(encoder_spec(in.ffmpeg, format, wanted, url));
  if (!encoder) return false;
  note_surround(process::pcm_output_channels(format.channels, wanted));
  auto listed = in.children.add(std::move(encoder->child));
  // A stopped stream counts as handled. Returning false would make the caller try the next path
  // for a stream that is already gone.
  if (!listed) return true;
  auto input = std::make_shared<platform::OwnedFd>(std::move(encoder->input));
  run_detached(sys, [input, pid, audio = sys.audio] { handlers::process_loopback_thread(std::move(*input), pid, audio); });
  log::info(kAudioTarget, kProcessLoopbackLog, {{"pid", pid}});
  return true;
}

// What the activation's failure reads as: a server that does not answer in
// time is the activation wait failing.
std::string activation_error(const platform::audio::Error& e) {
  if (e.code == platform::audio::kTimedOutCode) return std::string(kActivationWaitFailed);
  return std::string(kActivationResultLabel) + e.text;
}

}  // namespace

// For example, " WASAPI\n" is trimmed and folded to a match, while the name of a real source gives
// false and leaves the capture to ffmpeg.
bool uses_wasapi_loopback(std::string_view audio_input) {
  const auto t = trim_blanks(audio_input);
  return t.empty() || equals_ascii_nocase(t, "wasapi") || equals_ascii_nocase(t, "loopback");
}

std::string ffmpeg_audio_device(std::string_view audio_input) {
  const auto t = trim_blanks(audio_input);
  return std::string(t.empty() ? kDefaultMonitorSource : t);
}

// ffmpeg applies options to the file that follows them, so the pulse format has to stand before
// -i, and the RTP output arguments come after the input.
core::pipeline::ArgList audio_capture_args(std::string_view device, std::string_view url, std::uint8_t channels) {
  core::pipeline::ArgList args = {"-hide_banner", "-loglevel", "error", "-f", "pulse", "-i", std::string(device)};
  core::pipeline::audio_rtp_args(args, url, channels);
  return args;
}

// Asked anew at each call, so a sound server that comes up later is noticed at the next stream
// start.
bool process_loopback_supported() { return platform::audio::os_audio().device_enumerator().ok(); }

// Only a failed start is an error, reading "<program> <err.spawn>: <error>". A child refused by
// the stream's list still returns success, since the stream no longer wants it.
Result<void, std::string> spawn_in_job(const process::ChildScope& children, const std::string& program,
                                       const core::pipeline::ArgList& args) {
  platform::SpawnSpec command;
  command.program = program;
  command.args.assign(args.begin(), args.end());
  // No terminal input: ffmpeg would read keys from it.
  command.input = platform::Stdio::Null;
  command.output = platform::Stdio::Null;
  command.no_window = true;
  auto started = process::media_job().start(command);
  if (!started) return err(program + " " + std::string(i18n::tr("err.spawn")) + ": " + started.error().to_string());
  process::OwnedChild guard(std::move(started).value());
  process::assign_to_job(*guard.get().process);
  // A stream stopped meanwhile: the guard that comes back ends the child.
  (void)children.add(std::move(guard));
  return {};
}

// run_thread stays empty, which makes run_detached use a real detached thread, and audio keeps its
// default, the machine's sound server.
HostAudioSystem os_host_audio_system() {
  HostAudioSystem sys;
  sys.set_host_silent = [](std::uint64_t sid, bool want, std::uint32_t layout) {
    return audio_redirect::set_host_silent(sid, want, layout);
  };
  sys.current_sink_id = [] { return audio_redirect::current_sink_id(); };
  sys.apply_deferred_mute = [] { audio_redirect::apply_deferred_mute(); };
  sys.mix_format = [](const std::optional<std::string>& sink) { return loopback::mix_format(sink); };
  sys.start_encoder = [](const PcmEncoderSpec& s) {
    // A surround encoder's own complaint is said once by us instead.
    return process::ffmpeg_pcm_encoder(s.ffmpeg, s.format, s.rate, s.channels, s.wanted_channels, s.url,
                                       process::pcm_output_channels(s.channels, s.wanted_channels) > 2);
  };
  sys.spawn = [](const process::ChildScope& children, const std::string& program,
                 const core::pipeline::ArgList& args) { return spawn_in_job(children, program, args); };
  sys.process_loopback_supported = [] { return process_loopback_supported(); };
  return sys;
}

namespace handlers {

// The order matters: the redirect is told first, then the sink is read, then a capture is started,
// and a mute the redirect deferred is applied last. That last step also runs when no sound is
// sent.
void start_host_audio(HostAudioStart in, const HostAudioSystem& sys) {
  // Step 1: the settings as they are now (defaults when the file is missing or unreadable).
  const auto config = core::config::load_config_at_start(
      core::fs::data_file_path(core::fs::config_dir(in.app.env), core::config::kConfigFileName));
  const wire::StreamReq& req = in.request;
  // Step 2.
  const auto layout = std::min(wire::channel_count(req.audio_layout), wire::channel_count(config.audio_layout));
  // The smaller of the two layouts wins: a request for 6 channels against settings that allow 2
  // gives 2.
  const auto wanted = static_cast<std::uint8_t>(layout);
  // Step 3: the wish goes to the redirect at every start, sound sent or not.
  const bool want_silent = req.mute_host || config.mute_host_audio;
  const bool deferred = sys.set_host_silent ? sys.set_host_silent(in.sid, want_silent, layout) : false;

  // Step 4: game mode sends sound even when the host switched it off.
  const bool send = (config.transmit_audio || req.game_mode) && req.transmit_audio && in.destination.port != 0;
  // Game mode overrides only the settings. The viewer's own transmit_audio and a port other than 0
  // are needed in either case.
  if (send) {
    // Step 5.
    const std::string url = "rtp://" + in.destination.to_string();
    // Step 6.
    const auto sink = sys.current_sink_id ? sys.current_sink_id() : std::nullopt;
    bool started = false;
    // Step 7.
    if (in.target_process) {
      const bool supported = sys.process_loopback_supported && sys.process_loopback_supported();
      if (!supported) {
        log::info(kAudioTarget, kProcessLoopbackUnavailableLog);
      } else {
        // A false result is not final: started stays false and the whole mix is tried next, so the
        // viewer may then hear more than the one application.
        started = start_one_application(in, sys, *in.target_process, url, wanted);
      }
    }
    // Step 8.
    if (!started && (sink || uses_wasapi_loopback(config.audio_input))) {
      // A known sink leads here even if the settings name another source, which is then used only
      // if this path fails.
      started = start_whole_mix(in, sys, sink, url, wanted);
    }
    // Step 9: also when the whole mix could not be had; a start failure leaves the stream without sound.
    if (!started && sys.spawn) {
      // ffmpeg encodes to the wanted count here, with no mix format known to limit it, so the
      // warning goes by that number.
      note_surround(wanted);
      (void)sys.spawn(in.children, in.ffmpeg, audio_capture_args(ffmpeg_audio_device(config.audio_input), url, wanted));
    }
  }
  // Step 10.
  if (deferred && sys.apply_deferred_mute) sys.apply_deferred_mute();
}

void process_loopback_thread(platform::OwnedFd encoder_stdin, std::uint32_t pid, const core::audio::AudioHost& audio) {
  namespace pa = platform::audio;
  // A write to an encoder that ended is an ordinary error here.
  platform::ignore_sigpipe();
  std::optional<std::string> failure;
  {
    // Declared before the audio objects so that it outlives them: they are released while the
    // thread's audio scope is still open.
    core::audio::ThreadScope thread(*audio.system);
    std::unique_ptr<pa::AudioClient> client;
    std::unique_ptr<pa::AudioEvent> event;
    std::unique_ptr<pa::CaptureClient> capture;
    bool started = false;
    const auto fail = [&](std::string_view label, const pa::Error& e) { failure = std::string(label) + e.text; };
    // Run on the spot, so that each setup step can leave with a plain return and still reach the
    // cleanup below.
    [&] {
      auto activated = audio.system->activate_process_loopback(pid);
      if (!activated) return void(failure = activation_error(activated.error()));
      client = std::move(activated).value();
      auto made = audio.system->create_event();
      if (!made) return fail(kCreateEventLabel, made.error());
      event = std::move(made).value();
      // WASAPI's order is kept: the client is initialized with the event flag before it takes the
      // event handle, and it has the handle before it starts.
      if (auto r = client->initialize(pa::ShareMode::Shared, pa::kStreamFlagLoopback | pa::kStreamFlagEventCallback, 0,
                                      0, pa::process_loopback_format());
          !r) {
        return fail(kProcessInitializeLabel, r.error());
      }
      if (auto r = client->set_event_handle(*event); !r) return fail(kSetEventHandleLabel, r.error());
      auto service = client->capture_client();
      if (!service) return fail(kProcessGetServiceLabel, service.error());
      capture = std::move(service).value();
      if (auto r = client->start(); !r) return fail(kProcessStartLabel, r.error());
      started = true;
      const std::uint32_t block_align = pa::process_loopback_format().block_align;
      while (true) {
        // A silent source is drained all the same, every two seconds.
        (void)event->wait(kProcessEventWait);
        auto drained = loopback::drain_packets(*capture, encoder_stdin, block_align);
        if (!drained) {
          failure = std::string(drained.error().step) + std::string(kProcessDrainLabel) + drained.error().error.text;
          return;
        }
        // The encoder going away is the usual end, so failure stays empty and nothing is logged.
        if (drained->writer_closed) return;
      }
    }();
    // A client that never started is not stopped. The capture service and the event go before the
    // client they belong to.
    if (started) (void)client->stop();
    capture.reset();
    event.reset();
    client.reset();
  }
  // The encoder sees the end of its input.
  encoder_stdin.reset();
  if (failure) log::warn(kAudioTarget, std::string(kProcessCaptureEndedLog) + *failure, {{"pid", pid}});
}

void endpoint_audio_pump(EndpointPumpStart start, const HostAudioSystem& sys) {
  if (!start.encoder_stdin) fatal(kCaptureOwnsStdin);
  std::optional<platform::OwnedFd> input = std::move(start.encoder_stdin);
  // Moving from an optional leaves it engaged with an emptied value, so it is reset by hand to
  // show that the pipe is gone.
  start.encoder_stdin.reset();
  std::uint32_t pid = start.encoder_pid;
  loopback::MixFormat format = start.format;
  while (input) {
    // The capture closes the pipe whatever its outcome.
    platform::OwnedFd pipe = std::move(*input);
    // From here input is empty until a new encoder supplies a pipe, so the loop cannot hand out a
    // spent one.
    input.reset();
    const loopback::Outcome outcome = loopback::capture(std::move(pipe), start.sink, format, sys.audio);
    const auto* changed = std::get_if<loopback::FormatChanged>(&outcome);
    // Only a changed mix format is worth another round; any other outcome ends the pump.
    if (!changed) break;
    if (!sys.start_encoder) break;
    // The new encoder is fed the new format, say 44100 Hz after 48000, but keeps the url and the
    // wanted channels, so the stream goes on to the same place.
    auto encoder = sys.start_encoder(encoder_spec(start.ffmpeg, changed->format, start.wanted_channels, start.url));
    if (!encoder) break;
    auto swapped = start.children.replace(pid, std::move(encoder->child));
    // The stream's children were ended: the returned guard ends the new encoder here.
    if (!swapped) break;
    // The next replace must name the encoder now listed, and the next capture must expect the
    // format that encoder was started for; pid, input and format therefore change together.
    pid = swapped.value();
    input = std::move(encoder->input);
    format = changed->format;
  }
}

}  // namespace handlers

}  // namespace kestrune::app::host

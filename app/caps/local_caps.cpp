/*
 * Finds out what this machine can encode and decode, and keeps the result for later questions. The
 * encoder half tests the families in ffmpeg's listing; the decoder half runs the render program
 * and reads its JSON report, with a fixed list per platform to fall back on. spawn_probe does this
 * on a detached thread, which stores the record in the app state and then announces it with an
 * event. Until the record is stored, the local_caps command answers null.
 */
#include "app/caps/local_caps.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "app/process/child_output.hpp"
#include "app/process/encoder_listing.hpp"
#include "app/process/tool_path.hpp"
#include "app/state/app_state.hpp"
#include "common/fatal.hpp"
#include "kestrune-capture/capture/pipeline.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/encoder.hpp"

namespace kestrune::app::caps {

namespace log = core::log;

// Returns a function and not a list, so the serving encoders are queried when a probe calls it,
// not when the context is built.
process::NvencCodecs local_nvenc_codecs() {
  // ffmpeg's NVENC encoders need the NVIDIA hardware. The in-process chain here
  // also serves its codecs from other encoders, which say nothing about ffmpeg's,
  // so a codec counts only while an NVENC encoder serves it.
  return [] {
    std::vector<VideoCodec> out;
    for (VideoCodec c : capture::nvenc_codecs()) {
      // A codec other than H264 and Hevc is looked up as AV1, so a new VideoCodec value would need
      // its own branch here.
      const auto& guid = c == VideoCodec::H264   ? platform::encoder::kCodecH264Guid
                         : c == VideoCodec::Hevc ? platform::encoder::kCodecHevcGuid
                                                 : platform::encoder::kCodecAv1Guid;
      const auto serving = platform::encoder::serving_backend(guid);
      // Decided by the end of the backend's name: "h264_nvenc" counts, "h264_vaapi" does not, and
      // a codec without a serving backend is left out.
      if (serving && serving->ends_with("_nvenc")) out.push_back(c);
    }
    return out;
  };
}

std::vector<EncoderKind> probe_codecs(const process::ProbeContext& context) {
  const std::string listing = handlers::ffmpeg_encoders(context.ffmpeg, context.timing.deadline);
  process::ProbeCache& cache = context.cache ? *context.cache : process::probe_cache();
  std::vector<EncoderKind> out;
  for (EncoderKind kind : handlers::listed_encoders(listing)) {
    // Skipped here and appended after the loop, so Software appears once, in last place and
    // without a test.
    if (kind == EncoderKind::Software) continue;
    // One working codec is enough to keep a family.
    if (!process::encoder_codecs(context.ffmpeg, kind, context.vaapi_device, context.nvenc_codecs, cache,
                                 context.timing)
             .empty()) {
      out.push_back(kind);
    }
  }
  // Software stays even without ffmpeg: the viewer is told so and the
  // stream start reports what fails.
  out.push_back(EncoderKind::Software);
  return out;
}

std::vector<EncoderKind> probe_codecs(std::string_view ffmpeg, std::string_view vaapi_device) {
  process::ProbeContext context;
  context.ffmpeg = std::string(ffmpeg);
  context.vaapi_device = std::string(vaapi_device);
  context.nvenc_codecs = local_nvenc_codecs();
  return probe_codecs(context);
}

std::vector<DecoderCap> fallback_decoders(std::string_view platform) {
  // The values are positional, so reordering DecoderCap's fields would shift them. This row and
  // the Linux one differ only in the fifth value.
  if (platform == "windows") return {DecoderCap{"h264", true, {}, "mediafoundation", true, "hwaccel"}};
  // The viewer program here decodes in software but names its decoder as
  // its probe does.
  if (platform == "linux") return {DecoderCap{"h264", true, {}, "mediafoundation", false, "hwaccel"}};
  return {};
}

namespace {

// "codec" and "ok" are required with the right type; the other members are optional, and one of a
// wrong type is ignored. So {"codec":"h264","ok":true,"hw":"yes"} is kept with the default hw,
// while {"codec":"h264"} is dropped.
std::optional<DecoderCap> decoder_entry(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  const json::Value* codec = element.find("codec");
  const json::Value* ok = element.find("ok");
  if (!codec || !codec->is_string() || !ok || !ok->is_bool()) return std::nullopt;
  DecoderCap cap;
  cap.codec = *codec->if_string();
  cap.ok = *ok->if_bool();
  if (const json::Value* v = element.find("decoder"); v && v->is_string()) cap.name = *v->if_string();
  if (const json::Value* v = element.find("hw"); v && v->is_bool()) cap.hw = *v->if_bool();
  if (const json::Value* v = element.find("tier"); v && v->is_string()) cap.tier = *v->if_string();
  if (const json::Value* v = element.find("incompatible_with"); v && v->is_array()) {
    for (const auto& item : *v->if_array()) {
      if (item.is_string()) cap.incompatible_with.push_back(*item.if_string());
    }
  }
  return cap;
}

}  // namespace

std::vector<DecoderCap> parse_decoder_report(std::string_view text, std::string_view platform) {
  // JSON's own white space is what may follow the value.
  auto parsed = json::Value::parse(core::text::trim(text));
  // Only text that is not JSON, such as a report cut off in the middle, takes the platform's
  // fallback. Valid JSON is believed: "[]" means no decoders, and a value that is not an array
  // also gives an empty list.
  if (!parsed.ok()) return fallback_decoders(platform);
  const json::Value& value = parsed.value();
  std::vector<DecoderCap> out;
  if (!value.is_array()) return out;
  for (const auto& element : *value.if_array()) {
    // A malformed element is dropped by itself and its neighbours are kept.
    if (auto cap = decoder_entry(element)) out.push_back(std::move(*cap));
  }
  return out;
}

std::optional<std::string> run_render_probe(const std::string& render, std::chrono::milliseconds deadline) {
  platform::SpawnSpec spec;
  spec.program = render;
  spec.args = {std::string(kProbeArg)};
  // With no input attached, a program that reads from it meets the end at once and does not wait.
  spec.input = platform::Stdio::Null;
  spec.error = platform::Stdio::Null;
  spec.no_window = true;
  // Read while it runs, so a long report cannot fill the pipe.
  const auto out = process::run_for_output(std::move(spec), process::OutputStream::Output, deadline);
  // The exit status is not looked at; a program that had to be ended (at
  // the deadline, or for a report past the cap) counts as one that never
  // started.
  if (!out || out->end != process::ChildOutput::End::Exited) return std::nullopt;
  return core::text::to_valid_utf8(out->text);
}

LocalCaps probe_local(const ProbeTools& tools) {
  LocalCaps caps;
  caps.platform = std::string(kPlatform);
  for (EncoderKind kind : probe_codecs(tools.encode)) {
    auto entry = process::encoder_caps_entry(kind, tools.encode);
    // A family without an entry, or whose entry does not convert to EncoderCap, is left out
    // without ending the probe.
    if (!entry) continue;
    auto cap = json::from_value<EncoderCap>(*entry);
    if (cap.ok()) caps.encoders.push_back(std::move(cap).value());
  }
  const auto report = run_render_probe(tools.render, tools.render_deadline);
  // A program that gave no report and one whose report is not JSON end at the same fallback list.
  caps.decoders = report ? parse_decoder_report(*report, caps.platform) : fallback_decoders(caps.platform);
  return caps;
}

LocalCaps probe_local(const shell::AppHandle& app) {
  ProbeTools tools;
  tools.encode.ffmpeg = process::tool_path("ffmpeg");
  tools.encode.nvenc_codecs = local_nvenc_codecs();
  // Without an app state the probe still runs, with the device text left at its default.
  if (auto st = app.states ? app.states->try_get<state::AppState>() : nullptr) {
    tools.encode.vaapi_device = st->stream_settings->with([](const auto& s) { return s.vaapi_device; });
  }
  tools.render = process::tool_path("kestrune-render");
  return probe_local(tools);
}

void run_probe(const std::function<LocalCaps()>& probe, state::AppState& state,
               const std::function<void(const json::Value&)>& emit) {
  // A steady clock, so that setting the system time during the probe cannot distort the logged
  // duration.
  const auto started = std::chrono::steady_clock::now();
  LocalCaps caps = probe();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::info(kLogTarget, kProbedLog,
            {{"elapsed_ms", static_cast<std::int64_t>(elapsed)},
             {"encoders", caps.encoders.size()},
             {"decoders", caps.decoders.size()}});
  // Built before the next line moves caps away; the counts in the log above are read before the
  // move for the same reason.
  const json::Value payload = json::to_value(caps);
  state.local_caps->set(std::make_shared<const LocalCaps>(std::move(caps)));
  // Emitted after the record is stored, so a listener that asks for local_caps on this event finds
  // it.
  if (emit) emit(payload);
}

void run_probe(const shell::AppHandle& app) {
  auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  // With no state there is nowhere to keep a record, so nothing is probed or announced.
  if (!st) return;
  // Capturing the handle by reference is enough here, because both callbacks are called before
  // run_probe returns.
  run_probe([&app] { return probe_local(app); }, *st,
            [&app](const json::Value& payload) { shell::emit_all(app, kLocalCapsEvent, payload); });
}

bool spawn_probe(const shell::AppHandle& app) {
  try {
    // The thread takes its own copy of the handle, since it is detached and may outlive the
    // caller's.
    std::thread([app] { run_probe(app); }).detach();
  } catch (const std::system_error&) {
    // std::thread throws this when no thread can be started; false tells the caller that no probe
    // is under way.
    return false;
  }
  return true;
}

std::optional<LocalCaps> local_caps(const state::AppState& state) {
  auto kept = state.local_caps->get();
  if (!kept) return std::nullopt;
  // Hands out a copy, so a caller's changes do not reach the shared record.
  return *kept;
}

void register_commands(commands::Registry& registry) {
  registry.set<commands::rows::local_caps>(
      [](std::shared_ptr<state::AppState> s) -> commands::Answer<commands::rows::local_caps> {
        auto caps = local_caps(*s);
        if (!caps) return commands::Reply::null();
        return commands::Reply::of(*caps);
      });
}

}  // namespace kestrune::app::caps

/*
 * Finds out which video encoders work by running short ffmpeg children and looking at how they
 * end. encoder_caps_entry builds the JSON entry of a backend; where a test is needed it goes
 * through encoder_codecs to encoder_works, which asks the cache first and starts a child only for
 * a pair it does not know. Software and Nvenc are answered without a test encode.
 * wait_with_deadline stands apart from this path: it is a polling loop for a child that its caller
 * has already started.
 */
#include "app/process/probes.hpp"

#include <iterator>
#include <thread>

#include "app/process/child_output.hpp"
#include "app/process/encoder_listing.hpp"
#include "app/process/line_reader.hpp"
#include "app/process/log_target.hpp"
#include "app/process/owned_child.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/pipeline/command.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::process {

std::optional<bool> ProbeCache::find(EncoderBackend backend, VideoCodec codec) const {
  std::lock_guard lock(mutex_);
  const auto it = answers_.find({backend, codec});
  // Not asked yet, which differs from a stored false: a failed test is remembered and not run
  // again.
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

void ProbeCache::store(EncoderBackend backend, VideoCodec codec, bool works) {
  std::lock_guard lock(mutex_);
  // Two threads can both miss in find and test the same pair; the later answer then replaces the
  // earlier one.
  answers_[{backend, codec}] = works;
}

ProbeCache& probe_cache() {
  // Never destroyed: tasks of the process runtime may use it while static objects go away.
  static ProbeCache* cache = new ProbeCache();
  return *cache;
}

WaitOutcome wait_with_deadline(platform::ChildRecord& child, std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds poll) {
  WaitOutcome out;
  while (true) {
    auto exited = child.process->has_exited();
    // On an error the child is neither killed nor reaped here. That is left to the caller, which
    // still owns the record.
    if (!exited) {
      out.kind = WaitOutcome::Kind::Error;
      out.error = exited.error();
      return out;
    }
    if (*exited) {
      // The child has already ended, so this collects its status and does not wait for it to
      // finish.
      auto status = child.process->wait();
      if (!status) {
        out.kind = WaitOutcome::Kind::Error;
        out.error = status.error();
        return out;
      }
      child.input.reset();
      child.output.reset();
      child.error.reset();
      out.kind = WaitOutcome::Kind::Exited;
      out.status = *status;
      return out;
    }
    // The clock is read after the exit check, so a child found finished counts as exited even when
    // the deadline has passed.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_and_reap(child);
      out.kind = WaitOutcome::Kind::TimedOut;
      return out;
    }
    // Sleeps no longer than the time left: with a poll of 50 ms and 20 ms to go it sleeps 20 ms,
    // then looks at the child once more before killing it.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

bool run_probe_process(const platform::SpawnSpec& command, ProbeTiming timing, MediaJob& job) {
  // Its error output is read while it runs and goes to the debug log, where
  // an encoder's banner or its reason for failing is kept out of the way.
  const auto out = run_for_output(command, OutputStream::Error, timing.deadline, kMaxListingBytes, job);
  if (!out) return false;
  // Logged before the verdict, so the output of a failed probe is kept as well.
  log_probe_lines(command.program, out->text);
  return out->end == ChildOutput::End::Exited && out->status.success();
}

void log_probe_lines(std::string_view program, std::string_view text) {
  // Skips the splitting and the UTF-8 conversion when the records would be dropped anyway.
  if (!core::log::enabled(core::log::Level::Debug, kProcessTarget)) return;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline nl is npos and substr takes the whole rest, so a last line without an
    // ending is logged too.
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Cut before the conversion to UTF-8, because the cut can fall inside a character and leave a
    // broken sequence at the end.
    if (line.size() > kMaxLineBytes) line = line.substr(0, kMaxLineBytes);
    if (!line.empty()) {
      core::log::debug(kProcessTarget, kProbeOutputLog,
                       {{"program", program}, {"line", core::text::to_valid_utf8(line)}});
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

namespace {

// Never the terminal as its input: a child in a process group of its own
// that touches the terminal is stopped (SIGTTOU, SIGTTIN) and would hang
// until its deadline.
platform::SpawnSpec quiet_command(std::string_view ffmpeg, std::vector<std::string> args) {
  platform::SpawnSpec spec;
  spec.program = std::string(ffmpeg);
  spec.args = {std::string(kNoStdinArg)};
  spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  spec.input = platform::Stdio::Null;
  spec.output = platform::Stdio::Null;
  // run_probe_process reads this stream, so it has to be a pipe; the other output is discarded.
  spec.error = platform::Stdio::Pipe;
  spec.no_window = true;
  return spec;
}

bool contains(const std::vector<VideoCodec>& codecs, VideoCodec codec) {
  return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

}  // namespace

std::optional<platform::SpawnSpec> encoder_test_command(std::string_view ffmpeg, EncoderBackend backend,
                                                        VideoCodec codec, std::string_view vaapi_device) {
  auto args = core::pipeline::encoder_probe_args(backend, codec, vaapi_device);
  if (!args) return std::nullopt;
  return quiet_command(ffmpeg, std::move(args->args));
}

bool encoder_works(std::string_view ffmpeg, EncoderBackend backend, VideoCodec codec, std::string_view vaapi_device,
                   ProbeCache& cache, ProbeTiming timing) {
  // Answers are kept by backend and codec alone, so one cache should serve one ffmpeg path and one
  // device.
  if (const auto known = cache.find(backend, codec)) return *known;
  const auto command = encoder_test_command(ffmpeg, backend, codec, vaapi_device);
  // Nothing is stored for a pair without a command; the next call ends here again, still without
  // starting a child.
  if (!command) return false;
  const bool works = run_probe_process(*command, timing);
  cache.store(backend, codec, works);
  return works;
}

std::vector<VideoCodec> encoder_codecs(std::string_view ffmpeg, EncoderBackend backend, std::string_view vaapi_device,
                                       const NvencCodecs& nvenc_codecs, ProbeCache& cache, ProbeTiming timing) {
  const auto listed = handlers::listed_codecs(backend, handlers::ffmpeg_encoders(ffmpeg, timing.deadline));
  std::vector<VideoCodec> out;
  if (backend == EncoderBackend::Nvenc) {
    if (!nvenc_codecs) return out;
    for (VideoCodec c : nvenc_codecs()) {
      // Keeps the runtime's order and drops repeats: a report of H264, Hevc, H264 against a
      // listing of H264 and Av1 gives H264 alone.
      if (contains(listed, c) && !contains(out, c)) out.push_back(c);
    }
    return out;
  }
  // The tests run one after another, each with the full deadline. Three unknown codecs at the
  // default 15 seconds can block for 45 seconds, on top of the time for the listing.
  for (VideoCodec c : listed) {
    if (encoder_works(ffmpeg, backend, c, vaapi_device, cache, timing)) out.push_back(c);
  }
  return out;
}

bool encoder_codec_works(std::string_view ffmpeg, EncoderBackend backend, VideoCodec codec,
                         std::string_view vaapi_device, std::string_view listing, const NvencCodecs& nvenc_codecs,
                         ProbeCache& cache, ProbeTiming timing) {
  if (backend == EncoderBackend::Nvenc) {
    return contains(encoder_codecs(ffmpeg, backend, vaapi_device, nvenc_codecs, cache, timing), codec);
  }
  // The listing is checked first, so a codec it does not name costs no child process.
  return contains(handlers::listed_codecs(backend, listing), codec) &&
         encoder_works(ffmpeg, backend, codec, vaapi_device, cache, timing);
}

std::string_view codec_text(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264:
      return "h264";
    case VideoCodec::Hevc:
      return "h265";
    case VideoCodec::Av1:
      return "av1";
  }
  return "h264";
}

std::optional<core::json::Value> encoder_caps_entry(EncoderBackend backend, const ProbeContext& context) {
  ProbeCache& cache = context.cache ? *context.cache : probe_cache();
  std::vector<VideoCodec> codecs;
  // Software encoding is reported for these three codecs without a listing or a test.
  if (backend == EncoderBackend::Software) {
    codecs = {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1};
  } else if (backend == EncoderBackend::Nvenc) {
    // No ffmpeg child is needed here. Without a callback the list stays empty and the entry is
    // left out.
    if (context.nvenc_codecs) codecs = context.nvenc_codecs();
  } else {
    codecs = encoder_codecs(context.ffmpeg, backend, context.vaapi_device, context.nvenc_codecs, cache,
                            context.timing);
  }
  if (codecs.empty()) return std::nullopt;
  auto names = core::json::Value::array();
  for (VideoCodec c : codecs) names.push_back(codec_text(c));
  auto entry = core::json::Value::object();
  entry.set("id", core::pipeline::wire_name(backend));
  entry.set("backend", "ffmpeg");
  entry.set("codecs", std::move(names));
  return entry;
}

platform::SpawnSpec ddagrab_cuda_command(std::string_view ffmpeg) {
  // Grabs one frame of output 0, maps it into CUDA, scales it there and throws it away. Every
  // stage has to work for ffmpeg to end with status 0.
  return quiet_command(ffmpeg, {"-hide_banner", "-loglevel", "error", "-filter_complex",
                                "ddagrab=output_idx=0:framerate=30,hwmap=derive_device=cuda,scale_cuda=64:64:format=nv12",
                                "-frames:v", "1", "-f", "null", "-"});
}

bool probe_ddagrab_cuda(std::string_view ffmpeg, ProbeTiming timing) {
  static std::once_flag once;
  static bool answer = false;
  // Concurrent callers wait here until the first has finished, so none reads answer too early. The
  // path and timing of that first call decide; those of later calls have no effect.
  std::call_once(once, [&] { answer = run_probe_process(ddagrab_cuda_command(ffmpeg), timing); });
  return answer;
}

}  // namespace kestrune::app::process

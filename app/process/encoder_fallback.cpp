/*
 * Tries the candidates one at a time on the calling thread: each becomes an ffmpeg command, is
 * started through the media job and is handed to the stream's child scope, while a detached thread
 * reads its error output into a shared ChildProgress. The loop polls that progress for a first
 * frame and the scope for the child's state. Ownership goes from a local guard to the scope and
 * comes back through take() only when the candidate failed. A stream that is no longer current
 * ends the work without a message.
 */
#include "app/process/encoder_fallback.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "app/i18n/tr.hpp"
#include "app/process/probes.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/pipeline/command.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::process {

namespace log = core::log;
using core::pipeline::ArgList;

ArgList encode_process_args(const EncodePlan& plan) {
  const auto& r = plan.request;
  ArgList args = core::pipeline::video_encode_args(r).args;
  if (r.capture != CaptureKind::AvFoundation) return args;
  auto input = std::find(args.begin(), args.end(), "-i");
  if (input == args.end()) fatal(kCaptureInputFatal);
  // The pixel format has to stand before "-i", because ffmpeg applies an option to the file that
  // follows it. The insertion invalidates the old iterator; the returned one points at
  // "-pixel_format", and two further is "-i" again.
  input = args.insert(input, {"-pixel_format", "nv12"}) + 2;
  // Right after the input that follows "-i".
  const auto at = std::min(input + 2, args.end());
  // An unknown size (either side zero) keeps the captured one, rounded down to even numbers: a
  // width of 1367 gives trunc(683.5)*2 = 1366.
  const std::string size = r.width != 0 && r.height != 0
                               ? std::to_string(r.width) + ":" + std::to_string(r.height)
                               : std::string("trunc(iw/2)*2:trunc(ih/2)*2");
  args.insert(at, {"-r", std::to_string(r.fps == 0 ? 1 : r.fps), "-vf", "scale=" + size});
  return args;
}

std::string tried_encoders_text(const CandidateList& candidates) {
  std::string out;
  // An encoder listed with two capture kinds is named twice.
  for (const auto& c : candidates) {
    if (!out.empty()) out += ", ";
    out += core::pipeline::display_name(c.encoder);
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;
using core::pipeline::display_name;
using core::pipeline::log_name;

constexpr std::string_view kJoin = " | ";
constexpr std::string_view kDot = " · ";

std::string joined_lines(ChildProgress& progress) {
  // The detached reader may still be adding lines while the worker copies them.
  std::scoped_lock hold(progress.mu);
  std::string out;
  for (const auto& line : progress.recent) {
    if (!out.empty()) out += kJoin;
    out += line;
  }
  return out;
}

platform::SpawnSpec encoder_command(const FallbackJob& job, Candidate c) {
  // A copy, so that each candidate starts from the first plan and not from its predecessor's
  // changes.
  EncodePlan plan = job.plan;
  plan.request.backend = c.encoder;
  plan.request.capture = c.capture;
  // The probe result counts only for the planned capture: Nvenc with another capture kind runs
  // without the zero-copy flag.
  plan.request.gpu_scale =
      c.encoder == EncoderBackend::Nvenc && c.capture == plan.planned_capture && plan.ddagrab_cuda_ok;
  platform::SpawnSpec spec;
  spec.program = job.ffmpeg;
  // Progress goes to standard error, so one pipe carries both the progress and ffmpeg's messages.
  spec.args = {std::string(kNoStdinArg), "-nostats", "-progress", "pipe:2"};
  const auto args = encode_process_args(plan);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // The encoder leads a process group of its own: the terminal as its input
  // would stop it. Its standard output (the stream description) is not ours.
  spec.input = platform::Stdio::Null;
  spec.output = platform::Stdio::Null;
  spec.error = platform::Stdio::Pipe;
  spec.no_window = true;
  return spec;
}

void settle(const FallbackJob& job, Candidate c, std::size_t attempt) {
  if (!job.scope.current()) return;
  if (attempt > 1) {
    log::info(kProcessTarget, kSettled,
              {{"encoder", log_name(c.encoder)}, {"capture", log_name(c.capture)}, {"attempt", attempt}});
  }
  // The statistics line names the encoder but not the capture, so a fallback that changed only the
  // capture leaves it as it was.
  if (c.encoder == job.first_encoder || !job.host_stats) return;
  const auto& p = job.line;
  // With the pieces "a", "b", "c", "12" and an encoder shown as X, the line reads "a · X · b · c ·
  // 12 " and then the translated unit.
  std::string line = p.first;
  line.append(kDot).append(display_name(c.encoder));  // no suffix after the name
  line.append(kDot).append(p.second).append(kDot).append(p.third);
  line.append(kDot).append(p.number).append(" ").append(i18n::tr(kMbitTargetKey));
  job.host_stats->host_line(std::move(line));
}

void give_up(const FallbackJob& job) {
  if (!job.scope.current()) return;
  log::error(kProcessTarget, kAllFailed);
  const std::string text = std::string(i18n::tr(kEncodeFailedKey)) + " (" + job.tried + ")";
  // Only the viewer's text has the leading "!"; the event below carries the text without it.
  if (job.status) job.status->offer("!" + text);
  if (!job.events) return;
  auto payload = core::json::Value::object();
  payload.set("kind", kStreamKind);
  payload.set("peer", job.peer);
  payload.set("sid", job.sid);
  payload.set("detail", text);
  job.events->emit(kSessionEvent, payload);
}

}  // namespace

void run_encoder_fallback(FallbackJob job) {
  MediaJob& media = job.job ? *job.job : media_job();
  const std::size_t total = job.candidates.size();
  std::size_t attempt = 0;
  for (const Candidate c : job.candidates) {
    ++attempt;
    if (!job.scope.current()) return;
    auto started = media.start(encoder_command(job, c));
    if (!started) {
      log::warn(kProcessTarget, kSpawnFailed,
                {{"encoder", log_name(c.encoder)},
                 {"capture", log_name(c.capture)},
                 {"error", started.error().to_string()}});
      // Nothing was started, so the next candidate follows without a wait; the attempt still
      // counts.
      continue;
    }
    OwnedChild guard(std::move(started).value());
    assign_to_job(*guard.get().process, media);
    // Shared with the detached thread, which nobody joins and which may outlive this pass of the
    // loop.
    auto progress = std::make_shared<ChildProgress>();
    auto pipe = std::make_shared<platform::OwnedFd>(std::move(guard.get().error));
    auto reading = platform::start_detached_thread({}, [progress, pipe, sink = job.stats_sink] {
      read_child_progress(progress, std::move(*pipe), sink);
    });
    if (!reading) fatal(kThreadSpawnFatal);
    // Refused when the stream moved on: the guard comes back and ends the child.
    auto added = job.scope.add(std::move(guard));
    if (!added) return;
    const std::uint32_t id = *added;

    // With the default timing, a candidate gets 4000 ms, looked at about every 100 ms.
    const auto deadline = Clock::now() + job.timing.watch;
    bool exited = false;
    while (true) {
      // Asked before the child's state and the deadline, so a frame seen during the last sleep
      // still wins. The child stays in the scope and keeps running.
      if (progress->frames_seen.load()) return settle(job, c, attempt);
      const auto state = job.scope.poll(id);
      if (state == ChildPoll::Unknown) return;
      if (state == ChildPoll::Exited) {
        exited = true;
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(job.timing.poll);
    }
    // Empty when the scope no longer has the child; the stream has then moved on and there is
    // nothing left to end here.
    auto taken = job.scope.take(id);
    if (!taken) return;
    { OwnedChild ended(std::move(*taken)); }
    // The failed child is already killed and reaped at this point, so two candidates never run at
    // once.
    log::warn(kProcessTarget, kNoFrames,
              {{"encoder", log_name(c.encoder)},
               {"capture", log_name(c.capture)},
               {"attempt", attempt},
               {"total", total},
               {"exited", exited},
               {"stderr", joined_lines(*progress)}});
  }
  // Also reached at once when the candidate list is empty.
  give_up(job);
}

}  // namespace kestrune::app::process

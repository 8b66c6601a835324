/*
 * Streams the viewer's microphone into a play session. mic_start spawns a recorder, keeps the
 * child in the session's slot and leaves a detached thread to move its output into the data queue.
 * Nobody joins that thread: it ends when the output ends, a read fails or the queue closes.
 * mic_stop takes the child out of the slot and kills it, then queues the end message. Start and
 * stop share the slot under its mutex and lock it on the blocking pool, not in the coroutine.
 */
#include "app/session_cmds/mic.hpp"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/i18n/tr.hpp"
#include "app/io_cmds/keyboard_capture.hpp"
#include "app/play/play_session.hpp"
#include "app/process/media_job.hpp"
#include "app/process/owned_child.hpp"
#include "app/process/tool_path.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/session_lookup.hpp"
#include "kestrune-core/log/log.hpp"
#include "common/fatal.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::session_cmds {

namespace rows = commands::rows;
namespace wire = core::service::wire;
namespace log = core::log;
using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

MicPumpEnd pump_mic_audio(const platform::OwnedFd& pipe, MicSender& tx) {
  // A full buffer is 1920 samples of two bytes, or 40 ms at 48000 samples a second. A shorter read
  // goes out as it is, without waiting for more.
  std::array<std::uint8_t, kMicReadBytes> buffer{};
  for (;;) {
    // Interruptions are retried inside the read.
    auto n = platform::read_some(pipe, std::span<std::uint8_t>(buffer));
    if (!n) return MicPumpEnd::ReadError;
    if (*n == 0) return MicPumpEnd::EndOfOutput;
    // Copies just the bytes of this read, because the buffer is reused by the next one while the
    // message may still be queued.
    wire::DataMsg message{wire::Audio{Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n))}};
    if (!tx.send_blocking(std::move(message))) return MicPumpEnd::ChannelClosed;
  }
}

void mic_reader_thread(platform::OwnedFd pipe, MicSender tx) {
  (void)pump_mic_audio(pipe, tx);
  // Once the queue has closed, a recorder that keeps writing gets a write error instead of filling
  // a pipe nobody reads.
  pipe.reset();
  tx = MicSender{};
}

std::vector<platform::SpawnSpec> mic_recorders(const std::string& ffmpeg) {
  // Nothing later converts the samples, so a program added here must also write headerless 48000
  // Hz, one channel, signed 16-bit little-endian to its standard output. "pipe:1" and "-" name
  // that output; parecord and arecord use it when no file is given.
  const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {ffmpeg,
       {"-nostdin", "-f", "pulse", "-i", "default", "-hide_banner", "-loglevel", "error", "-vn", "-f", "s16le", "-ar",
        "48000", "-ac", "1", "pipe:1"}},
      {"parecord", {"--rate=48000", "--channels=1", "--format=s16le", "--raw"}},
      {"pw-record", {"--rate", "48000", "--channels", "1", "--format", "s16", "-"}},
      {"arecord", {"-q", "-f", "S16_LE", "-r", "48000", "-c", "1"}},
  };
  std::vector<platform::SpawnSpec> out;
  for (const auto& [program, args] : programs) {
    platform::SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    // The recorder gets no input of ours, so it cannot wait for keys or take them from a terminal.
    spec.input = platform::Stdio::Null;
    spec.output = platform::Stdio::Pipe;
    // Logged line by line as the child writes it.
    spec.error = platform::Stdio::Pipe;
    spec.no_window = program == ffmpeg;
    out.push_back(std::move(spec));
  }
  return out;
}

namespace {

// Copied out of the session so that the work on other threads does not touch PlaySession itself;
// the shared slot stays alive even if the session goes away meanwhile.
struct MicRefs {
  MicSender tx;
  std::shared_ptr<play::MicSlot> slot;
};

std::optional<MicRefs> mic_refs(const state::AppState& state, std::uint64_t id) {
  return play::with_session(state, id, [](play::PlaySession& s) { return MicRefs{s.data_queue, s.mic_child}; });
}

// On the blocking pool: the slot's lock is held while a recorder starts, so
// two calls never start two. The error text, or none once a recorder runs.
std::optional<std::string> start_mic_recorder(std::uint64_t id, MicRefs refs,
                                         const std::vector<platform::SpawnSpec>& recorders) {
  std::scoped_lock hold(refs.slot->mu);
  if (refs.slot->child) return std::nullopt;
  std::optional<platform::ChildRecord> child;
  // Starting is the whole test: if ffmpeg cannot be spawned parecord is tried, but the first one
  // that spawns ends the search, whatever it does afterwards.
  for (const auto& spec : recorders) {
    child = process::spawn_owned(spec);
    if (child) break;
  }
  if (!child) {
    log::warn(io_cmds::kIoCmdsTarget, kNoMicRecorder);
    return i18n::tr_owned(kMicRecorderKey);
  }
  // The read end moves to the reader thread, so the record kept in the slot no longer owns it and
  // ending the child does not close it under a read.
  platform::OwnedFd output = std::move(child->output);
  if (!output.valid()) {
    // The child is not in the slot yet, so mic_stop could not find it; it has to be ended here.
    process::kill_and_reap(*child);
    return i18n::tr_owned(kMicOutputKey);
  }
  log::info(io_cmds::kIoCmdsTarget, kMicOn, {{"id", id}, {"voice_unit", false}, {"native_playback", false}});
  // Stored while the lock is still held, so a mic_stop that was waiting for it finds the child and
  // can end it.
  refs.slot->child = std::move(child);
  // Shared holders keep the lambda copyable although the descriptor and the sender are handed on
  // by move. The thread's body moves both out, so it must run once only.
  auto pipe = std::make_shared<platform::OwnedFd>(std::move(output));
  auto tx = std::make_shared<MicSender>(std::move(refs.tx));
  auto started = platform::start_detached_thread({}, [pipe, tx] { mic_reader_thread(std::move(*pipe), std::move(*tx)); });
  if (!started) fatal(process::kThreadSpawnFatal);
  return std::nullopt;
}

}  // namespace

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Result<bool, std::string>> mic_start(StatePtr state, std::uint64_t id, std::vector<platform::SpawnSpec> recorders) {
  auto refs = mic_refs(*state, id);
  if (!refs) co_return kestrune::err(i18n::tr_owned(viewer::kSessionKey));
  auto start = [id, refs = std::move(*refs), recorders = std::move(recorders)]() mutable {
    return start_mic_recorder(id, std::move(refs), recorders);
  };
  // Taking the lock and spawning can both wait, which would hold up other coroutines on the
  // executor.
  std::optional<std::string> failed = co_await core::runtime::run_blocking(std::move(start));
  if (failed) co_return kestrune::err(std::move(*failed));
  co_return false;
}

Task<void> mic_stop(StatePtr state, std::uint64_t id) {
  auto refs = mic_refs(*state, id);
  if (!refs) co_return;
  // A second reference for the lambda, because `refs` is still needed for its sender after the
  // child is gone.
  auto slot = refs->slot;
  auto end = [slot] {
    std::optional<platform::ChildRecord> child;
    {
      std::scoped_lock hold(slot->mu);
      // Emptying the slot under the lock gives the child to one caller: a second stop finds none
      // and kills nothing. The kill and the reaping come after the unlock, so a waiting start is
      // not held up by them.
      child = std::exchange(slot->child, std::nullopt);
    }
    // Its output closes with it, and the reader thread ends.
    if (child) process::kill_and_reap(*child);
    return true;
  };
  (void)co_await core::runtime::run_blocking(std::move(end));
  MicSender tx = std::move(refs->tx);
  wire::DataMsg message{wire::AudioEnd{}};
  // An empty sender is skipped, and a failed send is ignored because a closed queue leaves nobody
  // to tell.
  if (tx) (void)co_await tx.send(std::move(message));
}

namespace {

Task<commands::Answer<rows::mic_start>> mic_start_answer(StatePtr st, std::uint64_t id) {
  // Only ffmpeg's path is looked up; the other three recorders are given by bare name.
  auto recorders = co_await core::runtime::run_blocking([] { return mic_recorders(process::tool_path("ffmpeg")); });
  auto done = co_await mic_start(std::move(st), id, std::move(recorders));
  if (!done) co_return kestrune::err(std::move(done).error());
  // mic_start has no other success value than false, so the literal matches its result.
  co_return commands::Reply{"false"};
}

Task<commands::Answer<rows::mic_stop>> mic_stop_answer(StatePtr st, std::uint64_t id) {
  co_await mic_stop(std::move(st), id);
  co_return commands::Reply::null();
}

Task<commands::Answer<rows::camera_start>> camera_start_answer() {
  co_return kestrune::err(i18n::tr_owned(kCameraHostKey));
}

// Succeeds even though camera_start answers with an error, so the page can stop without having
// started.
Task<commands::Answer<rows::camera_stop>> camera_stop_answer() { co_return commands::Reply::null(); }

}  // namespace

void register_mic_commands(commands::Registry& registry) {
  registry.set<rows::mic_start>(
      [](commands::AppHandle, StatePtr st, std::uint64_t id) { return mic_start_answer(std::move(st), id); });
  registry.set<rows::mic_stop>([](StatePtr st, std::uint64_t id) { return mic_stop_answer(std::move(st), id); });
  registry.set<rows::camera_start>([](commands::AppHandle, StatePtr, std::uint64_t) { return camera_start_answer(); });
  registry.set<rows::camera_stop>([](StatePtr, std::uint64_t) { return camera_stop_answer(); });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::session_cmds

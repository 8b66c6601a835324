#pragma once
// The viewer's microphone to the host of a play session: a recorder child
// writing raw 48 kHz mono signed 16-bit samples to a pipe, and a plain thread
// that queues what it reads as Audio messages on the session's data queue.
// The camera commands exist for the page but have nothing to start.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "platform/descriptor.hpp"
#include "platform/process.hpp"

namespace kestrune::app::commands {
class Registry;
}
namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::session_cmds {

inline constexpr std::size_t kMicReadBytes = 3840;
inline constexpr std::string_view kMicRecorderKey = "err.micRecorder";
inline constexpr std::string_view kMicOutputKey = "err.micOutput";
inline constexpr std::string_view kCameraHostKey = "err.cameraHost";
inline constexpr std::string_view kNoMicRecorder = "mic: no recorder could start";
inline constexpr std::string_view kMicOn = "mic on: sending the microphone to the host";

using MicSender = core::runtime::Sender<core::service::wire::DataMsg>;

// How the reading stopped.
enum class MicPumpEnd : std::uint8_t { EndOfOutput, ReadError, ChannelClosed };

// Each read (at most 3840 bytes) as one Audio message, waiting while the
// queue is full; stops at the end of the output, a read error or a closed queue.
MicPumpEnd pump_mic_audio(const platform::OwnedFd& pipe, MicSender& tx);

// The reader thread's body: the pump, then the pipe closed, then the sender released.
void mic_reader_thread(platform::OwnedFd pipe, MicSender tx);

// The recorders tried in order: ffmpeg (at `ffmpeg`) from the sound server's
// default source, then parecord, pw-record and arecord.
std::vector<platform::SpawnSpec> mic_recorders(const std::string& ffmpeg);

// false when a recorder runs (started now or before); "err.session",
// "err.micRecorder" or "err.micOutput" otherwise.
core::runtime::Task<Result<bool, std::string>> mic_start(std::shared_ptr<state::AppState> state, std::uint64_t id,
                                                         std::vector<platform::SpawnSpec> recorders);
// The recorder ended and reaped, then AudioEnd queued (also without one).
core::runtime::Task<void> mic_stop(std::shared_ptr<state::AppState> state, std::uint64_t id);

void register_mic_commands(commands::Registry& registry);

}  // namespace kestrune::app::session_cmds

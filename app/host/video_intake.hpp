#pragma once
// The two loopback ports the producer sends its RTP to when the viewer asked
// for media over the session, and everything that drains them: the intake
// thread of the video port, the video forwarder behind its queue and the
// audio forwarder on the audio port. One call serves one stream.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/host/media_forward.hpp"
#include "app/host/session_tasks.hpp"
#include "app/host/start_stream.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "platform/udp.hpp"

namespace kestrune::app::host {

inline constexpr int kIntakeSocketBufferBytes = 4 * 1024 * 1024;

struct LoopbackSocket {
  std::unique_ptr<platform::UdpSocket> socket;
  std::uint16_t port = 0;
};

// The audio port as the runtime reads it (non-blocking, registered).
class AudioSocket;

// What one intake needs of the session; shared with the session.
struct VideoIntakeParts {
  core::runtime::Executor executor;
  std::shared_ptr<MediaSink> sink;
  std::shared_ptr<MediaNackCell> media_nack_sender;
  std::shared_ptr<TaskList> stream_tasks;
  MediaTaps taps;
  std::optional<ParityChoice> parity;
  const platform::Clock* clock = nullptr;  // throughput windows; the system clock when none
  core::runtime::Clock* pause_clock = nullptr;  // the audio forwarder's error pause; the system clock when none
};

namespace handlers {

// An IPv4 datagram socket on 127.0.0.1 with a port the system chose (not
// inherited by children). The buffer sizes are asked for; a system that
// grants less, or refuses, is not a failure.
Result<LoopbackSocket, platform::NetError> bind_loopback_udp(int recv_buffer, bool set_send_buffer, int send_buffer);

// Binds both ports, starts the intake thread and the two forwarders, puts
// the new retransmission channel into the cell (dropping the old sender,
// which ends an older forwarder) and appends the forwarders to the stream
// task list, video first. Nothing when a step failed; then nothing it
// started is left running.
std::optional<IntakePorts> start_video_intake(const VideoIntakeParts& parts);

struct AudioForwarder {
  std::shared_ptr<AudioSocket> socket;
  std::shared_ptr<MediaSink> sink;
  MediaTaps taps;
  core::runtime::Clock* pause_clock = nullptr;
};
// Runs until a send fails or the task is aborted; receive errors only pause it.
boost::asio::awaitable<void> forward_audio(AudioForwarder forwarder);

}  // namespace handlers

// The stream start's entry: the parity of each request, over the same cell.
std::function<std::optional<IntakePorts>(const core::service::wire::StreamReq&)> video_intake_entry(
    VideoIntakeParts parts, std::shared_ptr<ParityPermille> permille);

}  // namespace kestrune::app::host

/*
 * Sets up and drains the two loopback UDP ports of one stream. The video socket goes to an intake
 * thread whose queue feeds the video forwarder; the audio socket is handed over to Asio and read
 * directly by a coroutine. Setup runs every step that reports failure before it touches the
 * session's retransmission cell or task list, so an early return leaves both as they were.
 * video_intake_entry wraps this setup in a callable that picks the parity for each request.
 */
#include "app/host/video_intake.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string>
#include <utility>

#include "common/byte_order.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/service/media/intake.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::app::host {

namespace asio = boost::asio;
namespace media = core::service::media;
namespace wire = core::service::wire;

// The header only declares this class, so its users can hold it through a shared_ptr without
// seeing Asio's socket type.
class AudioSocket {
 public:
  explicit AudioSocket(const core::runtime::Executor& ex) : socket(ex) {}
  asio::ip::udp::socket socket;
};

namespace handlers {

Result<LoopbackSocket, platform::NetError> bind_loopback_udp(int recv_buffer, bool set_send_buffer, int send_buffer) {
  // Opened close-on-exec, so no producer child inherits the port.
  auto opened = platform::open_udp(platform::IpFamily::V4);
  if (!opened) return err(opened.error());
  std::unique_ptr<platform::UdpSocket> socket = std::move(opened).value();
  // Linux has no exclusive-use option: a bound port is already not shared
  // unless its owner asked for SO_REUSEADDR / SO_REUSEPORT, which we never do.
  (void)socket->set_recv_buffer(recv_buffer);
  // Buffer sizes are set before the bind, so they apply by the time the first datagram can arrive.
  // Their results are dropped on purpose: a smaller buffer does not stop the stream.
  if (set_send_buffer) (void)socket->set_send_buffer(send_buffer);
  // Port 0 lets the system choose a free port, which is why the real number has to be read back
  // from the socket after the bind.
  const platform::IpEndpoint local{platform::IpAddress::loopback_v4(), 0};
  if (auto bound = socket->bind(local); !bound) return err(bound.error());
  auto at = socket->local_endpoint();
  if (!at) return err(at.error());
  return LoopbackSocket{std::move(socket), at.value().port};
}

namespace {

constexpr std::string_view kIntakeFailedLog = "media over the session: the loopback intake could not start";

// Moves the descriptor from the platform socket to an Asio socket with exactly one owner at each
// point: first the UdpSocket, then the local OwnedFd, and at the end the AudioSocket. An early
// return at any step closes it through whichever owner holds it.
Result<std::shared_ptr<AudioSocket>, std::string> runtime_audio_socket(const core::runtime::Executor& ex,
                                                                        std::unique_ptr<platform::UdpSocket> socket) {
  if (auto nb = socket->set_non_blocking(true); !nb) return err(nb.error().to_string());
  platform::OwnedFd fd(socket->release_descriptor());
  if (!fd.valid()) return err(std::string("the audio socket has no descriptor"));
  auto audio = std::make_shared<AudioSocket>(ex);
  boost::system::error_code ec;
  // Once assign succeeds, Asio will close the descriptor, so the OwnedFd must let go of it below;
  // otherwise it would be closed twice, and the second close could hit an unrelated descriptor
  // that reused the number.
  audio->socket.assign(asio::ip::udp::v4(), fd.get(), ec);
  // Not taken by the runtime: the descriptor closes here.
  if (ec) return err(ec.message());
  (void)fd.release();
  return audio;
}

}  // namespace

// The cell and the task list in parts must be set, as they are used without a check. The sockets
// are owned by locals until handed on, so returning early also closes a port that was already
// bound.
std::optional<IntakePorts> start_video_intake(const VideoIntakeParts& parts) {
  auto video = bind_loopback_udp(kIntakeSocketBufferBytes, true, kIntakeSocketBufferBytes);
  if (!video) {
    core::log::warn(kMediaHandlersTarget, kIntakeFailedLog, {{"error", video.error().to_string()}});
    return std::nullopt;
  }
  auto audio = bind_loopback_udp(kIntakeSocketBufferBytes, true, kIntakeSocketBufferBytes);
  if (!audio) {
    core::log::warn(kMediaHandlersTarget, kIntakeFailedLog, {{"error", audio.error().to_string()}});
    return std::nullopt;
  }
  const IntakePorts ports{video.value().port, audio.value().port};

  // One pool is shared by the intake thread and the video forwarder; each holds a reference, so it
  // lives until the last of them is done.
  auto pool = std::make_shared<media::DatagramPool>();
  auto intake = media::MediaIntake::spawn(std::move(video.value().socket), media::kVideoIntakeCapacity,
                                          std::string(media::kVideoIntakeThread), pool);
  if (!intake) {
    core::log::warn(kMediaHandlersTarget, kIntakeFailedLog, {{"error", intake.error().to_string()}});
    return std::nullopt;
  }
  DatagramReceiver datagrams = std::move(intake).value();

  // This is the last step with a failure return. It stands before the cell is changed, so a failed
  // start does not cut off the retransmission channel of an earlier stream.
  auto audio_socket = runtime_audio_socket(parts.executor, std::move(audio.value().socket));
  if (!audio_socket) {
    // Dropping the queue's receiving end ends the intake thread.
    core::log::warn(kMediaHandlersTarget, kIntakeFailedLog, {{"error", audio_socket.error()}});
    return std::nullopt;
  }

  // The sending end goes into the session's cell and the receiving end to the video forwarder made
  // below, so requests put in through the cell reach this stream.
  auto [nack_tx, nack_rx] = core::runtime::make_unbounded_channel<RetransmitRequest>();
  {
    // The old sender goes outside the lock; when it was the last one its
    // channel closes and the forwarder still reading it ends.
    std::optional<MediaNackSender> old(std::move(nack_tx));
    parts.media_nack_sender->with([&](std::optional<MediaNackSender>& cell) { old.swap(cell); });
  }

  // Shared parts are copied because parts is const and stays with the caller, while the queue's
  // receiver, the request receiver and the pool reference are moved in.
  handlers::VideoForwarder video_forwarder{.parity = parts.parity,
                                           .intake = std::move(datagrams),
                                           .requests = std::move(nack_rx),
                                           .sink = parts.sink,
                                           .taps = parts.taps,
                                           .clock = parts.clock,
                                           .pool = std::move(pool)};
  auto video_task = forward_media(std::move(video_forwarder));
  TaskHandle video_handle = TaskHandle::spawn(parts.executor, std::move(video_task), "video media forwarder");

  handlers::AudioForwarder audio_forwarder{.socket = std::move(audio_socket).value(),
                                           .sink = parts.sink,
                                           .taps = parts.taps,
                                           .pause_clock = parts.pause_clock};
  // An Asio awaitable does not start when it is created; the body of forward_audio first runs once
  // the task has been spawned on the executor.
  auto audio_task = forward_audio(std::move(audio_forwarder));
  TaskHandle audio_handle = TaskHandle::spawn(parts.executor, std::move(audio_task), "audio forwarder");

  parts.stream_tasks->add(std::move(video_handle));
  parts.stream_tasks->add(std::move(audio_handle));
  return ports;
}

// The forwarder is taken by value so that the coroutine frame owns it; a reference to the caller's
// local would dangle after start_video_intake returns. The pause clock is only a raw pointer and
// must outlive the task.
asio::awaitable<void> forward_audio(AudioForwarder f) {
  core::runtime::Clock& pause = f.pause_clock ? *f.pause_clock : core::runtime::system_clock();
  const std::shared_ptr<AudioSocket> socket = std::move(f.socket);
  const std::shared_ptr<MediaSink> sink = std::move(f.sink);
  const MediaTaps taps = std::move(f.taps);
  // One byte beyond the largest datagram taken: a datagram that fills it was
  // cut by the buffer and is lost whole, never sent cut.
  std::array<std::uint8_t, kAudioBufferBytes + 1> buffer{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket->socket.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // Tested before the general case, since a cancelled receive would otherwise be treated as a
    // passing error and the loop would carry on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Without the pause, an error that comes back at once would make this loop spin.
      co_await pause.sleep_for(kAudioErrorPause);
      continue;
    }
    // A datagram of exactly kAudioBufferBytes still passes; only one that reaches the extra byte
    // is dropped.
    if (n > kAudioBufferBytes) continue;
    const ByteView datagram(buffer.data(), n);
    if (!valid_rtp(datagram, kAudioPayloadType)) continue;
    // The tap comes before the offer, so it also sees datagrams the offer then takes.
    if (taps.tap_audio) taps.tap_audio(datagram);
    // True means the datagram was taken there, so it is not sent through the sink as well.
    if (taps.offer_audio && taps.offer_audio(datagram)) continue;
    Bytes packet = media_packets::frame(kAudioPacketKind, datagram);
    // Waiting for each send keeps the packets in order, and the next datagram is not read until
    // this one is through.
    if (!co_await sink->send(std::move(packet))) co_return;
  }
}

}  // namespace handlers

std::function<std::optional<IntakePorts>(const wire::StreamReq&)> video_intake_entry(
    VideoIntakeParts parts, std::shared_ptr<ParityPermille> permille) {
  return [parts = std::move(parts), permille = std::move(permille)](const wire::StreamReq& request) {
    // The parity is set on a copy, so the captured parts stay unchanged and one request's choice
    // cannot carry over to the next. The copied pointers still lead to the same session objects.
    VideoIntakeParts now = parts;
    now.parity = parity_choice(request, permille);
    return handlers::start_video_intake(now);
  };
}

}  // namespace kestrune::app::host

#pragma once
// The host's media intake: a thread of its own reads the encoder's RTP from a
// local UDP socket into a bounded channel. The channel is the only buffer and
// its blocking send the back-pressure; dropping the receiving end ends the
// thread, which then closes the socket.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "platform/udp.hpp"

namespace kestrune::core::service::media {

inline constexpr std::chrono::milliseconds kIntakeRecvTimeout{500};
inline constexpr std::chrono::milliseconds kIntakeErrorPause{5};
// Beyond the grouping's 1500-byte packets; a longer datagram is lost whole.
inline constexpr std::size_t kIntakeBufferBytes = 2048;
// Datagrams taken from the socket in one receive, and queued with one wake.
inline constexpr std::size_t kIntakeBatch = 32;
// What the host's video intake asks for.
inline constexpr std::size_t kVideoIntakeCapacity = 4096;
inline constexpr std::string_view kVideoIntakeThread = "kestrune-video-intake";

class MediaIntake {
 public:
  // Takes the bound socket, sets its receive time-out (failing that, the
  // socket is closed and the error answered) and starts the named thread.
  static Result<runtime::Receiver<Bytes>, platform::NetError> spawn(std::unique_ptr<platform::UdpSocket> socket,
                                                                    std::size_t capacity, std::string thread_name);

  // The thread's loop; returns once the receiving end is gone.
  static void run(platform::UdpSocket& socket, runtime::Sender<Bytes> tx);
};

}  // namespace kestrune::core::service::media

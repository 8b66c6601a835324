#pragma once
// The host's media intake: a thread of its own reads the encoder's RTP from a
// local UDP socket into a bounded channel. The channel is the only buffer and
// its blocking send the back-pressure; dropping the receiving end ends the
// thread, which then closes the socket.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Datagram buffers the consumer is done with, for the intake to fill again:
// a steady stream then allocates none, and no buffer is freed on a thread
// other than the one that made it. Taken and given back a batch at a time.
class DatagramPool {
 public:
  // What the pool keeps at most; buffers beyond it are freed.
  static constexpr std::size_t kKept = 4 * kIntakeBatch;

  // Moves up to `max` buffers to the back of `out`; answers how many.
  std::size_t take(std::vector<Bytes>& out, std::size_t max);
  // Takes every buffer of `buffers` (left empty).
  void give_back(std::vector<Bytes>& buffers);

 private:
  std::mutex mu_;
  std::vector<Bytes> free_;
};

class MediaIntake {
 public:
  // Takes the bound socket, sets its receive time-out (failing that, the
  // socket is closed and the error answered) and starts the named thread.
  // With a pool, the datagrams are copied into buffers taken from it when
  // it has some.
  static Result<runtime::Receiver<Bytes>, platform::NetError> spawn(std::unique_ptr<platform::UdpSocket> socket,
                                                                    std::size_t capacity, std::string thread_name,
                                                                    std::shared_ptr<DatagramPool> pool = nullptr);

  // The thread's loop; returns once the receiving end is gone.
  static void run(platform::UdpSocket& socket, runtime::Sender<Bytes> tx, DatagramPool* pool = nullptr);
};

}  // namespace kestrune::core::service::media

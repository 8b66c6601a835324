#include "kestrune-core/service/media/intake.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread.hpp"

namespace kestrune::core::service::media {

Result<runtime::Receiver<Bytes>, platform::NetError> MediaIntake::spawn(std::unique_ptr<platform::UdpSocket> socket,
                                                                         std::size_t capacity,
                                                                         std::string thread_name) {
  if (auto set = socket->set_recv_timeout(kIntakeRecvTimeout); !set) return err(set.error());
  auto [tx, rx] = runtime::make_channel<Bytes>(capacity);
  try {
    std::thread([socket = std::move(socket), tx = std::move(tx), name = std::move(thread_name)]() mutable {
      platform::set_current_thread_name(name);
      run(*socket, std::move(tx));
      socket.reset();  // closed before the sending end goes, so the end of the stream means a closed socket
    }).detach();
  } catch (const std::system_error& e) {
    return err(platform::NetError{platform::NetErrorKind::Other, e.code().value(), e.what()});
  }
  return std::move(rx);
}

void MediaIntake::run(platform::UdpSocket& socket, runtime::Sender<Bytes> tx) {
  // One buffer for the thread's life, a slot per datagram of a batch.
  std::vector<std::uint8_t> buffer(kIntakeBatch * kIntakeBufferBytes);
  std::array<platform::ReceiveSlot, kIntakeBatch> slots;
  for (std::size_t i = 0; i < kIntakeBatch; ++i) {
    slots[i].buffer = std::span(buffer).subspan(i * kIntakeBufferBytes, kIntakeBufferBytes);
  }
  std::vector<Bytes> batch;
  batch.reserve(kIntakeBatch);
  for (;;) {
    auto got = socket.recv_batch(slots);
    bool cut = false;
    if (got) {
      batch.clear();
      for (std::size_t i = 0; i < got.value(); ++i) {
        const platform::Received& r = slots[i].got;
        // A datagram cut by the buffer is lost, never passed on: it counts
        // as a receive error once the others went.
        if (r.truncated) {
          cut = true;
          continue;
        }
        const auto begin = slots[i].buffer.begin();
        batch.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(r.size));
      }
      if (!batch.empty() && !tx.send_blocking_many(std::span(batch))) return;
      if (!cut) continue;
    }
    if (tx.is_closed()) return;
    if (!got && got.error().is_timeout()) continue;
    std::this_thread::sleep_for(kIntakeErrorPause);
  }
}

}  // namespace kestrune::core::service::media

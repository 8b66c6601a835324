#include "kestrune-core/service/media/intake.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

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
  std::array<std::uint8_t, kIntakeBufferBytes> buffer{};
  for (;;) {
    auto got = socket.recv_from(buffer);
    // A datagram cut by the buffer is lost, never passed on: a receive error.
    if (got && !got.value().truncated) {
      Bytes datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.value().size));
      if (!tx.send_blocking(std::move(datagram))) return;
      continue;
    }
    if (tx.is_closed()) return;
    if (!got && got.error().is_timeout()) continue;
    std::this_thread::sleep_for(kIntakeErrorPause);
  }
}

}  // namespace kestrune::core::service::media

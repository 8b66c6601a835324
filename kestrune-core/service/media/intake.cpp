#include "kestrune-core/service/media/intake.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread.hpp"

namespace kestrune::core::service::media {

std::size_t DatagramPool::take(std::vector<Bytes>& out, std::size_t max) {
  std::scoped_lock lock(mu_);
  const std::size_t n = std::min(max, free_.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(free_.back()));
    free_.pop_back();
  }
  return n;
}

void DatagramPool::give_back(std::vector<Bytes>& buffers) {
  {
    std::scoped_lock lock(mu_);
    for (Bytes& b : buffers) {
      if (free_.size() >= kKept) break;
      free_.push_back(std::move(b));
    }
  }
  buffers.clear();  // what did not fit is freed here, outside the lock
}

Result<runtime::Receiver<Bytes>, platform::NetError> MediaIntake::spawn(std::unique_ptr<platform::UdpSocket> socket,
                                                                         std::size_t capacity, std::string thread_name,
                                                                         std::shared_ptr<DatagramPool> pool) {
  if (auto set = socket->set_recv_timeout(kIntakeRecvTimeout); !set) return err(set.error());
  auto [tx, rx] = runtime::make_channel<Bytes>(capacity);
  try {
    std::thread([socket = std::move(socket), tx = std::move(tx), name = std::move(thread_name),
                 pool = std::move(pool)]() mutable {
      platform::set_current_thread_name(name);
      run(*socket, std::move(tx), pool.get());
      socket.reset();  // closed before the sending end goes, so the end of the stream means a closed socket
    }).detach();
  } catch (const std::system_error& e) {
    return err(platform::NetError{platform::NetErrorKind::Other, e.code().value(), e.what()});
  }
  return std::move(rx);
}

void MediaIntake::run(platform::UdpSocket& socket, runtime::Sender<Bytes> tx, DatagramPool* pool) {
  // One buffer for the thread's life, a slot per datagram of a batch.
  std::vector<std::uint8_t> buffer(kIntakeBatch * kIntakeBufferBytes);
  std::array<platform::ReceiveSlot, kIntakeBatch> slots;
  for (std::size_t i = 0; i < kIntakeBatch; ++i) {
    slots[i].buffer = std::span(buffer).subspan(i * kIntakeBufferBytes, kIntakeBufferBytes);
  }
  std::vector<Bytes> batch;
  batch.reserve(kIntakeBatch);
  std::vector<Bytes> reused;  // buffers from the pool, filled from the back
  reused.reserve(kIntakeBatch);
  for (;;) {
    auto got = socket.recv_batch(slots);
    bool cut = false;
    if (got) {
      batch.clear();
      if (pool && reused.size() < got.value()) (void)pool->take(reused, kIntakeBatch - reused.size());
      for (std::size_t i = 0; i < got.value(); ++i) {
        const platform::Received& r = slots[i].got;
        // A datagram cut by the buffer is lost, never passed on: it counts
        // as a receive error once the others went.
        if (r.truncated) {
          cut = true;
          continue;
        }
        const auto begin = slots[i].buffer.begin();
        const auto end = begin + static_cast<std::ptrdiff_t>(r.size);
        if (reused.empty()) {
          batch.emplace_back(begin, end);
        } else {
          batch.push_back(std::move(reused.back()));
          reused.pop_back();
          batch.back().assign(begin, end);
        }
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

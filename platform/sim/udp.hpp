#pragma once
// A UDP socket that keeps what is sent in memory and fails the sends a test
// names; receiving answers queued datagrams, then a time-out.

#include <deque>
#include <mutex>
#include <memory>

#include "platform/udp.hpp"

namespace kestrune::platform::sim {

// What a RecordingUdpSocket saw; it outlives the socket, so a test can look
// after the code under test has closed it.
class RecordingUdpState {
 public:
  // Sends are counted from 0 over the socket's life, failed ones included.
  void fail_send(std::size_t index, NetError error);
  void queue_incoming(Bytes datagram, IpEndpoint from);
  std::vector<Bytes> sent() const;
  std::optional<IpEndpoint> bound() const;
  std::optional<IpEndpoint> peer() const;
  int requested_send_buffer() const;
  std::chrono::microseconds requested_send_timeout() const;
  // Where each successful send_to went, in order.
  std::vector<IpEndpoint> destinations() const;
  // The broadcast option as last set (none: never set); a failure set here answers every try.
  std::optional<bool> broadcast() const;
  void fail_broadcast(NetError error);

 private:
  friend class RecordingUdpSocket;
  mutable std::mutex mu_;
  std::optional<IpEndpoint> bound_;
  std::optional<IpEndpoint> peer_;
  std::vector<Bytes> sent_;
  std::size_t send_count_ = 0;
  std::vector<std::pair<std::size_t, NetError>> failures_;
  std::deque<std::pair<Bytes, IpEndpoint>> incoming_;
  int recv_buffer_ = 212992;
  int send_buffer_ = 212992;
  std::chrono::microseconds send_timeout_{0};
  std::vector<IpEndpoint> destinations_;
  std::optional<bool> broadcast_;
  std::optional<NetError> broadcast_failure_;
};

class RecordingUdpSocket : public UdpSocket {
 public:
  explicit RecordingUdpSocket(IpFamily family = IpFamily::V4)
      : family_(family), state_(std::make_shared<RecordingUdpState>()) {}

  std::shared_ptr<RecordingUdpState> state() const { return state_; }
  void fail_send(std::size_t index, NetError error) { state_->fail_send(index, std::move(error)); }
  void queue_incoming(Bytes datagram, IpEndpoint from) { state_->queue_incoming(std::move(datagram), from); }
  std::vector<Bytes> sent() const { return state_->sent(); }
  std::optional<IpEndpoint> bound() const { return state_->bound(); }
  std::optional<IpEndpoint> peer() const { return state_->peer(); }

  IpFamily family() const override { return family_; }
  Result<void, NetError> bind(const IpEndpoint& local) override;
  Result<void, NetError> connect(const IpEndpoint& peer) override;
  Result<IpEndpoint, NetError> local_endpoint() const override;
  Result<std::size_t, NetError> send(ByteView datagram) override;
  Result<std::size_t, NetError> send_to(ByteView datagram, const IpEndpoint& to) override;
  Result<Received, NetError> recv_from(std::span<std::uint8_t> buffer) override;
  Result<void, NetError> set_recv_timeout(std::chrono::microseconds timeout) override;
  Result<void, NetError> set_send_timeout(std::chrono::microseconds timeout) override;
  Result<void, NetError> set_recv_buffer(int bytes) override;
  Result<int, NetError> recv_buffer() const override;
  Result<void, NetError> set_send_buffer(int bytes) override;
  Result<int, NetError> send_buffer() const override;
  Result<void, NetError> set_traffic_class(std::uint8_t value) override;
  Result<void, NetError> set_non_blocking(bool on) override;
  Result<void, NetError> set_broadcast(bool on) override;

 private:
  IpFamily family_;
  std::shared_ptr<RecordingUdpState> state_;
};

}  // namespace kestrune::platform::sim

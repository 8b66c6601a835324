/*
 * Plays a UDP socket from memory: nothing reaches a network, and no call waits. The socket's
 * methods read and write a state object that it shares with the test, each access under that
 * object's one mutex, so a test thread can script failures or queue datagrams while the code under
 * test runs. Outgoing data passes a scripted-failure check before it is stored; incoming data
 * leaves a queue in the order it was put in.
 */
#include "platform/sim/udp.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune::platform::sim {

void RecordingUdpState::fail_send(std::size_t index, NetError error) {
  std::scoped_lock lock(mu_);
  failures_.emplace_back(index, std::move(error));
}

void RecordingUdpState::queue_incoming(Bytes datagram, IpEndpoint from) {
  std::scoped_lock lock(mu_);
  incoming_.emplace_back(std::move(datagram), from);
}

std::vector<Bytes> RecordingUdpState::sent() const {
  std::scoped_lock lock(mu_);
  return sent_;
}

std::optional<IpEndpoint> RecordingUdpState::bound() const {
  std::scoped_lock lock(mu_);
  return bound_;
}

std::optional<IpEndpoint> RecordingUdpState::peer() const {
  std::scoped_lock lock(mu_);
  return peer_;
}

int RecordingUdpState::requested_send_buffer() const {
  std::scoped_lock lock(mu_);
  return send_buffer_;
}

std::chrono::microseconds RecordingUdpState::requested_send_timeout() const {
  std::scoped_lock lock(mu_);
  return send_timeout_;
}

Result<void, NetError> RecordingUdpSocket::bind(const IpEndpoint& local) {
  std::scoped_lock lock(state_->mu_);
  state_->bound_ = local;
  return {};
}

Result<void, NetError> RecordingUdpSocket::connect(const IpEndpoint& peer) {
  std::scoped_lock lock(state_->mu_);
  state_->peer_ = peer;
  return {};
}

// Before any bind this answers the wildcard address of the socket's family with port 0; afterwards
// it repeats exactly the endpoint given to bind.
Result<IpEndpoint, NetError> RecordingUdpSocket::local_endpoint() const {
  std::scoped_lock lock(state_->mu_);
  if (state_->bound_) return *state_->bound_;
  return IpEndpoint{family_ == IpFamily::V6 ? IpAddress::any_v6() : IpAddress::any_v4(), 0};
}

Result<std::size_t, NetError> RecordingUdpSocket::send(ByteView datagram) {
  std::scoped_lock lock(state_->mu_);
  // The index advances before the failure check, so a failed send uses up its number. With a
  // failure set for index 1, three sends give success, error, success, and sent_ holds the first
  // and third datagrams.
  std::size_t index = state_->send_count_++;
  auto it = std::find_if(state_->failures_.begin(), state_->failures_.end(), [&](const auto& f) { return f.first == index; });
  if (it != state_->failures_.end()) return err(it->second);
  state_->sent_.emplace_back(datagram.begin(), datagram.end());
  return datagram.size();
}

Result<std::size_t, NetError> RecordingUdpSocket::send_to(ByteView datagram, const IpEndpoint& to) {
  // send() takes mu_ itself and the mutex is not recursive, so the lock below may only be taken
  // once send() has returned. Failed sends leave no destination.
  auto r = send(datagram);
  if (r) {
    std::scoped_lock lock(state_->mu_);
    state_->destinations_.push_back(to);
  }
  return r;
}

std::vector<IpEndpoint> RecordingUdpState::destinations() const {
  std::scoped_lock lock(mu_);
  return destinations_;
}

std::optional<bool> RecordingUdpState::broadcast() const {
  std::scoped_lock lock(mu_);
  return broadcast_;
}

void RecordingUdpState::fail_broadcast(NetError error) {
  std::scoped_lock lock(mu_);
  broadcast_failure_ = std::move(error);
}

Result<void, NetError> RecordingUdpSocket::set_broadcast(bool on) {
  std::scoped_lock lock(state_->mu_);
  // A scripted failure is not used up, and broadcast_ keeps its earlier value.
  if (state_->broadcast_failure_) return err(*state_->broadcast_failure_);
  state_->broadcast_ = on;
  return {};
}

Result<Received, NetError> RecordingUdpSocket::recv_from(std::span<std::uint8_t> buffer) {
  std::scoped_lock lock(state_->mu_);
  // An empty queue answers at once with the error a timed-out read would give.
  if (state_->incoming_.empty()) return err(NetError{NetErrorKind::WouldBlock, 0, "timed out"});
  auto [data, from] = std::move(state_->incoming_.front());
  state_->incoming_.pop_front();
  // A datagram longer than the buffer is cut and its rest is lost, as the entry has already left
  // the queue. Ten bytes read into a buffer of four give a count of 4 and a truncation flag of
  // true.
  std::size_t n = std::min(buffer.size(), data.size());
  std::memcpy(buffer.data(), data.data(), n);
  return Received{n, from, data.size() > buffer.size()};
}

// Accepted without being kept, since recv_from never waits.
Result<void, NetError> RecordingUdpSocket::set_recv_timeout(std::chrono::microseconds) { return {}; }

Result<void, NetError> RecordingUdpSocket::set_send_timeout(std::chrono::microseconds timeout) {
  std::scoped_lock lock(state_->mu_);
  state_->send_timeout_ = timeout;
  return {};
}

Result<void, NetError> RecordingUdpSocket::set_recv_buffer(int bytes) {
  std::scoped_lock lock(state_->mu_);
  state_->recv_buffer_ = bytes;
  return {};
}

Result<int, NetError> RecordingUdpSocket::recv_buffer() const {
  std::scoped_lock lock(state_->mu_);
  return state_->recv_buffer_;
}

Result<void, NetError> RecordingUdpSocket::set_send_buffer(int bytes) {
  std::scoped_lock lock(state_->mu_);
  state_->send_buffer_ = bytes;
  return {};
}

Result<int, NetError> RecordingUdpSocket::send_buffer() const {
  std::scoped_lock lock(state_->mu_);
  return state_->send_buffer_;
}

Result<void, NetError> RecordingUdpSocket::set_traffic_class(std::uint8_t) { return {}; }
Result<void, NetError> RecordingUdpSocket::set_non_blocking(bool) { return {}; }

}  // namespace kestrune::platform::sim

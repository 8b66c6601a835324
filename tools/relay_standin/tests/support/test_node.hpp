#pragma once
// A node's side of the wire for the stand-in's tests: one UDP socket on
// 127.0.0.1, requests built with the protocol library, frames decoded from
// what comes back.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "kestrune-proto/encode.hpp"
#include "platform/udp.hpp"

namespace kestrune::tools::relay_standin::testing {

class TestNode {
 public:
  // On the loopback address of the relay's family.
  TestNode(platform::IpEndpoint relay, std::uint8_t key_seed) : relay_(relay) {
    auto opened = platform::open_udp(relay.address.family);
    if (!opened) fatal("test socket");
    socket_ = std::move(opened).value();
    const auto local = relay.address.is_v6() ? platform::IpAddress::loopback_v6() : platform::IpAddress::loopback_v4();
    if (!socket_->bind({local, 0})) fatal("test bind");
    endpoint_ = *socket_->local_endpoint();
    secret.fill(key_seed);
    pubkey = core::crypto::x25519_public(secret);
  }

  void send(ByteView datagram) { ASSERT_TRUE(socket_->send_to(datagram, relay_).ok()); }
  void send(const proto::RelayRequest& request) { send(proto::encode_relay_request(request)); }

  // The next datagram within `wait`; the bytes stay valid until the next receive.
  std::optional<ByteView> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
    if (!socket_->set_recv_timeout(wait)) return std::nullopt;
    auto got = socket_->recv_from(buffer_);
    if (!got) return std::nullopt;
    last_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(got->size));
    return ByteView(last_);
  }
  std::optional<proto::BorrowedRelayFrame> frame(std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
    const auto bytes = receive(wait);
    if (!bytes) return std::nullopt;
    auto decoded = proto::decode_relay_frame(*bytes);
    if (!decoded) return std::nullopt;
    return *decoded;
  }
  // The next frame, which must be a T (its views borrow this node's buffer).
  template <class T>
  std::optional<T> expect() {
    auto f = frame();
    if (!f) {
      ADD_FAILURE() << "no frame";
      return std::nullopt;
    }
    if (!std::holds_alternative<T>(*f)) {
      ADD_FAILURE() << "frame variant " << f->index();
      return std::nullopt;
    }
    return std::get<T>(*f);
  }
  // Nothing waiting (the relay has already handled what we sent).
  bool quiet() { return !receive(std::chrono::milliseconds(5)); }

  const platform::IpEndpoint& endpoint() const { return endpoint_; }

  core::crypto::X25519Key secret{};
  proto::PublicKey pubkey{};
  std::uint32_t id = 0;
  proto::RelayToken token{};

 private:
  platform::IpEndpoint relay_;
  std::unique_ptr<platform::UdpSocket> socket_;
  platform::IpEndpoint endpoint_;
  std::array<std::uint8_t, 2048> buffer_{};
  Bytes last_;
};

}  // namespace kestrune::tools::relay_standin::testing

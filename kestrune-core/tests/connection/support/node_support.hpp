#pragma once
// Nodes on 127.0.0.1 for tests: a runtime of their own, tasks run to
// completion with a bounded wait, sessions made from fixed split keys, and
// plain sockets standing in for peers and the relay.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-proto/encode.hpp"
#include "kestrune-proto/probe.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::core::connection::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline constexpr std::chrono::seconds kWaitLimit{5};

// An address from its text; a typo in a test is a test error.
inline SocketAddress addr(const char* text) {
  auto a = SocketAddress::parse(text);
  if (!a) throw std::runtime_error(std::string("bad address ") + text);
  return *a;
}

// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `done` every few milliseconds for at most kWaitLimit.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Runs a task on the runtime and waits for it at most kWaitLimit.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

inline void run(runtime::Runtime& rt, asio::awaitable<void> task) {
  auto fut = asio::co_spawn(runtime::executor(rt), std::move(task), asio::use_future);
  if (fut.wait_for(kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    throw std::runtime_error("task timed out");
  }
  fut.get();
}

template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> task) {
  // co_spawn wants a default-constructible result.
  auto fut = asio::co_spawn(runtime::executor(rt), as_optional(std::move(task)), asio::use_future);
  if (fut.wait_for(kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    throw std::runtime_error("task timed out");
  }
  return std::move(*fut.get());
}

inline NodeIdentity identity_of(std::uint8_t seed) {
  crypto::X25519Key secret;
  secret.fill(seed);
  const auto pub = crypto::x25519_public(secret);
  NodeIdentity id{};
  std::copy(secret.begin(), secret.end(), id.begin());
  std::copy(pub.begin(), pub.end(), id.begin() + 32);
  return id;
}

inline std::shared_ptr<Node> bind_node(runtime::Runtime& rt, const SocketAddress& relay,
                                       NetworkMode mode = NetworkMode::Auto, std::uint8_t seed = 7,
                                       SocketAddress at = SocketAddress::loopback_v4(0)) {
  auto node = Node::bind("test-node", {}, at, relay, identity_of(seed), mode, NodeContext{.runtime = &rt});
  if (!node) throw std::runtime_error("bind failed: " + node.error().message());
  return node.value();
}

// Both ends of one version 6 session from fixed split keys.
struct SessionKeys {
  crypto::HandshakeHash hash{};
  crypto::AeadKey i2r{};
  crypto::AeadKey r2i{};
  SessionKeys() {
    hash.fill(0x33);
    i2r.fill(0x11);
    r2i.fill(0x22);
  }
  crypto::SessionCipherRef cipher(crypto::Role role, const platform::Clock& clock) const {
    return crypto::SessionCipher::from_v6(hash, i2r, r2i, role, clock);
  }
};

inline Session install(runtime::Runtime& rt, Node& node, std::uint64_t id, NewSession fresh) {
  return run(rt, [&]() -> asio::awaitable<Session> {
    auto state = co_await lock_state(core_of(node));
    co_return install_session(core_of(node), *state, id, std::move(fresh));
  }());
}

// Queues a session as an answered Hello does; false when full or closed.
inline bool offer_incoming(Node& node, Session session) {
  return core_of(node).incoming.offer(std::move(session)) == runtime::TrySend::Sent;
}

inline NewSession session_to(const SocketAddress& peer, crypto::SessionCipherRef cipher, bool relayed = false,
                             std::optional<crypto::HandshakeHash> hash = std::nullopt) {
  return NewSession{.peer_addr = peer, .cipher = std::move(cipher), .peer_key = {}, .relayed = relayed,
                    .handshake_hash = hash};
}

inline std::optional<Bytes> recv_within(runtime::Runtime& rt, Session& s) {
  return run(rt, [&]() -> asio::awaitable<std::optional<Bytes>> { co_return co_await s.recv(); }());
}

// A plain UDP socket on loopback standing in for a peer or the relay.
class FakeSocket {
 public:
  explicit FakeSocket(bool v6 = false) : socket_(io_) {
    socket_.open(v6 ? udp::v6() : udp::v4());
    if (v6) socket_.set_option(asio::ip::v6_only(true));
    socket_.bind(udp::endpoint(v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0));
  }
  // On another IPv4 loopback address ("127.0.0.2": all of 127/8 is local).
  explicit FakeSocket(const char* ip4) : socket_(io_) {
    socket_.open(udp::v4());
    socket_.bind(udp::endpoint(asio::ip::make_address(ip4), 0));
  }
  SocketAddress addr() const {
    const auto ep = socket_.local_endpoint();
    if (ep.address().is_v6()) return SocketAddress::loopback_v6(ep.port());
    return SocketAddress::v4(ep.address().to_v4().to_bytes(), ep.port());
  }
  void send(const SocketAddress& to, ByteView bytes) {
    const auto a = to.is_v6() ? asio::ip::address(asio::ip::address_v6(to.ip, to.scope_id))
                              : asio::ip::address(asio::ip::address_v4({to.ip[0], to.ip[1], to.ip[2], to.ip[3]}));
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint(a, to.port));
  }
  // The next datagram, waiting at most `limit`.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = kWaitLimit) {
    Bytes buf(65536);
    std::optional<std::size_t> got;
    asio::steady_timer timer(io_);
    timer.expires_after(limit);
    socket_.async_receive_from(asio::buffer(buf), from_, [&](const boost::system::error_code& ec, std::size_t n) {
      if (!ec) got = n;
      timer.cancel();
    });
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) socket_.cancel();
    });
    io_.restart();
    io_.run();
    if (!got) return std::nullopt;
    buf.resize(*got);
    return buf;
  }
  // Nothing waits in the socket's buffer (loopback delivers at send time).
  bool nothing_pending() { return socket_.available() == 0; }
  std::uint16_t last_from_port() const { return from_.port(); }

 private:
  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint from_;
};

inline Bytes data_datagram(std::uint64_t session, std::uint64_t seq, const crypto::SessionCipher& sealer,
                           ByteView plain) {
  Bytes sealed(plain.begin(), plain.end());
  crypto::seal_in_place(sealer, seq, sealed);
  return proto::encode_peer_msg(proto::Data{.session = session, .seq = seq, .payload = sealed});
}

// A runtime whose tasks sleep on a manual clock. The clocks come first so
// they outlive the runtime: a task of a node just dropped may still start its
// sleep on a worker until the runtime is gone.
struct ManualRuntime {
  platform::sim::ManualClock base;
  runtime::ManualClock clock{base};
  runtime::Runtime rt{2, 1};
};

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What a test of one session on a node needs: a runtime, a manual clock, the
// session's split keys, and plain sockets for the relay and the peer.
class SessionFixture : public ::testing::Test {
 protected:
  runtime::Runtime rt{2, 1};
  platform::sim::ManualClock clock;
  SessionKeys keys;
  FakeSocket relay;
  FakeSocket peer;
};

}  // namespace kestrune::core::connection::testing

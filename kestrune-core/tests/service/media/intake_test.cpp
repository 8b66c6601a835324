/*
 * Sends UDP datagrams over loopback to a MediaIntake thread and reads them back from the channel
 * it fills. The fixture's spawn starts the intake on a fresh socket and records its address, so it
 * has to run before send; next then turns the channel's coroutine receive into a blocking wait
 * with a limit. WatchedSocket fulfils a promise when it is destroyed, which is how the tests learn
 * that the intake has let go of its socket. DatagramPool is tested alone and as the intake's
 * source of buffers.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <string>

#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/media/intake.hpp"

namespace kestrune::core::service::media {
namespace {

namespace asio = boost::asio;
using platform::IpEndpoint;
using platform::UdpSocket;

// Longer than the intake's 500 ms receive time-out, so a silent thread has time to notice that its
// receiver is gone.
constexpr auto kWaitLimit = std::chrono::seconds(2);

// A real socket that says when it is closed, and can refuse its time-out.
class WatchedSocket : public UdpSocket {
 public:
  // Takes over the inner socket but shares the promise with the fixture.
  WatchedSocket(std::unique_ptr<UdpSocket> inner, std::shared_ptr<std::promise<void>> closed, bool refuse_timeout)
      : inner_(std::move(inner)), closed_(std::move(closed)), refuse_timeout_(refuse_timeout) {}
  // The inner socket goes first, so the port is really closed by the time the promise is
  // fulfilled. A promise can be set once, so a test may create one WatchedSocket per promise; a
  // second would throw inside this destructor.
  ~WatchedSocket() override {
    inner_.reset();
    closed_->set_value();
  }
  platform::IpFamily family() const override { return inner_->family(); }
  Result<void, platform::NetError> bind(const IpEndpoint& e) override { return inner_->bind(e); }
  Result<void, platform::NetError> connect(const IpEndpoint& e) override { return inner_->connect(e); }
  Result<IpEndpoint, platform::NetError> local_endpoint() const override { return inner_->local_endpoint(); }
  Result<std::size_t, platform::NetError> send(ByteView d) override { return inner_->send(d); }
  Result<std::size_t, platform::NetError> send_to(ByteView d, const IpEndpoint& to) override {
    return inner_->send_to(d, to);
  }
  Result<platform::Received, platform::NetError> recv_from(std::span<std::uint8_t> b) override {
    return inner_->recv_from(b);
  }
  Result<void, platform::NetError> set_recv_timeout(std::chrono::microseconds t) override {
    // Fails without touching the inner socket. The test looks for this code, 22, in the error that
    // spawn returns.
    if (refuse_timeout_) return err(platform::NetError{platform::NetErrorKind::Other, 22, "Invalid argument"});
    return inner_->set_recv_timeout(t);
  }
  Result<void, platform::NetError> set_send_timeout(std::chrono::microseconds t) override {
    return inner_->set_send_timeout(t);
  }
  Result<void, platform::NetError> set_recv_buffer(int n) override { return inner_->set_recv_buffer(n); }
  Result<int, platform::NetError> recv_buffer() const override { return inner_->recv_buffer(); }
  Result<void, platform::NetError> set_send_buffer(int n) override { return inner_->set_send_buffer(n); }
  Result<int, platform::NetError> send_buffer() const override { return inner_->send_buffer(); }
  Result<void, platform::NetError> set_traffic_class(std::uint8_t v) override { return inner_->set_traffic_class(v); }
  Result<void, platform::NetError> set_non_blocking(bool on) override { return inner_->set_non_blocking(on); }

 private:
  std::unique_ptr<UdpSocket> inner_;
  // Shared, because the intake may destroy the socket on its own thread; the promise has to live
  // until then, whatever the fixture does.
  std::shared_ptr<std::promise<void>> closed_;
  bool refuse_timeout_;
};

// Port 0 lets the system choose a free port, which callers read from local_endpoint. Failures
// throw, since a gtest ASSERT cannot be used in a function that returns a value.
std::unique_ptr<UdpSocket> bound_socket() {
  auto s = platform::open_udp(platform::IpFamily::V4);
  if (!s) throw std::runtime_error("open_udp");
  auto socket = std::move(s).value();
  if (!socket->bind(IpEndpoint{platform::IpAddress::loopback_v4(), 0})) throw std::runtime_error("bind");
  return socket;
}

// Looks through the process's threads in /proc, so it works on Linux only. The kernel keeps at
// most 15 characters of a thread name, hence the shortened comparison.
bool thread_named(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name.substr(0, 15)) return true;
  }
  return false;
}

// Each test gets its own runtime, promise and sending socket. The order of the members matters:
// closed_future is taken from closed, and a promise gives out its future once.
class MediaIntakeTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{1, 1};
  std::shared_ptr<std::promise<void>> closed = std::make_shared<std::promise<void>>();
  std::future<void> closed_future = closed->get_future();
  std::unique_ptr<UdpSocket> sender = bound_socket();
  IpEndpoint target;

  // The address is read before the socket is moved into the intake, as it is out of reach
  // afterwards. Without a pool the intake gets a null pointer and allocates its own buffers. Call
  // it once per test, because closed can be fulfilled a single time.
  runtime::Receiver<Bytes> spawn(std::size_t capacity, std::shared_ptr<DatagramPool> pool = nullptr) {
    auto socket = std::make_unique<WatchedSocket>(bound_socket(), closed, false);
    target = socket->local_endpoint().value();
    auto rx = MediaIntake::spawn(std::move(socket), capacity, std::string(kVideoIntakeThread), std::move(pool));
    if (!rx) throw std::runtime_error("spawn");
    return std::move(rx).value();
  }

  // A failed ASSERT leaves this helper but not the test that called it.
  void send(std::size_t size, std::uint8_t fill) { ASSERT_TRUE(sender->send_to(Bytes(size, fill), target)); }

  // Waits for one datagram; an empty result means that the channel ended or that the limit passed,
  // the latter also recorded as a failure.
  std::optional<Bytes> next(runtime::Receiver<Bytes>& rx) {
    auto f = asio::co_spawn(runtime::executor(rt), rx.receive(), asio::use_future);
    if (f.wait_for(kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "no datagram in time";
      // The pending coroutine still refers to rx. Closing the channel makes it finish, and waiting
      // for it keeps the caller from destroying rx under it.
      rx.close();
      f.wait();
      return std::nullopt;
    }
    return f.get();
  }

  // Can be asked repeatedly, as waiting does not consume the future; a limit of zero just polls.
  bool socket_closed_within(std::chrono::milliseconds limit) {
    return closed_future.wait_for(limit) == std::future_status::ready;
  }
};

TEST_F(MediaIntakeTest, DatagramsArriveInOrderAndWholeAndTheOversizedOneIsLost) {
  auto rx = spawn(kVideoIntakeCapacity);
  send(10, 1);
  send(kIntakeBufferBytes, 2);      // fits exactly
  send(kIntakeBufferBytes + 1, 3);  // would be cut: lost
  send(5, 4);
  auto a = next(rx);
  auto b = next(rx);
  // The third read yields the 5-byte datagram, so the oversized one is neither delivered cut nor
  // does it stop the intake.
  auto c = next(rx);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, Bytes(10, 1));
  EXPECT_EQ(*b, Bytes(kIntakeBufferBytes, 2));
  EXPECT_EQ(*c, Bytes(5, 4));
  // Named before its first receive, so by now for certain.
  EXPECT_TRUE(thread_named(kVideoIntakeThread));
}

// Buffers given back are filled again: a longer one holding other bytes and
// a shorter one both carry exactly the datagram, and once the pool is empty
// the intake allocates as before.
TEST_F(MediaIntakeTest, PooledBuffersCarryExactlyTheDatagram) {
  auto pool = std::make_shared<DatagramPool>();
  std::vector<Bytes> given{Bytes(3, 9), Bytes(1500, 7)};
  // Must come before the data pointers are noted, because reserve may move the buffer. With room
  // for the longest datagram, 1200 bytes, neither buffer has to grow, and its address tells
  // whether it was reused.
  given[0].reserve(1300);  // short, with room for every datagram sent
  const std::set<const std::uint8_t*> storage{given[0].data(), given[1].data()};
  pool->give_back(given);
  EXPECT_TRUE(given.empty());
  auto rx = spawn(kVideoIntakeCapacity, pool);
  const std::pair<std::size_t, std::uint8_t> sent[] = {{1200, 1}, {20, 2}, {700, 3}};
  for (const auto& [size, fill] : sent) send(size, fill);
  std::size_t reused = 0;
  for (const auto& [size, fill] : sent) {
    auto d = next(rx);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, Bytes(size, fill));
    // Received buffers are not given back, so two pooled buffers serve two of the three datagrams
    // and the third needs a new one.
    reused += storage.count(d->data());
  }
  EXPECT_EQ(reused, 2u);
  std::vector<Bytes> left;
  EXPECT_EQ(pool->take(left, 8), 0u);
}

TEST(DatagramPool, KeepsAtMostItsLimitAndHandsOutUpToTheAsked) {
  DatagramPool pool;
  // Five more than the pool keeps: the surplus is dropped, yet the caller's vector is emptied all
  // the same.
  std::vector<Bytes> many(DatagramPool::kKept + 5, Bytes(4));
  pool.give_back(many);
  EXPECT_TRUE(many.empty());
  std::vector<Bytes> out;
  EXPECT_EQ(pool.take(out, 3), 3u);
  // take appends to out and returns what it could add: after the first 3, a request for kKept
  // finds kKept - 3 left.
  EXPECT_EQ(pool.take(out, DatagramPool::kKept), DatagramPool::kKept - 3);
  EXPECT_EQ(out.size(), DatagramPool::kKept);
  EXPECT_EQ(pool.take(out, 1), 0u);
}

// Straight on the system's socket, which takes many datagrams per receive:
// a burst arrives whole and in order, a cut one in its middle is lost alone.
TEST_F(MediaIntakeTest, ABurstArrivesInOrderAndOnlyTheCutOneIsLost) {
  // More than one receive takes, few enough for a default receive buffer.
  constexpr int kBurst = 40;
  auto socket = bound_socket();
  target = socket->local_endpoint().value();
  auto spawned = MediaIntake::spawn(std::move(socket), kVideoIntakeCapacity, std::string(kVideoIntakeThread));
  ASSERT_TRUE(spawned);
  auto rx = std::move(spawned).value();
  for (int i = 0; i < kBurst; ++i) {
    // The oversized datagram goes in just before number 20. The others differ in both size and
    // fill, so a swapped, cut or missing one shows at its index.
    if (i == kBurst / 2) send(kIntakeBufferBytes + 1, 0xEE);
    send(1000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
  }
  for (int i = 0; i < kBurst; ++i) {
    auto got = next(rx);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, Bytes(1000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i))) << i;
  }
  EXPECT_EQ(rx.size(), 0u);
}

TEST_F(MediaIntakeTest, DroppingTheReceiverEndsTheSilentThreadWithinItsTimeOut) {
  auto rx = spawn(16);
  // While the receiver lives, the socket has to stay open.
  EXPECT_FALSE(socket_closed_within(std::chrono::milliseconds(0)));
  { auto gone = std::move(rx); }
  // It notices at its next receive time-out (500 ms).
  EXPECT_TRUE(socket_closed_within(kWaitLimit));
}

TEST_F(MediaIntakeTest, AFullChannelHoldsTheThreadUntilRead) {
  // With room for one datagram the other four have to wait outside the channel, and none may be
  // lost or overtaken.
  auto rx = spawn(1);
  for (std::uint8_t i = 0; i < 5; ++i) send(20, i);
  for (std::uint8_t i = 0; i < 5; ++i) {
    auto got = next(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Bytes(20, i));
    EXPECT_LE(rx.size(), 1u);
  }
  { auto gone = std::move(rx); }
  EXPECT_TRUE(socket_closed_within(kWaitLimit));  // a held thread ends as well
}

TEST_F(MediaIntakeTest, AFailedTimeOutClosesTheSocketAndIsAnswered) {
  auto socket = std::make_unique<WatchedSocket>(bound_socket(), closed, true);
  auto rx = MediaIntake::spawn(std::move(socket), 4, std::string(kVideoIntakeThread));
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().code, 22);
  // The socket is already gone when spawn returns its error, so no waiting is needed.
  EXPECT_TRUE(socket_closed_within(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kestrune::core::service::media

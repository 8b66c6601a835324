/*
 * Runs run_receiver on real UDP sockets of this machine and checks what it binds, whose datagrams
 * it takes, what it queues and what it reports. The tests steer it through the hooks in
 * ReceiverDeps, which replace the pause between bind attempts, the socket opener, the environment
 * and the diagnostic output. Where datagrams are sent, the receiver has its own thread: the test
 * learns the port from on_bound, sends, waits for the effect, then sets stop and joins. The bind
 * and early stop tests call it directly, because there it returns by itself.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "kestrune-render/stream/receiver.hpp"
#include "support/rtp_packets.hpp"

namespace kestrune::render::stream {
namespace {

using namespace std::chrono_literals;
using testing::Rtp;

// Collects diagnostics under a lock, because the queue and the receiver may both be given a sink
// from the same object. The sinks capture `this`, so a Lines must outlive everything that holds
// one. The tests read `lines` without the lock, once the receiver has returned or been joined.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  DiagnosticSink sink() {
    return [this](std::string_view l) {
      std::scoped_lock lock(mu);
      lines.emplace_back(l);
    };
  }
};

// Builds an expected line from the format constant that the test names. The format arrives as an
// argument, not a compile-time constant, hence fmt::runtime.
std::string line(std::string_view format, auto&&... args) {
  return diag_line(fmt::format(fmt::runtime(format), args...));
}

TEST(Receiver, PortHeldByAnotherSocketRetriesEightTimes) {
  // The lines name the address actually bound.
  for (const platform::IpAddress& address : {platform::IpAddress::loopback_v4(), platform::IpAddress::any_v4()}) {
    SCOPED_TRACE(address.to_string());
    auto holder = platform::open_udp(platform::IpFamily::V4);
    ASSERT_TRUE(holder.ok());
    // Port 0 lets the system pick a free port. The holder stays open until the end of this loop
    // pass, so every attempt of the receiver meets a taken port.
    ASSERT_TRUE((*holder)->bind({address, 0}).ok());
    const std::uint16_t port = (*holder)->local_endpoint()->port;

    Lines out;
    std::vector<std::chrono::milliseconds> pauses;
    ReceiverDeps deps;
    deps.bind_address = address;
    deps.diag = out.sink();
    // Records the pause without waiting, so the retries cost the test no real time.
    deps.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    run_receiver(port, VideoCodec::H264, std::make_shared<AccessUnitQueue>(),
                 std::make_shared<std::atomic<bool>>(false), deps);

    // Eight busy lines, numbered 0 to 7, and a closing one. The pauses lie between attempts, so
    // eight attempts make seven, with none after the last.
    ASSERT_EQ(out.lines.size(), 9u);
    for (int attempt = 0; attempt < 8; ++attempt) {
      EXPECT_EQ(out.lines[attempt], line(kBindBusy, address.to_string(), port, attempt));
    }
    EXPECT_EQ(out.lines[8], line(kBindStillBusy, address.to_string(), port, "Address already in use (os error 98)"));
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(7, 100ms));
  }
}

// A real socket that tells when the receive loop comes back for a datagram
// after `count` of them: everything before has been handled by then.
class SignallingSocket : public platform::UdpSocket {
 public:
  // The promise is held by reference and must outlive the socket.
  SignallingSocket(std::unique_ptr<platform::UdpSocket> inner, std::size_t count, std::promise<void>& handled)
      : inner_(std::move(inner)), count_(count), handled_(handled) {}

  platform::IpFamily family() const override { return inner_->family(); }
  Result<void, platform::NetError> bind(const platform::IpEndpoint& local) override { return inner_->bind(local); }
  Result<void, platform::NetError> connect(const platform::IpEndpoint& peer) override { return inner_->connect(peer); }
  Result<platform::IpEndpoint, platform::NetError> local_endpoint() const override { return inner_->local_endpoint(); }
  Result<std::size_t, platform::NetError> send(ByteView d) override { return inner_->send(d); }
  Result<std::size_t, platform::NetError> send_to(ByteView d, const platform::IpEndpoint& to) override {
    return inner_->send_to(d, to);
  }
  Result<platform::Received, platform::NetError> recv_from(std::span<std::uint8_t> buffer) override {
    // Checked before the read: with a count of 2, the third call finds two datagrams received and
    // signals, as the loop returns only after dealing with the second. `told_` is needed because
    // later calls can see the same count, and setting a promise twice throws.
    if (received_ == count_ && !told_) {
      told_ = true;
      handled_.set_value();
    }
    auto got = inner_->recv_from(buffer);
    // Only a successful read counts, so read timeouts do not bring the signal forward.
    if (got) ++received_;
    return got;
  }
  Result<void, platform::NetError> set_recv_timeout(std::chrono::microseconds t) override {
    return inner_->set_recv_timeout(t);
  }
  Result<void, platform::NetError> set_send_timeout(std::chrono::microseconds t) override {
    return inner_->set_send_timeout(t);
  }
  Result<void, platform::NetError> set_recv_buffer(int bytes) override { return inner_->set_recv_buffer(bytes); }
  Result<int, platform::NetError> recv_buffer() const override { return inner_->recv_buffer(); }
  Result<void, platform::NetError> set_send_buffer(int bytes) override { return inner_->set_send_buffer(bytes); }
  Result<int, platform::NetError> send_buffer() const override { return inner_->send_buffer(); }
  Result<void, platform::NetError> set_traffic_class(std::uint8_t v) override { return inner_->set_traffic_class(v); }
  Result<void, platform::NetError> set_non_blocking(bool on) override { return inner_->set_non_blocking(on); }

 private:
  std::unique_ptr<platform::UdpSocket> inner_;
  std::size_t count_;
  std::size_t received_ = 0;
  bool told_ = false;
  std::promise<void>& handled_;
};

TEST(Receiver, TakesDatagramsOnlyFromTheNamedSenders) {
  using platform::IpAddress;
  const IpAddress first = IpAddress::v4(127, 0, 0, 1);
  const IpAddress second = IpAddress::v4(127, 0, 0, 2);
  struct Case {
    const char* what;
    IpAddress bind;
    std::vector<IpAddress> sources;
    std::vector<std::uint32_t> stamps;  // of the units taken: 100 came from `first`, 200 from `second`
  };
  // An empty source list means different things by address: on loopback both senders are taken, on
  // the wildcard neither is.
  const Case cases[] = {
      {"loopback, anyone here", IpAddress::loopback_v4(), {}, {100, 200}},
      {"loopback with a filter", IpAddress::loopback_v4(), {second}, {200}},
      {"wildcard with a filter", IpAddress::any_v4(), {second}, {200}},
      {"wildcard without a filter", IpAddress::any_v4(), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines out;
    auto queue = std::make_shared<AccessUnitQueue>(out.sink());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<std::uint16_t> bound;
    std::promise<void> handled;
    ReceiverDeps deps;
    deps.bind_address = c.bind;
    deps.sources = c.sources;
    deps.diag = out.sink();
    deps.on_bound = [&](const platform::IpEndpoint& local) { bound.set_value(local.port); };
    deps.open = [&](platform::IpFamily family) -> Result<std::unique_ptr<platform::UdpSocket>, platform::NetError> {
      auto real = platform::open_udp(family);
      if (!real) return err(real.error());
      // The count of 2 matches the two datagrams sent below. It is taken at the socket, so a
      // datagram that the filter drops still counts and the wait ends in every case.
      return std::unique_ptr<platform::UdpSocket>(std::make_unique<SignallingSocket>(std::move(*real), 2, handled));
    };
    std::thread receiver([&] { run_receiver(0, VideoCodec::H264, queue, stop, deps); });
    auto port = bound.get_future();
    ASSERT_EQ(port.wait_for(5s), std::future_status::ready);
    const platform::IpEndpoint to{IpAddress::loopback_v4(), port.get()};

    // One whole key unit from each sender, `first` before `second`.
    std::uint16_t seq = 1;
    for (const IpAddress& from : {first, second}) {
      auto sender = platform::open_udp(platform::IpFamily::V4);
      ASSERT_TRUE(sender.ok());
      // The source address is what the filter judges, so each sender is bound to its own. Linux
      // accepts any 127.x.x.x address as local.
      ASSERT_TRUE((*sender)->bind({from, 0}).ok());
      // The timestamp is seq * 100, giving 100 for `first` and 200 for `second`. The marker is
      // set, so the single packet is a whole unit.
      Rtp p{seq, seq * 100u, 9, true};
      p.payload = {0x65, 1, 2, 3};
      ASSERT_TRUE((*sender)->send_to(p.bytes(), to).ok());
      ++seq;
    }
    auto done = handled.get_future();
    // The result is kept and asserted only after the join, so that a timeout does not return with
    // the thread still running.
    const bool both_handled = done.wait_for(5s) == std::future_status::ready;
    stop->store(true);
    receiver.join();
    ASSERT_TRUE(both_handled);
    std::vector<std::uint32_t> stamps;
    for (auto& e : queue->take_all().entries) stamps.push_back(e.unit.rtp_timestamp);
    EXPECT_EQ(stamps, c.stamps);
    EXPECT_TRUE(out.lines.empty());
  }
}

TEST(Receiver, OtherBindFailureIsReportedOnce) {
  Lines out;
  ReceiverDeps deps;
  deps.diag = out.sink();
  deps.bind_address = platform::IpAddress::v4(192, 0, 2, 1);  // not an address of this machine
  run_receiver(5004, VideoCodec::H264, std::make_shared<AccessUnitQueue>(), std::make_shared<std::atomic<bool>>(false),
               deps);
  // One line in all: unlike a busy port, this failure is not retried.
  ASSERT_EQ(out.lines.size(), 1u);
  const std::string head = line(kBindFailed, "192.0.2.1", 5004, "");
  // The system's error text is left open. The expected line is built with an empty error and loses
  // its last character, and what remains must open the real line; rfind from position 0 can match
  // only there.
  EXPECT_EQ(out.lines[0].rfind(head.substr(0, head.size() - 1), 0), 0u) << out.lines[0];
}

TEST(Receiver, StopBeforeBindEndsQuietly) {
  Lines out;
  ReceiverDeps deps;
  deps.diag = out.sink();
  // `stop` is already true, so the call has to return on this thread without any help.
  run_receiver(0, VideoCodec::H264, std::make_shared<AccessUnitQueue>(), std::make_shared<std::atomic<bool>>(true),
               deps);
  EXPECT_TRUE(out.lines.empty());
}

TEST(Receiver, ReordersAssemblesAndReleasesALossOnReadTimeouts) {
  Lines out;
  auto queue = std::make_shared<AccessUnitQueue>(out.sink());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::uint16_t> bound;
  ReceiverDeps deps;
  deps.diag = out.sink();
  // Answers the same for whatever variable is asked for. The value is in microseconds.
  deps.env = [](std::string_view) -> std::optional<std::string> { return "30000"; };  // 30 ms
  deps.on_bound = [&](const platform::IpEndpoint& local) { bound.set_value(local.port); };
  std::thread receiver([&] { run_receiver(0, VideoCodec::H264, queue, stop, deps); });
  auto port_future = bound.get_future();
  ASSERT_EQ(port_future.wait_for(5s), std::future_status::ready);
  const platform::IpEndpoint to{platform::IpAddress::loopback_v4(), port_future.get()};

  auto sender = platform::open_udp(platform::IpFamily::V4);
  ASSERT_TRUE(sender.ok());
  const Bytes idr = {0x65, 1, 2, 3};
  const Bytes slice = {0x41, 4, 5};
  // Unit 1 in packets 1-3 sent as 1, 3, 2; unit 2 is packet 4; packet 5 lost; unit 3 is packet 6 (key).
  for (std::uint16_t seq : {1, 3, 2, 4, 6}) {
    // Packets 1 to 3 share timestamp 100, while 4 and 6 get 400 and 600. The marker is on 3, 4 and
    // 6, the last packet of each unit.
    Rtp p{seq, 100u * (seq == 3 || seq == 2 || seq == 1 ? 1 : seq), 9, seq == 3 || seq == 4 || seq == 6};
    p.payload = seq == 6 ? idr : (seq == 1 ? idr : slice);
    ASSERT_TRUE((*sender)->send_to(p.bytes(), to).ok());
  }
  std::vector<AccessUnit> got;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // Nothing is sent after packet 6, which is held behind the missing 5. No later datagram can push
  // it out, so the third unit comes only if the receiver also releases aged packets when a read
  // times out.
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    for (auto& e : queue->take_all().entries) got.push_back(std::move(e.unit));
    std::this_thread::sleep_for(5ms);
  }
  stop->store(true);
  receiver.join();
  ASSERT_EQ(got.size(), 3u);
  // The data follows the sequence numbers 1, 2, 3 and not the sending order 1, 3, 2.
  EXPECT_EQ(got[0].data, testing::cat({testing::sc(idr), testing::sc(slice), testing::sc(slice)}));
  EXPECT_EQ(got[1].data, testing::sc(slice));
  EXPECT_EQ(got[2].data, testing::sc(idr));
  EXPECT_EQ(got[2].rtp_timestamp, 600u);
  EXPECT_TRUE(out.lines.empty());
}

}  // namespace
}  // namespace kestrune::render::stream

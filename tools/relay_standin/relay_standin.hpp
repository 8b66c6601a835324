#pragma once
// A stand-in for the relay server on one loopback UDP address, for tests and
// the demo. It answers registrations, checks keepalives and credentials,
// carries rendezvous and session traffic between registered devices, injects
// the faults of its script, and records what it received.
//
// Run it on its own thread (start / stop), or drive it from the caller's
// thread or task with poll_once. Every member is safe to call from any thread.
// It never sends anything off loopback.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/udp.hpp"
#include "tools/relay_standin/relay_core.hpp"
#include "tools/relay_standin/script.hpp"

namespace kestrune::tools::relay_standin {

inline constexpr std::string_view kNotLoopback = "the relay stand-in listens on loopback only";

struct Options {
  // Port 0 picks a free port (see endpoint()).
  platform::IpEndpoint listen{platform::IpAddress::loopback_v4(), 0};
  platform::Clock* clock = nullptr;          // the system clock when null
  platform::RandomSource* random = nullptr;  // the system's random source when null
  // How long the thread waits for a datagram before it looks at expiry and stop.
  std::chrono::milliseconds poll{20};
  Script script;
};

struct SentRecord {
  platform::MonoTime at{};
  platform::IpEndpoint to;
  Bytes bytes;
};

class RelayStandin {
 public:
  static Result<std::unique_ptr<RelayStandin>, std::string> create(Options options = {});
  ~RelayStandin();
  RelayStandin(const RelayStandin&) = delete;
  RelayStandin& operator=(const RelayStandin&) = delete;

  // The receive thread "kestrune-relay"; start is a no-op while it runs.
  void start();
  void stop();
  bool running() const;
  // Without the thread: waits up to `wait` for one datagram and handles it.
  // False when none came.
  bool poll_once(std::chrono::milliseconds wait);

  platform::IpEndpoint endpoint() const { return endpoint_; }
  std::uint16_t port() const { return endpoint_.port; }

  void set_script(Script script);
  void update_script(const std::function<void(Script&)>& change);
  Script script() const;

  std::vector<DeviceInfo> devices() const;
  std::optional<DeviceInfo> device(std::uint32_t id) const;
  Counters counters() const;
  std::vector<ReceivedRecord> received() const;
  std::vector<SentRecord> sent() const;
  void clear_records();

  // Expires now what the clock says has stopped its keepalives; the ids.
  std::vector<std::uint32_t> expire_now();
  bool forget(std::uint32_t id);
  // AuthRequired to a registered device, as if the relay lost trust in it.
  bool demand_auth(std::uint32_t id);
  // A new id for a registered device, told to it in a Registered frame.
  bool reissue(std::uint32_t id, std::uint32_t fresh);
  // Any frame, or any bytes, to a registered device; false when it is unknown
  // or its address is off loopback.
  bool send_frame(std::uint32_t id, const proto::BorrowedRelayFrame& frame);
  bool send_raw(const platform::IpEndpoint& to, ByteView bytes);

  // Waits until `done` holds for the counters, re-checked after every
  // datagram handled; false after `timeout`.
  bool wait_until(const std::function<bool(const Counters&)>& done, std::chrono::milliseconds timeout) const;

 private:
  RelayStandin(Options options, std::unique_ptr<platform::UdpSocket> socket, platform::IpEndpoint endpoint);
  void run(std::stop_token stop);
  void handle_one(ByteView datagram, const platform::IpEndpoint& from);
  // The number of frames that left.
  std::size_t send_all(const std::vector<Outgoing>& out);

  Options options_;
  platform::Clock& clock_;
  std::unique_ptr<platform::UdpSocket> socket_;
  platform::IpEndpoint endpoint_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  RelayCore core_;
  std::vector<SentRecord> sent_;

  mutable std::mutex thread_mu_;
  std::jthread thread_;
};

}  // namespace kestrune::tools::relay_standin

/*
 * Checks which destinations get a quality-of-service flow, using a RecordingFlows that keeps the
 * list of service calls. A send goes through tag_flow, which stops early when the state is off or
 * disabled, when the destination is the last one seen, or when it is not on the LAN. Otherwise the
 * service is loaded, one handle is created per state, and the flow's id is stored under the
 * destination, with 0 for a refused one. Destroying the state removes its live flows and then
 * closes the handle, so the recorder must outlive the state.
 */
#include "kestrune-core/connection/qos.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrune-core/log/capture.hpp"
#include "platform/sim/qos.hpp"

namespace kestrune::core::connection::qos {
namespace {

using platform::qos::Address;
using platform::qos::Error;
using platform::qos::Socket;
using platform::sim::RecordingFlows;
using Op = RecordingFlows::Op;

Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 9000) {
  return Address::v4({a, b, c, d}, port);
}
// Builds an address from its first and last bytes with zeros between: head {0xfe, 0x80} and tail
// {1} give fe80::1. Together the two lists may hold at most 16 bytes.
Address v6(std::initializer_list<std::uint8_t> head, std::initializer_list<std::uint8_t> tail,
           std::uint16_t port = 9000, std::uint32_t scope = 0) {
  std::array<std::uint8_t, 16> ip{};
  std::copy(head.begin(), head.end(), ip.begin());
  std::copy(tail.begin(), tail.end(), ip.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return Address::v6(ip, port, 0, scope);
}

const Socket kSocket{7, platform::qos::Family::V4};
const Error kDenied{13, "Permission denied"};

// The log text expected for a failed call, made from the same pattern as the code under test.
// fmt::runtime leaves the check of that pattern to run time.
std::string failed(std::string_view name) { return fmt::format(fmt::runtime(kCallFailed), fmt::arg("name", name)); }

TEST(QosLan, PrivateAndLinkLocalOnly) {
  struct Case {
    Address dest;
    bool lan;
  };
  const Case cases[] = {
      {v4(10, 1, 2, 3), true},
      {v4(172, 16, 0, 1), true},
      {v4(172, 31, 255, 255), true},
      {v4(172, 32, 0, 1), false},
      {v4(172, 15, 0, 1), false},
      {v4(192, 168, 1, 20), true},
      {v4(192, 169, 1, 20), false},
      {v4(169, 254, 10, 1), true},
      {v4(127, 0, 0, 1), false},
      {v4(203, 0, 113, 5), false},
      {v6({0xfe, 0x80}, {1}), true},
      {v6({0xfe, 0xbf}, {1}), true},
      {v6({0xfe, 0xc0}, {1}), false},
      {v6({0xfc, 0x00}, {1}), true},
      {v6({0xfd, 0x12}, {1}), true},
      {v6({0x20, 0x01, 0x0d, 0xb8}, {1}), false},
      {v6({}, {1}), false},                            // ::1
      {v6({}, {0xff, 0xff, 192, 168, 1, 1}), true},     // ::ffff:192.168.1.1
      {v6({}, {0xff, 0xff, 127, 0, 0, 1}), false},
      {v6({}, {0xff, 0xff, 203, 0, 113, 5}), false},
      {v6({}, {0, 0, 192, 168, 1, 1}), false},          // IPv4-compatible is not mapped
  };
  for (const auto& c : cases) EXPECT_EQ(is_lan_destination(c.dest), c.lan) << c.dest.to_string();
}

// Restores KESTRUNE_QOS when the test ends.
class QosEnv {
 public:
  QosEnv() {
    // The value is copied at once, since a later setenv may invalidate the pointer that getenv
    // returned. An unset variable leaves old_ empty, which differs from one set to an empty
    // string, and the destructor restores either case.
    if (const char* v = getenv(kQosEnv)) old_ = v;
  }
  ~QosEnv() {
    if (old_) setenv(kQosEnv, old_->c_str(), 1);
    else unsetenv(kQosEnv);
  }

 private:
  std::optional<std::string> old_;
};

TEST(QosEnvSwitch, OnlyExactZeroTurnsItOff) {
  QosEnv guard;
  unsetenv(kQosEnv);
  EXPECT_TRUE(enabled_from_env());
  // Near misses of "0": the match is on the whole string, so padding, a second zero or a word for
  // no all leave tagging on.
  for (const char* on : {"1", "", "00", " 0", "0 ", "off", "false"}) {
    setenv(kQosEnv, on, 1);
    EXPECT_TRUE(enabled_from_env()) << '"' << on << '"';
  }
  setenv(kQosEnv, "0", 1);
  EXPECT_FALSE(enabled_from_env());

  RecordingFlows flows;
  {
    auto state = enabled(flows);
    EXPECT_FALSE(state.enabled);
    // A LAN address, which would get a flow if the state were on. The empty call list below is
    // therefore due to the switch and not to the destination.
    tag_flow(state, kSocket, v4(192, 168, 1, 20));
    EXPECT_FALSE(state.last_dest.has_value());
  }
  EXPECT_TRUE(flows.calls().empty());  // not even loaded
}

// Each test makes its QosState as a local, so the state is destroyed, and releases its flows,
// while the recorder is still there.
class Qos : public ::testing::Test {
 protected:
  // Counts attempts, refused ones included, and so can be higher than the number of live flows.
  std::size_t added() const { return flows.count(Op::AddSocketToFlow); }

  RecordingFlows flows;
  log::CaptureSink logs;
};

TEST_F(Qos, OnlyLanDestinationsGetAFlow) {
  QosState state(true, flows);
  for (auto dest : {v4(127, 0, 0, 1), v4(203, 0, 113, 5), v6({0x20, 0x01, 0x0d, 0xb8}, {1})}) {
    tag_flow(state, kSocket, dest);
  }
  EXPECT_TRUE(flows.calls().empty());

  const auto lan4 = v4(192, 168, 1, 20);
  const auto lan6 = v6({0xfe, 0x80}, {1}, 9000, 3);
  tag_flow(state, kSocket, lan4);
  tag_flow(state, kSocket, lan6);
  ASSERT_EQ(added(), 2u);
  for (const auto& call : flows.calls()) {
    if (call.op != Op::AddSocketToFlow) continue;
    EXPECT_EQ(call.socket, kSocket);
    EXPECT_EQ(call.traffic_type, platform::qos::kTrafficAudioVideo);
    EXPECT_EQ(call.flags, platform::qos::kFlowNonAdaptive);
  }
  EXPECT_EQ(flows.count(Op::CreateHandle), 1u);
  // Call 0 is the load, so call 1 is the handle's creation, which asks for version 1.0.
  EXPECT_EQ(flows.calls()[1].major, 1);
  EXPECT_EQ(flows.calls()[1].minor, 0);
  EXPECT_EQ(state.handle_socket, kSocket);
  EXPECT_EQ(state.flows.size(), 2u);
  // An id of 0 in the table marks a refused flow, so a live one must differ from it.
  EXPECT_NE(state.flows.at(lan4), 0u);
  EXPECT_EQ(logs.count(log::Level::Debug, kLogTarget, kFlowAdded), 2u);
  EXPECT_TRUE(logs.contains(log::Level::Debug, kLogTarget, kFlowAdded,
                            {{"dest", "[fe80::1%3]:9000"}, {"flow", std::to_string(state.flows.at(lan6))}}));
}

TEST_F(Qos, RepeatsAndAlternationAddEachFlowOnce) {
  QosState state(true, flows);
  const auto a = v4(192, 168, 1, 20), b = v4(10, 0, 0, 7);
  tag_flow(state, kSocket, a);
  tag_flow(state, kSocket, a);
  EXPECT_EQ(added(), 1u);
  EXPECT_EQ(flows.count(Op::Load), 1u);  // the repeat stops at the last-destination test

  // Alternating gets past the last-destination test every time, so here the flow table has to
  // catch the repeats. Eight calls add just one flow, the one for b.
  for (int i = 0; i < 4; ++i) {
    tag_flow(state, kSocket, b);
    tag_flow(state, kSocket, a);
  }
  EXPECT_EQ(added(), 2u);
  EXPECT_EQ(state.last_dest, a);

  // Same address, other port: another destination.
  tag_flow(state, kSocket, v4(192, 168, 1, 20, 9001));
  EXPECT_EQ(added(), 3u);
  // Same IPv6 address, other scope: another destination too.
  tag_flow(state, kSocket, v6({0xfe, 0x80}, {1}, 9000, 1));
  tag_flow(state, kSocket, v6({0xfe, 0x80}, {1}, 9000, 2));
  EXPECT_EQ(added(), 5u);
}

TEST_F(Qos, TheTableHoldsSixtyFourFlows) {
  QosState state(true, flows);
  // The last byte runs from 0 to 69. Destinations 0 to 63 fill the table, so 64 is the first to be
  // left out.
  for (int i = 0; i < 70; ++i) tag_flow(state, kSocket, v4(10, 0, 1, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(added(), kMaxFlows);
  EXPECT_EQ(state.flows.size(), kMaxFlows);
  EXPECT_FALSE(state.flows.contains(v4(10, 0, 1, 64)));
  EXPECT_EQ(state.last_dest, v4(10, 0, 1, 69));  // still followed, just not tagged
}

TEST_F(Qos, FailedAddsLogOnceAndAreNotRetried) {
  const auto a = v4(192, 168, 1, 20), b = v4(192, 168, 1, 21), c = v4(192, 168, 1, 22);
  flows.fail_add_for(a, kDenied);
  flows.fail_add_for(b, kDenied);
  QosState state(true, flows);
  tag_flow(state, kSocket, a);
  tag_flow(state, kSocket, b);
  // The last destination is now b, so this call gets past that test. It is the 0 stored for a that
  // stops a second attempt, which leaves three adds: a, b and c.
  tag_flow(state, kSocket, a);
  tag_flow(state, kSocket, c);  // other destinations are still tried

  EXPECT_EQ(added(), 3u);
  EXPECT_EQ(state.flows.at(a), 0u);
  EXPECT_EQ(state.flows.at(b), 0u);
  EXPECT_NE(state.flows.at(c), 0u);
  EXPECT_TRUE(state.warned);
  EXPECT_FALSE(state.disabled);
  const auto name = failed(kAddSocketToFlowName);
  // Two adds were refused, but the first sets warned and the second stays silent, so the one
  // record names a.
  EXPECT_EQ(logs.count(log::Level::Debug, kLogTarget, name), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Debug, kLogTarget, name,
                            {{"error", kDenied.to_string()}, {"dest", "192.168.1.20:9000"}}));
}

TEST_F(Qos, RefusedHandleDisablesTheState) {
  flows.fail_create_handle(kDenied);
  QosState state(true, flows);
  tag_flow(state, kSocket, v4(192, 168, 1, 20));
  // Another destination, so only the disabled flag can stop this call before it asks for a second
  // handle.
  tag_flow(state, kSocket, v4(192, 168, 1, 21));
  EXPECT_TRUE(state.disabled);
  EXPECT_FALSE(state.handle.has_value());
  EXPECT_EQ(flows.count(Op::CreateHandle), 1u);
  EXPECT_EQ(added(), 0u);
  EXPECT_EQ(state.last_dest, v4(192, 168, 1, 20));  // a disabled state stops before the last-destination step
  EXPECT_EQ(logs.count(log::Level::Debug, kLogTarget, failed(kCreateHandleName)), 1u);
}

TEST_F(Qos, MissingServiceIsReportedOncePerProcess) {
  flows.make_missing(Error{2, "No such file or directory"});
  {
    QosState first(true, flows), second(true, flows);
    tag_flow(first, kSocket, v4(192, 168, 1, 20));
    tag_flow(second, kSocket, v4(192, 168, 1, 20));
    // The first state is disabled by now, so this third call does not reach the load and the count
    // below stays at 2.
    tag_flow(first, kSocket, v4(192, 168, 1, 21));
    EXPECT_TRUE(first.disabled);
    EXPECT_TRUE(second.disabled);
  }
  EXPECT_EQ(flows.count(Op::Load), 2u);  // once per state, then the state is disabled
  EXPECT_EQ(flows.loads(), 1u);
  EXPECT_EQ(flows.count(Op::CreateHandle), 0u);
  // Checked after both states are destroyed: no handle was made, so the release had none to close.
  EXPECT_EQ(flows.count(Op::CloseHandle), 0u);
  EXPECT_EQ(logs.count(log::Level::Debug, kLogTarget, kNotAvailable), 1u);
}

TEST_F(Qos, MissingEntryPointDisablesWithoutARecord) {
  flows.make_incomplete();
  QosState state(true, flows);
  tag_flow(state, kSocket, v4(192, 168, 1, 20));
  EXPECT_TRUE(state.disabled);
  EXPECT_EQ(flows.count(Op::CreateHandle), 0u);
  EXPECT_TRUE(logs.of_target(kLogTarget).empty());
}

TEST_F(Qos, ReleaseRemovesLiveFlowsAgainstTheTaggedSocket) {
  const Socket other{9, platform::qos::Family::V4};
  {
    QosState state(true, flows);
    flows.fail_add_for(v4(192, 168, 1, 21), kDenied);
    tag_flow(state, kSocket, v4(192, 168, 1, 20));
    tag_flow(state, kSocket, v4(192, 168, 1, 21));
    // Tagged with another socket on purpose. The state keeps the socket its handle was first made
    // with, and the release below names that one for every flow, this one included.
    tag_flow(state, other, v4(192, 168, 1, 22));
    EXPECT_EQ(flows.live_flows(), 2u);
  }
  EXPECT_EQ(flows.live_flows(), 0u);
  EXPECT_EQ(flows.open_handles(), 0u);
  std::vector<std::uint32_t> removed;
  for (const auto& call : flows.calls()) {
    if (call.op != Op::RemoveSocketFromFlow) continue;
    EXPECT_EQ(call.socket, kSocket);
    EXPECT_EQ(call.flags, 0u);
    removed.push_back(call.flow_id);
  }
  // The flows for .20 and .22; the refused .21 has id 0 and is passed over.
  EXPECT_EQ(removed.size(), 2u);  // not the refused one
  EXPECT_EQ(flows.calls().back().op, Op::CloseHandle);

  RecordingFlows untouched;
  { QosState state(true, untouched); }
  EXPECT_TRUE(untouched.calls().empty());
}

TEST_F(Qos, ConcurrentSendersShareOneHandle) {
  QosState state(true, flows);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread cycles through 20 addresses of its own, so the four ask for 80 in all. That
        // is more than the 64 the table holds, so it must end exactly full whichever thread gets
        // there first.
        tag_flow(state, kSocket, v4(10, 1, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i % 20)));
      }
    });
  }
  // The threads are joined before the table's size is read, as the test reads it without a lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(flows.count(Op::CreateHandle), 1u);
  EXPECT_EQ(flows.loads(), 1u);
  EXPECT_EQ(added(), kMaxFlows);
  EXPECT_EQ(state.flows.size(), kMaxFlows);
}

}  // namespace
}  // namespace kestrune::core::connection::qos

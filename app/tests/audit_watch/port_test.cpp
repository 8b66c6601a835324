/*
 * Checks the free functions that forward to the process-wide audit port, first with nothing set
 * and then with a port of small test functions. An unset function must yield an empty answer, and
 * a set one must be able to call back into the port.
 */
#include "app/audit_watch/port.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::app::audit_watch {
namespace {

// A destructor empties the port even when an assertion leaves the test early, so no function keeps
// references to dead locals.
struct AuditPortReset {
  ~AuditPortReset() { clear_port(); }
};

TEST(AuditPort, UnsetWritesNothingAndKnowsNoOne) {
  AuditPortReset reset;
  clear_port();
  record({}, AuditInput{"recording_on"});
  EXPECT_EQ(session_peer(1), std::nullopt);
  EXPECT_EQ(incoming_session_peer(1), std::nullopt);
  EXPECT_FALSE(take_outgoing(1).has_value());
}

TEST(AuditPort, CallsTheFunctionsSetAndAFunctionMayReachThePort) {
  AuditPortReset reset;
  std::vector<std::string> calls;
  AuditPort port;
  port.record = [&](const shell::AppHandle&, AuditInput in) {
    // A port function that reads the port again must not deadlock.
    const auto peer = session_peer(4);
    calls.push_back(in.kind + " " + in.peer_name + " " + direction_text(in.direction) + " " +
                    (peer ? peer->name : "-"));
  };
  port.session_peer = [](std::uint64_t id) -> std::optional<PeerIdentity> {
    if (id == 4) return PeerIdentity{"Ann", "a-1"};
    return std::nullopt;
  };
  // The flag lives inside the function and changes between calls: the first exchange yields false
  // and hands out the entry, later ones yield true and give nothing.
  port.take_outgoing = [taken = false](std::uint64_t) mutable -> std::optional<OutgoingEntry> {
    if (std::exchange(taken, true)) return std::nullopt;
    return OutgoingEntry{"a-1", "Ann", {}, true};
  };
  set_port(std::move(port));
  record({}, AuditInput{"recording_off", "Bo", "b", Direction::Out});
  // Bo and out come from the input, while Ann comes from the nested lookup of session 4.
  EXPECT_EQ(calls, std::vector<std::string>{"recording_off Bo out Ann"});
  EXPECT_EQ(session_peer(5), std::nullopt);
  EXPECT_EQ(incoming_session_peer(4), std::nullopt);  // not set
  ASSERT_TRUE(take_outgoing(4).has_value());
  EXPECT_FALSE(take_outgoing(4).has_value());
}

}  // namespace
}  // namespace kestrune::app::audit_watch

/*
 * Drives the audit listeners with a recording port in place of the real audit watch and checks
 * what comes out the other side. An event sent through the bridge passes the listener registered
 * for it, then the port slot for its kind, and ends as one line in the fixture's list. The later
 * tests call the recording helpers directly and inspect what the port was handed. The port is
 * shared by the whole process, so each test installs its own and it is emptied again afterwards.
 */
#include "app/audit_watch/listeners.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/audit_watch/port.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app::audit_watch {
namespace {

namespace json = core::json;

// The listeners on a simulated shell, events sent through the real bridge,
// every port slot a recorder of what reached it.
class AuditListeners : public ::testing::Test {
 protected:
  // The app handle only points at the fixture's shell, bridge and state, so these must be filled
  // in before listeners are registered on it.
  void SetUp() override {
    app_.shell = &sim_;
    app_.bridge = &bridge_;
    app_.states = &states_;
  }
  // The recorders capture this fixture, so the port has to be emptied before its members are
  // destroyed. This also keeps one test's functions from reaching the next.
  void TearDown() override { clear_port(); }

  // The slot name is captured by value because the argument is gone once this returns. The lock
  // covers a handler running on another thread than the one reading the list.
  AuditPort::PayloadHandler al_recorder(std::string slot) {
    return [this, slot](const shell::AppHandle& app, std::string_view payload) {
      std::scoped_lock hold(mu_);
      EXPECT_EQ(app.shell, &sim_);
      heard_.push_back(slot + " " + std::string(payload));
    };
  }
  AuditPort al_port_with_handlers() {
    AuditPort port;
    port.on_session = al_recorder("session");
    port.on_fs_access = al_recorder("fs");
    port.on_file_received = al_recorder("recv");
    port.on_peer_name = al_recorder("peer");
    port.on_play_privacy = al_recorder("privacy");
    port.on_terminal = al_recorder("terminal");
    // What the recording's end asks of the audit watch shows "play-ended" reached it.
    port.take_outgoing = [this](std::uint64_t id) -> std::optional<OutgoingEntry> {
      std::scoped_lock hold(mu_);
      heard_.push_back("ended " + std::to_string(id));
      return std::nullopt;
    };
    return port;
  }
  // A failed assertion here leaves only this helper, so the test goes on and reports the missing
  // line as well. The payload is parsed first, so it must be valid JSON.
  void al_emit(std::string_view event, std::string_view payload) {
    ASSERT_TRUE(bridge_.emit(event, json::Value::parse(payload).value()).ok()) << event;
  }
  // Returns a copy taken under the lock, so the comparison needs no lock of its own.
  std::vector<std::string> al_heard() {
    std::scoped_lock hold(mu_);
    return heard_;
  }

  platform::sim::SimShell sim_;
  shell::Bridge bridge_{sim_, shell::command_authority(), "k"};
  state::StateManager states_;
  shell::AppHandle app_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

TEST_F(AuditListeners, EachEventReachesItsHandlerOnceAndInOrder) {
  set_port(al_port_with_handlers());
  listen_audit_events(app_);
  al_emit("session", R"({"sid":3,"peer":"p","kind":"connected","detail":""})");
  al_emit("fs-access", R"({"sid":3,"path":"/x","kind":"list"})");
  al_emit("file-recv", R"({"ok":true,"peer":"p","name":"a.txt","bytes":5})");
  al_emit("peer-name", R"(["17","Ann"])");
  al_emit("play-privacy", "[17,true]");
  al_emit("terminal-access", R"({"sid":3,"peer":"p","kind":"open","term":1,"reason":""})");
  al_emit("play-ended", "17");
  al_emit("play-stats", R"({"sid":3})");  // no audit handler listens to it
  al_emit("sessions", "[]");
  // Comparing the whole list checks count, order and text at once: nine events go in and seven
  // lines come out. The payloads must reach the handlers with their keys in the order sent and
  // without added blanks.
  EXPECT_EQ(al_heard(), (std::vector<std::string>{
                            R"(session {"sid":3,"peer":"p","kind":"connected","detail":""})",
                            R"(fs {"sid":3,"path":"/x","kind":"list"})",
                            R"(recv {"ok":true,"peer":"p","name":"a.txt","bytes":5})",
                            R"(peer ["17","Ann"])",
                            "privacy [17,true]",
                            R"(terminal {"sid":3,"peer":"p","kind":"open","term":1,"reason":""})",
                            "ended 17",
                        }));
}

TEST_F(AuditListeners, AnUnsetPortTakesEveryEventAndDoesNothing) {
  clear_port();
  listen_audit_events(app_);
  // The end of a play carries a bare id, as in the test above, so it gets a number while the other
  // events get an empty object.
  for (auto event : kAuditEvents) al_emit(event, event == "play-ended" ? "17" : "{}");
  // Set afterwards, the port is what the same listeners reach.
  set_port(al_port_with_handlers());
  al_emit("peer-name", R"(["4","Bo"])");
  EXPECT_EQ(al_heard(), std::vector<std::string>{R"(peer ["4","Bo"])"});
}

TEST_F(AuditListeners, PrivacyIsRecordedThroughThePort) {
  std::vector<std::string> seen;
  AuditPort port;
  port.record_privacy = [&](const shell::AppHandle&, std::uint64_t sid, bool on) {
    seen.push_back(std::to_string(sid) + (on ? " on" : " off"));
  };
  set_port(std::move(port));
  record_privacy(app_, 9, true);
  record_privacy(app_, 9, false);
  EXPECT_EQ(seen, (std::vector<std::string>{"9 on", "9 off"}));
  clear_port();
  record_privacy(app_, 9, true);
  // The count is still two, so the third call was dropped once the port was empty.
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(AuditListeners, FileSentEntries) {
  std::vector<AuditInput> written;
  AuditPort port;
  port.record = [&](const shell::AppHandle&, AuditInput in) { written.push_back(std::move(in)); };
  port.session_peer = [](std::uint64_t id) -> std::optional<PeerIdentity> {
    if (id == 5) return PeerIdentity{"Ann", "peer-5"};
    return std::nullopt;
  };
  set_port(std::move(port));
  struct Case {
    std::uint64_t sid;
    std::optional<std::uint64_t> size;
    std::string peer_name, peer_id, detail;
  };
  // A size of 0 is written as a size, while an absent one leaves the key out. The largest 64-bit
  // value must appear with all its digits, which a detour through a double would round. Session 6
  // has no peer, yet its entry is still written with empty names.
  const std::vector<Case> cases = {
      {5, 1234, "Ann", "peer-5", R"({"name":"a b.txt","size":1234})"},
      {5, std::nullopt, "Ann", "peer-5", R"({"name":"a b.txt"})"},
      {5, 0, "Ann", "peer-5", R"({"name":"a b.txt","size":0})"},
      {6, 7, "", "", R"({"name":"a b.txt","size":7})"},  // a session the audit watch does not know
      {5, UINT64_MAX, "Ann", "peer-5", R"({"name":"a b.txt","size":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // Emptied on each round, so a size of one means exactly one entry per call.
    written.clear();
    audit_file_sent(app_, c.sid, "a b.txt", c.size);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].kind, "file_sent");
    EXPECT_EQ(written[0].peer_name, c.peer_name);
    EXPECT_EQ(written[0].peer_id, c.peer_id);
    EXPECT_EQ(written[0].direction, Direction::Out);
    EXPECT_FALSE(written[0].duration_ms.has_value());
    EXPECT_EQ(written[0].detail.to_text(), c.detail);
  }
  // Unset: nothing is written and nothing fails.
  clear_port();
  audit_file_sent(app_, 5, "x", 1);
  // The one entry is left over from the last case.
  EXPECT_EQ(written.size(), 1u);
}

}  // namespace
}  // namespace kestrune::app::audit_watch

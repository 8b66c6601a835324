/*
 * Checks the callable that host_terminal_notice makes, which turns terminal access changes into
 * events for the pages. The tests hand it a SimApp handle, a peer text and a sid, call it with
 * opened, refused or closed values, and read back what the SimApp recorded. Payloads are compared
 * as whole JSON texts, so member order and spacing count as much as the values. The last test uses
 * a handle with no bridge behind it and checks that calls are still harmless.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "app/host/terminal_notice.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::host {
namespace {

using app::testing::SimApp;
using namespace core::terminal;

using Events = std::vector<std::pair<std::string, std::string>>;
const std::string kEvent(kTerminalAccessEvent);

TEST(TerminalNotice, EachChangeIsOneExactObject) {
  struct Case {
    std::uint64_t sid;
    std::string peer;
    TerminalAccess change;
    std::string payload;
  };
  const std::vector<Case> cases{
      {42, "123456789", AccessOpened{3},
       R"({"sid":42,"peer":"123456789","kind":"open","term":3,"reason":""})"},
      {42, "123456789", AccessRefused{4, "view-only"},
       R"({"sid":42,"peer":"123456789","kind":"refused","term":4,"reason":"view-only"})"},
      {42, "123456789", AccessRefused{5, "spawn:no such file"},
       R"({"sid":42,"peer":"123456789","kind":"refused","term":5,"reason":"spawn:no such file"})"},
      {7, "987654321", AccessClosed{3, "exit:0"},
       R"({"sid":7,"peer":"987654321","kind":"close","term":3,"reason":"exit:0"})"},
      // Both numbers at the top of their ranges stay exact integers.
      {std::numeric_limits<std::uint64_t>::max(), "p \"q\"",
       AccessClosed{std::numeric_limits<std::uint32_t>::max(), "session"},
       R"({"sid":18446744073709551615,"peer":"p \"q\"","kind":"close","term":4294967295,"reason":"session"})"},
  };
  for (const auto& c : cases) {
    // A new application per case keeps earlier events out of the comparison. Equality with a
    // one-element list fails on a duplicate event as well as on a wrong payload.
    SimApp sim({kTerminalAccessEvent.data()});
    const TerminalNotice notice = host_terminal_notice(sim.handle(), c.peer, c.sid);
    notice(c.change);
    EXPECT_EQ(sim.events(), (Events{{kEvent, c.payload}})) << c.payload;
  }
}

TEST(TerminalNotice, OneEventPerCallByReferenceOrByValueAndTheLastCallLetsGo) {
  SimApp sim({kTerminalAccessEvent.data()});
  TerminalNotice notice = host_terminal_notice(sim.handle(), "123456789", 42);
  notice(AccessOpened{1});
  notice(AccessOpened{2});
  notice(AccessClosed{1, "exit:0"});
  ASSERT_EQ(sim.events().size(), 3u);
  // std::move is just a cast here; calling through the rvalue is what delivers this event and then
  // releases the notice. The count going from 3 to 4 shows that the final change is sent before
  // the release.
  std::move(notice)(AccessClosed{2, "session"});
  const Events events = sim.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().second, R"({"sid":42,"peer":"123456789","kind":"close","term":2,"reason":"session"})");

  // Released: the peer text is gone and nothing reaches the pages any more.
  EXPECT_TRUE(notice.peer().empty());  // NOLINT(bugprone-use-after-move): checking the release
  // A call after the release must do nothing, so the count stays at 4.
  notice(AccessOpened{9});
  EXPECT_EQ(sim.events().size(), 4u);
}

TEST(TerminalNotice, HeldAsTheTerminalHostsHookItEmitsOncePerCall) {
  SimApp sim({kTerminalAccessEvent.data()});
  // std::function invokes its stored callable as an lvalue, so the first call does not release the
  // notice and the second still emits.
  std::function<void(const TerminalAccess&)> hook = host_terminal_notice(sim.handle(), "123456789", 42);
  hook(AccessOpened{3});
  hook(AccessRefused{4, "limit"});
  EXPECT_EQ(sim.events(),
            (Events{{kEvent, R"({"sid":42,"peer":"123456789","kind":"open","term":3,"reason":""})"},
                    {kEvent, R"({"sid":42,"peer":"123456789","kind":"refused","term":4,"reason":"limit"})"}}));
}

TEST(TerminalNotice, AnEmitThatCannotHappenIsIgnored) {
  // An application whose bridge is gone (the shell shutting down) drops the
  // events; the terminal host carries on.
  shell::AppHandle bare;
  // Both call forms are tried. There is no event record to inspect, so the test passes when
  // neither call throws or crashes.
  TerminalNotice notice = host_terminal_notice(bare, "123456789", 42);
  notice(AccessOpened{3});
  std::move(notice)(AccessClosed{3, "session"});
  SUCCEED();
}

}  // namespace
}  // namespace kestrune::app::host

// The host's input target both ways: injected into a private Xvfb and
// watched there by a plain X client, or sent to the stand-in worker and
// read back from what it received.

#include "kestrune-desktop-helper/client/input_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/clock.hpp"
#include "platform/input.hpp"
#include "support/desk_worker.hpp"

namespace kestrune::desktop_helper {
namespace {

using namespace std::chrono_literals;
using core::input::MonitorTarget;
using Seen = kestrune::testing::InputEventSeen::Type;
namespace stub = tools::desk_worker_stub;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr unsigned kEvdevOffset = 8;
const kestrune::testing::TestMonitor kLeft{"LEFT", 0, 0, 640, 720, false};
const kestrune::testing::TestMonitor kRight{"RIGHT", 640, 0, 640, 720, true};
const MonitorTarget kLeftTarget{0, 0, 640, 720, 0, 0, kWidth, kHeight};

TEST(LocalInputBackend, EveryOperationReachesThisDesktop) {
  auto server = kestrune::testing::Xvfb::start({.width = kWidth, .height = kHeight});
  if (!server) GTEST_SKIP() << server.error();
  auto x = kestrune::testing::XClient::connect((*server)->display_name());
  ASSERT_TRUE(x);
  if (!x->has_xtest()) GTEST_SKIP() << "the X server has no XTest extension";
  ASSERT_TRUE(x->set_monitors({kLeft, kRight}));
  ASSERT_TRUE(x->open_input_window());
  auto input = platform::input::x11_input((*server)->display_name());
  InputBackend backend{InputBackend::Local{core::input::InputInjector(*input)}};
  // A round trip on the injector's connection: the server has handled all it sent.
  auto settle = [&] { ASSERT_TRUE(input->cursor_position().has_value()); };
  auto pointer_at = [&] {
    settle();
    const auto p = x->query_pointer();
    return std::make_pair(p.x, p.y);
  };

  // Without a monitor, the primary one; with one, that monitor.
  backend.pointer(0.5, 0.5);
  EXPECT_EQ(pointer_at(), std::make_pair(960, 360));
  backend.set_monitor(kLeftTarget);
  backend.pointer(0.5, 0.5);
  EXPECT_EQ(pointer_at(), std::make_pair(320, 360));
  // Relative moves stay on it.
  backend.pointer_relative(1000, 5);
  EXPECT_EQ(pointer_at(), std::make_pair(639, 365));
  backend.set_monitor(std::nullopt);
  backend.pointer(0, 0);
  EXPECT_EQ(pointer_at(), std::make_pair(640, 0));

  backend.button(1, true);
  auto seen = x->next_input_event();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->type, Seen::ButtonDown);
  EXPECT_EQ(seen->button, 3u);

  backend.scroll(0, 100);
  for (const Seen expected : {Seen::ButtonDown, Seen::ButtonUp}) {
    seen = x->next_input_event();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->type, expected);
    EXPECT_EQ(seen->button, 5u);
  }

  backend.key(30, true);
  seen = x->next_input_event();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->type, Seen::KeyDown);
  EXPECT_EQ(seen->keycode, 30 + kEvdevOffset);

  backend.character(U'é');
  seen = x->next_input_event();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->type, Seen::KeyDown);
  EXPECT_EQ(seen->keysym, 0xE9u) << kestrune::testing::XClient::keysym_name(seen->keysym);
  seen = x->next_input_event();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->type, Seen::KeyUp);

  // What is still held: the right button and the key.
  settle();
  EXPECT_EQ(x->keys_down(), std::vector<unsigned>{30 + kEvdevOffset});
  EXPECT_NE(x->query_pointer().mask & kestrune::testing::kButton3Mask, 0u);
  backend.flush_held();
  settle();
  EXPECT_TRUE(x->keys_down().empty());
  EXPECT_EQ(x->query_pointer().mask & kestrune::testing::kButton3Mask, 0u);
}

class HelperInputBackend : public testing::StubTest {
 protected:
  // An input-only client on the stand-in's worker.
  InputBackend connect() {
    auto client = start_client(std::nullopt);
    EXPECT_TRUE(client.ok()) << client.error().to_string();
    return InputBackend{InputBackend::DesktopHelper{std::move(client).value()}};
  }
  static DesktopHelperClient& client_of(InputBackend& b) { return std::get<InputBackend::DesktopHelper>(b.value).client; }
};

// The requests among the stand-in's lines, without the client's polls.
std::vector<std::string> input_requests(const std::vector<std::string>& lines) {
  const std::string state = " " + Request{Request::State{}}.encode();
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (!l.starts_with(stub::kRequestPrefix) || l.ends_with(state)) continue;
    out.push_back(l.substr(l.find(' ', stub::kRequestPrefix.size()) + 1));
  }
  return out;
}

TEST_F(HelperInputBackend, EachOperationIsOneRequestWithTheTablesFields) {
  auto s = start();
  auto backend = connect();
  backend.set_monitor(MonitorTarget{1920, 0, 1920, 1080, 0, -200, 3840, 1280});
  backend.pointer(0.25, 0.75);
  backend.pointer_relative(-3.5, 12);
  backend.button(2, true);
  backend.scroll(-30, 150);
  backend.key(28, true);
  backend.key(28, false);
  backend.character(U'é');
  backend.character(char32_t{0x1F600});
  backend.button(2, false);
  backend.set_monitor(std::nullopt);
  backend.flush_held();
  // Written in the order given, none answered.
  const std::vector<std::string> expected = {
      R"({"op":"set_monitor","rect":[1920,0,1920,1080,0,-200,3840,1280]})",
      R"({"op":"pointer","x":0.25,"y":0.75})",
      R"({"op":"pointer_relative","dx":-3.5,"dy":12.0})",
      R"({"op":"button","button":2,"down":true})",
      R"({"op":"scroll","dx":-30.0,"dy":150.0})",
      R"({"op":"key","code":28,"down":true})",
      R"({"op":"key","code":28,"down":false})",
      "{\"op\":\"char\",\"c\":\"\xC3\xA9\"}",
      "{\"op\":\"char\",\"c\":\"\xF0\x9F\x98\x80\"}",
      R"({"op":"button","button":2,"down":false})",
      R"({"op":"set_monitor","rect":null})",
      R"({"op":"flush_held"})",
  };
  ASSERT_TRUE(s->wait_for([&](const auto& lines) { return input_requests(lines).size() >= expected.size(); }))
      << ::testing::PrintToString(s->lines());
  EXPECT_EQ(input_requests(s->lines()), expected);
  EXPECT_TRUE(client_of(backend).alive());
}

TEST_F(HelperInputBackend, ADeadClientDropsEveryOperationWithoutWaiting) {
  // The start's poll is answered, the next one never: the request thread
  // then sits in its reply wait while the queue fills.
  auto s = start({"--answers", "1"});
  auto backend = connect();
  ASSERT_TRUE(s->wait_for([](const auto& l) { return testing::count_of(l, stub::kRequestPrefix) >= 2; }));
  for (std::size_t i = 0; i < client::kQueueCapacity; ++i) backend.key(30, i % 2 == 0);
  EXPECT_TRUE(client_of(backend).alive());
  backend.key(31, true);  // one more than the queue holds
  EXPECT_FALSE(client_of(backend).alive());

  auto every_operation = [&] {
    const auto began = platform::MonoClock::now();
    backend.set_monitor(kLeftTarget);
    backend.pointer(0.5, 0.5);
    backend.pointer_relative(1, 1);
    backend.button(0, true);
    backend.scroll(0, 100);
    backend.key(30, true);
    backend.character(U'x');
    backend.flush_held();
    return platform::MonoClock::now() - began;
  };
  // The thread is still waiting for its 20 s reply; nothing here waits with it.
  EXPECT_LT(every_operation(), 1s);
  const auto before_end = s->request_texts();
  // The worker goes; the thread's wait fails and it ends.
  s.reset();
  EXPECT_LT(every_operation(), 1s);
  EXPECT_FALSE(client_of(backend).alive());
  const std::string state = Request{Request::State{}}.encode();
  EXPECT_EQ(before_end, (std::vector<std::string>{state, state}));
}

}  // namespace
}  // namespace kestrune::desktop_helper

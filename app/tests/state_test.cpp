/*
 * Checks the app's shared state from three sides: the default stream settings, the cells' start
 * values and independence, and the manager that stores a value and finds it again by its type. The
 * environment comes in as a lookup built from a map, so the DISPLAY under test does not depend on
 * the machine. The two death tests run the fatal call in a child process and match its error
 * output.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/state/app_state.hpp"
#include "kestrune-core/portmap/controller.hpp"
#include "app/state/pending_approvals.hpp"
#include "app/state/state_manager.hpp"
#include "support/env.hpp"

namespace kestrune::app::state {
namespace {

using app::testing::env_of;

TEST(StreamSettings, DefaultsTakeTheDisplayFromTheEnvironment) {
  StreamSettings want;
  want.capture = "auto";
  want.encoder = "auto";
  want.display = ":0.0";
  want.vaapi_device = "/dev/dri/renderD128";
  want.width = 1920;
  want.height = 1080;
  want.fps = 60;
  want.bitrate_kbps = 30000;
  want.hdr = false;
  EXPECT_EQ(default_stream_settings(env_of({})), want);
  want.display = ":7";
  EXPECT_EQ(default_stream_settings(env_of({{"DISPLAY", ":7"}})), want);
}

TEST(AppStateCells, StartValues) {
  auto s = AppState::create(env_of({{"DISPLAY", ":3"}}));
  EXPECT_EQ(s->stream_settings->get().display, ":3");
  EXPECT_EQ(s->session_password->get(), "");
  EXPECT_TRUE(s->sessions->with([](const ViewerSessions& m) { return m.empty(); }));
  EXPECT_EQ(s->session_counter->load(), 0u);
  EXPECT_TRUE(s->pending_approvals->with([](const auto& m) { return m.empty(); }));
  EXPECT_EQ(s->node->get(), nullptr);
  EXPECT_FALSE(s->port_map_slot->with([](const auto& h) { return h.has_value(); }));
  EXPECT_EQ(s->local_caps->get(), nullptr);
  EXPECT_EQ(s->node_port->load(), 0);
  EXPECT_FALSE(s->no_tray->load());
  EXPECT_TRUE(s->controller_order->get().empty());
  EXPECT_TRUE(s->controller_emulation->get().empty());
  EXPECT_EQ(s->pane_count->get(), 1u);
  EXPECT_EQ(s->active_play_session->load(), 0u);
  const auto settings = s->settings->get();
  auto want = core::config::Config::default_config();
  EXPECT_EQ(settings, want);
  EXPECT_TRUE(settings.request_admin);
}

// The cells are held by shared pointers, so the two copied out of the inner block keep working
// after the record itself is released.
TEST(AppStateCells, ACellOutlivesTheRecordAndLocksOnItsOwn) {
  std::shared_ptr<Locked<std::string>> password;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  {
    auto s = AppState::create(env_of({}));
    password = s->session_password;
    counter = s->session_counter;
    // Holding one cell's lock leaves the others free.
    s->settings->with([&](core::config::Config&) {
      // The join happens inside the settings lock. If the cells shared one lock, set() would wait
      // for it while this thread waits for the join, and the test would hang instead of failing.
      std::thread other([&] { s->session_password->set("from another thread"); });
      other.join();
    });
  }
  EXPECT_EQ(password->get(), "from another thread");
  std::thread a([&] { for (int i = 0; i < 1000; ++i) counter->fetch_add(1); });
  std::thread b([&] { for (int i = 0; i < 1000; ++i) counter->fetch_add(1); });
  a.join();
  b.join();
  // Two threads add 1000 each; an increment that was not atomic could lose some and end below
  // 2000.
  EXPECT_EQ(counter->load(), 2000u);
}

TEST(StateManager, AnswersTheManagedState) {
  StateManager states;
  EXPECT_EQ(states.try_get<AppState>(), nullptr);
  auto s = AppState::create(env_of({}));
  states.manage(s);
  // Comparing addresses shows that the lookup returns the managed object itself, not a copy.
  EXPECT_EQ(&states.get<AppState>(), s.get());
}

TEST(StateManagerDeathTest, LookupBeforeManagingNamesTheType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateManager states;
  // The expected name starts with kestrune_app, unlike the C++ namespace kestrune::app, so a name
  // derived from the namespace would not match.
  EXPECT_DEATH(states.get<AppState>(), "kestrune_app::state::AppState");
}

TEST(StateManagerDeathTest, ManagingASecondValueIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateManager states;
  states.manage(AppState::create(env_of({})));
  EXPECT_DEATH(states.manage(AppState::create(env_of({}))), "state managed twice: kestrune_app::state::AppState");
}

}  // namespace
}  // namespace kestrune::app::state

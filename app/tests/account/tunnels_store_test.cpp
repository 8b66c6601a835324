// The process's tunnel store over a data folder of the test's own, with a
// signed-in user set in the account state and the events seen through the
// account's emit hook.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/account/account.hpp"
#include "app/account/tunnels/store.hpp"
#include "app/caps/stream_caps_reply.hpp"
#include "app/i18n/tr.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/state_manager.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/env.hpp"

namespace kestrune::app::account::tunnels {
namespace {

namespace log = core::log;

// These tests drive the tunnel store through its free functions and check three outcomes: the
// entries in memory, the text on disk and the events emitted. The fixture points the home folder
// into the test's own directory, then drops the loaded store before and after each test, because
// the store outlives a fixture. A stored file has to be written before the store's first use, or
// after another forget_for_tests, for the load to see it. The last two tests parse target texts
// and need no store.
class TunnelsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_for_tests();
    dir_ = app::testing::test_dir();
    env_ = app::testing::env_of({{"KESTRUNE_HOME", (dir_ / "home").string()}});
    manage(states_, env_);
    app_.states = &states_;
    app_.env = env_;
    Hooks hooks;
    // Only the event's name is kept. The hook takes the same lock as event_count, so a count never
    // reads the list while it grows.
    hooks.emit = [this](std::string_view event, const core::json::Value&) {
      std::scoped_lock lock(mu_);
      events_.emplace_back(event);
    };
    state(app_).set_hooks(hooks);
    // The path is derived from app_.env, so it can only be asked for once the environment is in
    // place.
    path_ = file_path(app_);
  }
  void TearDown() override { forget_for_tests(); }

  // A second call replaces the user, which is how a test switches from one account to another
  // without signing out.
  void sign_in(std::string user) {
    state(app_).with([&](Account::Fields& f) {
      f.file.token = "token";
      f.file.user = core::config::User{std::move(user), "a@b.test", std::nullopt, true};
    });
  }
  // The guest flag is left as it is; only the token and the user go.
  void sign_out() {
    state(app_).with([](Account::Fields& f) {
      f.file.token.reset();
      f.file.user.reset();
    });
  }
  // The text goes to disk byte for byte, past the store's own writer, so malformed files can be
  // set up as well.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::size_t event_count() {
    std::scoped_lock lock(mu_);
    return events_.size();
  }
  // The lambda returns the vector by value, so callers inspect a copy and not the store's own
  // list.
  std::vector<TunnelEntry> entries() {
    return with_store(app_, [](Store& s) { return s.entries; });
  }

  std::filesystem::path dir_;
  core::fs::EnvLookup env_;
  // app_ points at this object. Declared before app_, it is also destroyed after it.
  state::StateManager states_;
  shell::AppHandle app_;
  std::filesystem::path path_;
  // Guards events_, which the emit hook appends to.
  std::mutex mu_;
  std::vector<std::string> events_;
};

// One file text and the entries it must load as. An empty want means that the whole file was
// rejected.
struct TunnelsStoreLoadCase {
  const char* name;
  const char* file;
  std::vector<TunnelEntry> want;
};

// Left-out members get defaults: tls false, enabled true and an empty user. One faulty entry costs
// the whole list: in the third case entry "a" is complete, yet the missing port of "b" leaves
// nothing. 70000 fails because a port ends at 65535.
TEST_F(TunnelsStore, LoadsAllOrNothing) {
  const std::vector<TunnelsStoreLoadCase> cases = {
      {"no enabled, no user", R"({"tunnels":[{"id":"a","host":"h","port":1}]})",
       {TunnelEntry{"a", {"h", 1, false}, true, ""}}},
      {"tls and owner", R"({"tunnels":[{"id":"a","host":"h","port":2,"tls":true,"enabled":false,"user":"u2"}]})",
       {TunnelEntry{"a", {"h", 2, true}, false, "u2"}}},
      {"an entry without port", R"({"tunnels":[{"id":"a","host":"h","port":1},{"id":"b","host":"h"}]})", {}},
      {"duplicate member", R"({"tunnels":[{"id":"a","host":"h","port":1,"port":2}]})", {}},
      {"port 70000", R"({"tunnels":[{"id":"a","host":"h","port":70000}]})", {}},
      {"trailing text", R"({"tunnels":[{"id":"a","host":"h","port":1}]} x)", {}},
      {"not JSON", "{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the store would still hold the previous case's entries and the new file would
    // not be read.
    forget_for_tests();
    write_file(c.file);
    EXPECT_EQ(entries(), c.want);
  }
}

// Having no owner does not mean serving nobody in particular: a user must still be signed in, so
// the same entry answers false first and then true for u1 and for u2.
TEST_F(TunnelsStore, AnEntryWithoutUserServesEveryUser) {
  write_file(R"({"tunnels":[{"id":"web","host":"h","port":1}]})");
  EXPECT_FALSE(any_for_current_user(app_));  // signed out
  sign_in("u1");
  EXPECT_TRUE(any_for_current_user(app_));
  sign_in("u2");
  EXPECT_TRUE(any_for_current_user(app_));
  EXPECT_TRUE(find_target(app_, "web").has_value());
}

// The entry lacks its port, so the load yields an empty store. The service switch of the rejected
// file is lost with it: the file said true, the next save writes false.
TEST_F(TunnelsStore, ABadFileIsOverwrittenByTheNextSave) {
  write_file(R"({"tunnels":[{"id":"a","host":"h"}],"service":true})");
  add_local(app_, "b", {"db", 5432, false}, "");
  EXPECT_EQ(read_file(path_), (TunnelsFile{{TunnelEntry{"b", {"db", 5432, false}, true, ""}}, false}));
}

TEST_F(TunnelsStore, WritesTheExactText) {
  // Nothing is written until an operation changes the store.
  disable_local(app_, "none");
  // Disabling an unknown id changes nothing, so it must not create the file.
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Adding and removing again leaves a file with an empty list, which shows the form without
  // entries: two-space indent and no line break at the end.
  add_local(app_, "x", {"h", 1, false}, "");
  remove_local(app_, "x");
  EXPECT_EQ(app::testing::slurp(path_), "{\n  \"tunnels\": [],\n  \"service\": false\n}");

  add_local(app_, "a", {"cam", 443, true}, "u1");
  add_local(app_, "b", {"fe80::1", 80, false}, "");
  // The user member is written only when there is an owner: "a" has one, "b" has none. An IPv6
  // host is stored without brackets.
  EXPECT_EQ(app::testing::slurp(path_),
            "{\n"
            "  \"tunnels\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"host\": \"cam\",\n"
            "      \"port\": 443,\n"
            "      \"tls\": true,\n"
            "      \"enabled\": true,\n"
            "      \"user\": \"u1\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"host\": \"fe80::1\",\n"
            "      \"port\": 80,\n"
            "      \"tls\": false,\n"
            "      \"enabled\": true\n"
            "    }\n"
            "  ],\n"
            "  \"service\": false\n"
            "}");
}

// The switch must survive a save caused by something else, here an added entry.
TEST_F(TunnelsStore, AStoredServiceSwitchStaysAndIsSavedAgain) {
  write_file(R"({"tunnels":[],"service":true})");
  EXPECT_TRUE(service_flag(app_));
  add_local(app_, "a", {"h", 1, false}, "");
  EXPECT_TRUE(read_file(path_).service);
}

// A repeated id does not make a file invalid. Lookup and upsert both take the first copy: upsert
// turns "first" into "third" in its place and leaves "second" alone.
TEST_F(TunnelsStore, OneIdTwice) {
  write_file(R"({"tunnels":[{"id":"a","host":"first","port":1},{"id":"a","host":"second","port":2}]})");
  sign_in("u1");
  ASSERT_TRUE(find_target(app_, "a"));
  EXPECT_EQ(find_target(app_, "a")->host, "first");
  upsert_local(app_, "a", {"third", 3, false}, "u1");
  // The entry was loaded as enabled and upsert keeps that flag, while target and owner are
  // replaced.
  EXPECT_EQ(entries()[0], (TunnelEntry{"a", {"third", 3, false}, true, "u1"}));
  EXPECT_EQ(entries()[1].target.host, "second");
}

// Both operations erase all copies of the id. Add then appends its new entry at the end, so a, b,
// a becomes b, a.
TEST_F(TunnelsStore, RemoveTakesEveryCopyAndAddLeavesOne) {
  const char* twice = R"({"tunnels":[{"id":"a","host":"h","port":1},{"id":"b","host":"h","port":1},{"id":"a","host":"h","port":2}]})";
  write_file(twice);
  remove_local(app_, "a");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].id, "b");

  // The first half already changed the store and saved it, so the second half has to load the
  // original text afresh.
  forget_for_tests();
  write_file(twice);
  add_local(app_, "a", {"new", 9, true}, "u1");
  const auto after = entries();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, "b");
  EXPECT_EQ(after[1], (TunnelEntry{"a", {"new", 9, true}, true, "u1"}));
}

// An upsert that finds no entry appends a disabled one, unlike add_local, whose entries start
// enabled.
TEST_F(TunnelsStore, UpsertOfANewIdIsDisabled) {
  upsert_local(app_, "n", {"h", 1, false}, "u1");
  EXPECT_EQ(read_file(path_).tunnels, (std::vector<TunnelEntry>{{"n", {"h", 1, false}, false, "u1"}}));
}

TEST_F(TunnelsStore, LookupsFollowTheOwnerRule) {
  // The four entries differ in what the lookups check: one disabled without owner, one of u1, one
  // with the same id in upper case and no owner, and one of u2.
  write_file(R"({"tunnels":[)"
             R"({"id":"web","host":"w","port":1,"enabled":false},)"
             R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","host":"s","port":2,"user":"u1"},)"
             R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","host":"upper","port":3},)"
             R"({"id":"other","host":"o","port":4,"user":"u2"}]})");
  // These bytes, written as lower-case hex with the usual dashes, give the id of u1's entry: 0f 1e
  // 2d 3c becomes "0f1e2d3c", and so on.
  const std::array<std::uint8_t, 16> stream = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                               0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  EXPECT_FALSE(find_target(app_, "web"));  // signed out
  EXPECT_FALSE(target_for_stream(app_, stream));
  sign_in("u1");
  // A disabled tunnel, found by any ASCII case.
  ASSERT_TRUE(find_target(app_, "WEB"));
  EXPECT_EQ(find_target(app_, "WEB")->host, "w");
  // The entry exists but belongs to u2, so for u1 it counts as not found.
  EXPECT_FALSE(find_target(app_, "other"));
  ASSERT_TRUE(target_for_stream(app_, stream));
  EXPECT_EQ(target_for_stream(app_, stream)->host, "s");

  // The stream lookup takes neither a disabled entry nor another case.
  disable_local(app_, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  ASSERT_TRUE(find_target(app_, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  // The enabled upper-case entry has no owner and would serve u1, but the stream lookup compares
  // the id exactly and does not fall back to it.
  EXPECT_FALSE(target_for_stream(app_, stream));

  sign_in("u2");
  // Another user skips u1's entry and reaches the owner-less one of another case.
  ASSERT_TRUE(find_target(app_, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  EXPECT_EQ(find_target(app_, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")->host, "upper");
  EXPECT_TRUE(find_target(app_, "other"));
  EXPECT_TRUE(any_for_user(app_, "u9"));  // the owner-less entries
  sign_out();
  EXPECT_FALSE(any_for_current_user(app_));
}

TEST_F(TunnelsStore, TheHostOffersForwardOnlyWithATunnelOfTheSignedInUser) {
  // Each call collects into a new list and compares the whole of it, so true means that forward is
  // the one feature pushed.
  const auto offers_forward = [this] {
    std::vector<std::string> features;
    caps::push_forward_feature(caps::app_feature_sources(app_), features);
    return features == std::vector<std::string>{std::string(core::service::wire::kFeatureForward)};
  };
  // An entry of u2 exists before u1 signs in, so the first check shows that another user's tunnel
  // does not count.
  add_local(app_, "a", {"h", 1, false}, "u2");
  sign_in("u1");
  EXPECT_FALSE(offers_forward());
  add_local(app_, "b", {"h", 1, false}, "u1");
  EXPECT_TRUE(offers_forward());
  sign_out();
  EXPECT_FALSE(offers_forward());
  // A guest flag without a user is not enough, even though the entry added next is open to every
  // signed-in user.
  state(app_).with([](Account::Fields& f) { f.file.guest = true; });
  add_local(app_, "c", {"h", 1, false}, "");
  EXPECT_FALSE(offers_forward());  // a guest device with an owner-less entry
}

TEST_F(TunnelsStore, SocketStateEmitsOnlyOnAChangeAndLogoutAlways) {
  EXPECT_EQ(socket_state_name(app_), "off");
  // The state is off already, so setting it again must not emit.
  set_socket_state(app_, SocketState::Off);
  EXPECT_EQ(event_count(), 0u);
  set_socket_state(app_, SocketState::Connecting);
  EXPECT_EQ(socket_state_name(app_), "connecting");
  set_socket_state(app_, SocketState::Online);
  EXPECT_EQ(socket_state_name(app_), "online");
  set_socket_state(app_, SocketState::Online);
  // Three calls since the last count, two changes: connecting and online. The repeated online is
  // silent.
  EXPECT_EQ(event_count(), 2u);

  bool stopped = false;
  // The handle is built from the function that stops the task, so the flag shows whether the
  // logout called it.
  with_store(app_, [&](Store& s) { s.socket_task = TaskHandle([&] { stopped = true; }); });
  clear_on_logout(app_);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(socket_state_name(app_), "off");
  // Stopping the task and going from online to off count as one event, not two.
  EXPECT_EQ(event_count(), 3u);
  // Nothing is left to change here, yet a logout still emits, which raises the count from 3 to 4.
  clear_on_logout(app_);
  EXPECT_EQ(event_count(), 4u);
  for (const auto& e : events_) EXPECT_EQ(e, kTunnelsChangedEvent);
}

TEST_F(TunnelsStore, MarkUnavailableForgetsTheTaskWithoutStoppingIt) {
  bool stopped = false;
  with_store(app_, [&](Store& s) {
    s.socket_task = TaskHandle([&] { stopped = true; });
    s.socket_state = SocketState::Online;
  });
  // The handle is dropped without its stop function being called, so letting go of a TaskHandle
  // does not by itself stop the task.
  mark_unavailable(app_);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(event_count(), 1u);
  EXPECT_TRUE(with_store(app_, [](Store& s) { return s.unavailable && !s.socket_task; }));
  // With the handle gone the logout has nothing to stop, but it does reset the unavailable flag.
  clear_on_logout(app_);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(with_store(app_, [](Store& s) { return s.unavailable; }));
}

TEST_F(TunnelsStore, TheSignOutHookClearsTheTunnelFeature) {
  install(app_);
  const auto hooks = state(app_).hooks();
  // The hook is called below, so the test ends here if install did not set it.
  ASSERT_TRUE(hooks.clear_tunnels);
  add_local(app_, "a", {"h", 1, false}, "");
  set_socket_state(app_, SocketState::Online);
  hooks.clear_tunnels();
  EXPECT_EQ(socket_state_name(app_), "off");
  EXPECT_EQ(entries().size(), 1u);  // the entries stay
}

TEST_F(TunnelsStore, AFailedSaveIsLoggedOnceAndMemoryKept) {
  // The tests run as root, whom a read-only folder does not stop: a file
  // where the data folder should be does.
  std::filesystem::create_directories(path_.parent_path().parent_path());
  std::ofstream(path_.parent_path(), std::ios::binary) << "x";
  // The sink has to exist before the add, whose save is the one that fails.
  log::CaptureSink cap;
  add_local(app_, "a", {"h", 1, false}, "");
  const auto records = cap.records();
  std::size_t warns = 0;
  for (const auto& r : records) {
    // Other records may be captured too; only the write failure is counted.
    if (r.message != kWriteFailedLog) continue;
    ++warns;
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "kestrune_app::account::tunnels");
    EXPECT_TRUE(r.field("error").has_value());
  }
  EXPECT_EQ(warns, 1u);
  // The entry stays usable in memory although it never reached the disk.
  EXPECT_EQ(entries().size(), 1u);
}

struct TunnelsParseCase {
  const char* text;
  Target want;
};

// The scheme sets tls and the default port: 443 for https, otherwise 80. Scheme and host are
// lowered, and path, query and fragment are cut. Digits alone are a port on localhost. In an IPv6
// address without brackets the last group is the port: "fe80::1:8443" gives fe80::1 and 8443.
// Outer spaces are trimmed, Unicode ones included.
TEST(TunnelsParseTarget, TheGoodForms) {
  const std::vector<TunnelsParseCase> cases = {
      {"HTTPS://Camera", {"camera", 443, true}},
      {"http://192.168.1.10:8080/admin?x=1", {"192.168.1.10", 8080, false}},
      {"8123", {"localhost", 8123, false}},
      {"[fe80::1]:8443", {"fe80::1", 8443, false}},
      {"[fe80::1]", {"fe80::1", 80, false}},
      {"fe80::1:8443", {"fe80::1", 8443, false}},
      {"camera:+80", {"camera", 80, false}},
      {"  \u3000cam_1.local#frag\u00a0\t", {"cam_1.local", 80, false}},
      {"https://db:5432", {"db", 5432, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_target(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

// Each failure gives the same translated text, whatever was wrong. "fe80::1" fails because an IPv6
// address without brackets needs a port after it, and "cam:8o" because its port holds a letter.
TEST(TunnelsParseTarget, EveryFailureIsTheBadTargetText) {
  const std::string bad = i18n::tr_owned(kBadTargetKey);
  // Guards the comparison below: with an empty text, an empty error would pass as the right one.
  ASSERT_FALSE(bad.empty());
  for (const char* text : {"ftp://camera", "camera:", "camera:0", "camera:70000", "camera:-1", ":8080", "[::1",
                           "[::1]x", "user@camera", "http://user@camera:80", "my camera:80", "fe80::1", "", "   ",
                           "http://", "camera:+", "[]:80", "[fe80::1]:", "cam:8o"}) {
    SCOPED_TRACE(text);
    auto r = parse_target(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), bad);
  }
  // The host may have at most 253 characters, so 254 is the first length refused.
  EXPECT_FALSE(parse_target(std::string(254, 'a') + ":80").ok());
  EXPECT_TRUE(parse_target(std::string(253, 'a') + ":80").ok());
}

}  // namespace
}  // namespace kestrune::app::account::tunnels

// The share box table and its commands over a real AppState: ids, the
// duplicate and limit rules, the peer's lists, the end of a session, the
// host's files-off sessions and the 4 s re-announce.

#include "app/sharebox/sharebox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "app/tests/support/dispatch.hpp"
#include "app/tests/support/env.hpp"
#include "app/tests/viewer/sim_app.hpp"

namespace kestrune::app::sharebox {
namespace sharebox_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Session ids of this file only, so boxes of other tests never meet.
std::uint64_t fresh_id() {
  // The tests share one rig and its table, so an id must not come back within a run: boxes left by
  // an earlier test stay under their own ids.
  static std::atomic<std::uint64_t> next{910'000};
  return next++;
}

// One application with the share box commands registered, driven through the dispatcher as JSON. A
// test adds a session of either side, keeps the receiving end of its queue to see what the peer
// would get, and reads page events from sim.
struct BoxRig {
  BoxRig() {
    states.manage(state);
    app = sim.handle();
    app.states = &states;
    register_commands(registry, app);
    // The dispatcher gets its own copy of the registry, so the commands must be registered before
    // this line; later additions to registry would not reach it.
    dispatcher = std::make_unique<commands::Dispatcher>(std::make_shared<const commands::Registry>(registry),
                                                        core::runtime::executor(), &core::runtime::process_runtime());
  }

  // A host session with its outgoing queue.
  core::runtime::Receiver<wire::DataMsg> host_session(std::uint64_t id, bool no_files = false) {
    // A host session needs both entries under the same id: this one carries the files-off flag,
    // the sender table carries the queue.
    state->session_registry->insert(id, host::new_registry_entry("Desk", 0, false, no_files));
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
    state->sender_table->insert(id, tx);
    // The explicit move is needed because rx is a structured binding, which a return statement
    // does not move by itself.
    return std::move(rx);
  }
  core::runtime::Receiver<wire::DataMsg> viewer_session(std::uint64_t id) {
    auto s = std::make_shared<play::PlaySession>();
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
    // On the viewer side the queue belongs to the play session itself and not to the sender table.
    s->data_queue = tx;
    play::insert_session(*state, id, s);
    return std::move(rx);
  }

  // The size is the number of bytes written and comes back as the size in the item. The stream is
  // a temporary, closed at the end of its statement, so the file is complete before its path is
  // used.
  std::string file(const std::string& name, std::size_t size = 3) {
    auto p = root / name;
    std::ofstream(p) << std::string(size, 'x');
    return p.string();
  }

  std::pair<bool, std::string> call(std::string command, std::string args) {
    auto reply = testing::dispatch_command(*dispatcher, command, std::move(args), state);
    auto r = testing::reply_within(reply, 20s);
    // An ASSERT cannot be used in a function that returns a value; the exception ends the test as
    // a failure instead.
    if (!r) throw std::runtime_error("no answer");
    return {r->ok, std::move(r->json)};
  }
  std::pair<bool, std::string> add(bool host, std::uint64_t id, const std::vector<std::string>& paths) {
    // For a host session 910000 and one path this gives {"host":true,"id":910000,"paths":["..."]},
    // with the paths escaped by the JSON writer.
    return call("box_add", R"({"host":)" + std::string(host ? "true" : "false") + R"(,"id":)" + std::to_string(id) +
                               R"(,"paths":)" + json::to_text(paths) + "}");
  }

  // The order of these members matters: env reads root and state reads env while they are being
  // initialized, and the constructor body uses them all.
  std::filesystem::path root = testing::test_dir();
  core::fs::EnvLookup env = testing::env_of({{"KESTRUNE_HOME", (root / "state").string()}});
  testing::SimApp sim{{"share-box"}};
  state::StateManager states;
  std::shared_ptr<state::AppState> state = state::AppState::create(env);
  shell::AppHandle app;
  commands::Registry registry;
  std::unique_ptr<commands::Dispatcher> dispatcher;
};

// The re-announce task keeps the handle of the first announce for the life
// of the process, so the application it names outlives every test here.
BoxRig& fresh_rig() {
  static BoxRig* rig = new BoxRig();
  // Each test gets an empty folder for its files, so names like a.txt can repeat. The environment
  // was made from the first root and keeps pointing there.
  rig->root = testing::test_dir();
  // Forgets the events of earlier tests, so the counts given to wait_for start from zero.
  rig->sim.clear();
  return *rig;
}

// Takes what is queued at this moment without waiting, and leaves the queue empty so that the next
// call sees only newer messages.
std::vector<wire::DataMsg> drain(core::runtime::Receiver<wire::DataMsg>& rx) {
  std::vector<wire::DataMsg> out;
  while (auto m = rx.try_receive()) out.push_back(std::move(*m));
  return out;
}

// Expected answers go through the JSON writer for BoxState, so the tests compare whole texts and
// leave the layout to that writer.
std::string state_json(bool host, std::uint64_t id, const std::vector<BoxItem>& mine,
                       const std::vector<BoxItem>& theirs = {}) {
  return json::to_text(BoxState{host, id, mine, theirs});
}

TEST(ShareBox, IdsCountOnAndAreNeverReused) {
  auto& rig = fresh_rig();
  const auto id = fresh_id();
  auto rx = rig.host_session(id);
  const auto a = rig.file("a.txt", 1), b = rig.file("b.txt", 2), c = rig.file("c.txt", 3), d = rig.file("d.txt", 4);
  ASSERT_TRUE(rig.add(true, id, {a, b, c}).first);
  auto removed = rig.call("box_remove", R"({"host":true,"id":)" + std::to_string(id) + R"(,"item":2})");
  EXPECT_EQ(removed.second, state_json(true, id, {{1, "a.txt", 1}, {3, "c.txt", 3}}));
  auto added = rig.add(true, id, {d});
  // After 1, 2 and 3 were given and 2 was removed, the next file gets 4: a freed number is not
  // handed out again, so an id the peer still holds cannot come to mean another file.
  EXPECT_EQ(added.second, R"({"box":)" + state_json(true, id, {{1, "a.txt", 1}, {3, "c.txt", 3}, {4, "d.txt", 4}}) +
                              R"(,"skipped":0})");
  // Each change was announced to the peer and told to the page.
  auto sent = drain(rx);
  ASSERT_FALSE(sent.empty());
  // Only the last message is compared, as the re-announce task may put extra copies of a list into
  // the same queue.
  EXPECT_EQ(std::get<wire::BoxList>(sent.back()).items, (std::vector<BoxItem>{{1, "a.txt", 1}, {3, "c.txt", 3}, {4, "d.txt", 4}}));
  // Three changes were made, add, remove and add, with one event for each.
  EXPECT_TRUE(rig.sim.wait_for(3));
}

TEST(ShareBox, DuplicatesFoldersAndMissingPathsAreNotSkipped) {
  auto& rig = fresh_rig();
  const auto id = fresh_id();
  auto rx = rig.host_session(id);
  const auto a = rig.file("a.txt");
  fs::create_directories(rig.root / "folder");
  // The same file spelled with an extra "." folder, so comparing the path texts as given would not
  // find the duplicate.
  const auto dotted = (rig.root / "." / "a.txt").string();
  auto got = rig.add(true, id, {a, a, dotted, (rig.root / "folder").string(), (rig.root / "missing").string()});
  // Five paths leave one item and still give skipped 0: that number counts what the size limit
  // kept out, not duplicates, folders or missing files.
  EXPECT_EQ(got.second, R"({"box":)" + state_json(true, id, {{1, "a.txt", 3}}) + R"(,"skipped":0})");
  // The duplicate rule also covers files already in the box from an earlier call; the item keeps
  // id 1.
  got = rig.add(true, id, {a});
  EXPECT_EQ(got.second, R"({"box":)" + state_json(true, id, {{1, "a.txt", 3}}) + R"(,"skipped":0})");
}

TEST(ShareBox, TheSixThousandByteLimitStopsAtTheFirstMisfit) {
  auto& rig = fresh_rig();
  const auto id = fresh_id();
  auto rx = rig.host_session(id);
  // Each item is about 230 bytes of JSON: 25 fit, the 27th cannot.
  std::vector<std::string> paths;
  // The letter repeats after 26 files, but the number at the end keeps the names apart, so no file
  // counts as a duplicate.
  for (int i = 0; i < 30; ++i) paths.push_back(rig.file(std::string(200, 'a' + (i % 26)) + std::to_string(i)));
  paths.push_back(rig.file("s"));  // small, but after the stop
  auto got = rig.add(true, id, paths);
  ASSERT_TRUE(got.first);
  auto parsed = json::Value::parse(got.second).value();
  const auto& mine = *parsed.find("box")->find("mine");
  const auto kept = mine.if_array()->size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 30u);
  // There are 31 paths in all. If 25 are kept, skipped is 6: the five other long names and the
  // small one, which is not tried after the stop.
  EXPECT_EQ(parsed.find("skipped")->as_u64(), paths.size() - kept) << "the small one after the stop counts too";
  auto snap = snapshot(true, id);
  EXPECT_LE(list_json_len(snap.mine), kMineJsonLimitBytes);
  auto one_more = snap.mine;
  // Items are kept in the order given, so paths[kept] is the first one refused and would have had
  // id kept + 1. Adding it by hand must break the limit, which proves that the stop did not come
  // too early.
  one_more.push_back(BoxItem{static_cast<std::uint32_t>(kept + 1), fs::path(paths[kept]).filename().string(), 3});
  EXPECT_GT(list_json_len(one_more), kMineJsonLimitBytes);
}

TEST(ShareBox, StateRemoveAndGetForUnknownThings) {
  auto& rig = fresh_rig();
  const auto id = fresh_id();
  // Asking for the state of an unknown session is not an error; it answers an empty box.
  EXPECT_EQ(rig.call("box_state", R"({"host":false,"id":)" + std::to_string(id) + "}").second, state_json(false, id, {}));
  auto rx = rig.viewer_session(id);
  // The id now has a session but no item 9. The removal still succeeds and answers the unchanged,
  // empty state.
  auto removed = rig.call("box_remove", R"({"host":false,"id":)" + std::to_string(id) + R"(,"item":9})");
  EXPECT_EQ(removed, std::make_pair(true, state_json(false, id, {})));
  // The re-announce task may add its own copy of the same empty list.
  auto sent = drain(rx);
  ASSERT_FALSE(sent.empty()) << "still announced";
  for (const auto& m : sent) EXPECT_TRUE(std::get<wire::BoxList>(m).items.empty());
  // Adding needs a live session, unlike reading the state. The quotes are part of the expected
  // text because the error is a JSON string.
  EXPECT_EQ(rig.add(false, fresh_id(), {rig.file("x")}).second, "\"session not found\"");
  EXPECT_EQ(rig.call("box_get", R"({"host":false,"id":)" + std::to_string(fresh_id()) + R"(,"item":1})").second,
            "\"session not found\"");
  // The answer is null as soon as the request is on its way to the peer; this side does not check
  // whether the peer has item 1.
  EXPECT_EQ(rig.call("box_get", R"({"host":false,"id":)" + std::to_string(id) + R"(,"item":1})"),
            std::make_pair(true, std::string("null")));
  std::vector<std::uint32_t> asked;
  for (const auto& m : drain(rx)) {
    // Repeated lists may sit in the same queue, so only the requests are collected, and there must
    // be exactly one.
    if (std::holds_alternative<wire::BoxGet>(m)) asked.push_back(std::get<wire::BoxGet>(m).id);
  }
  EXPECT_EQ(asked, std::vector<std::uint32_t>{1});
}

TEST(ShareBox, ARepeatedPeerListGivesOneEvent) {
  auto& rig = fresh_rig();
  const auto id = fresh_id();
  const wire::BoxList list{{{5, "r.txt", 10}}};
  on_box_get(rig.app, false, id, wire::DataMsg{list});
  on_box_get(rig.app, false, id, wire::DataMsg{list});
  on_box_get(rig.app, false, id, wire::DataMsg{list});
  // A different list afterwards is the marker: its event comes second.
  const wire::BoxList other{{{6, "s.txt", 11}}};
  on_box_get(rig.app, false, id, wire::DataMsg{other});
  // Events of the repeated lists would come before the marker, so waiting for two and finding the
  // marker second shows that they gave none.
  ASSERT_TRUE(rig.sim.wait_for(2));
  auto events = rig.sim.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, state_json(false, id, {}, {{5, "r.txt", 10}}));
  EXPECT_EQ(events[1].second, state_json(false, id, {}, {{6, "s.txt", 11}}));
}

TEST(ShareBox, TheEndOfASessionEmptiesItsBoxOnce) {
  auto& rig = fresh_rig();
  const auto id = fresh_id();
  // A list from the peer is enough to create a box, and it gives the first of the two expected
  // events.
  on_box_get(rig.app, true, id, wire::DataMsg{wire::BoxList{{{1, "a", 1}}}});
  ASSERT_TRUE(rig.sim.wait_for(1));
  // The first call empties the box and tells the page. The second finds no box any more and stays
  // silent, as does the call for an id that never had one.
  emit_state(rig.app, true, id);
  emit_state(rig.app, true, id);
  emit_state(rig.app, true, fresh_id());  // never had a box
  ASSERT_TRUE(rig.sim.wait_for(2));
  auto events = rig.sim.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second, state_json(true, id, {}));
  // After the end a snapshot is an empty state under the same id, just as for a session that never
  // existed.
  EXPECT_EQ(snapshot(true, id), (BoxState{true, id, {}, {}}));
}

TEST(ShareBox, AFilesOffHostSessionGetsNoListAndAnUnknownItemNothing) {
  auto& rig = fresh_rig();
  const auto id = fresh_id();
  auto rx = rig.host_session(id, true);
  ASSERT_TRUE(rig.add(true, id, {rig.file("a")}).first);
  // The queue is in the sender table, yet no sender is given out: the files-off flag of the
  // session decides. The add itself succeeded, so the box is filled on this side only.
  EXPECT_FALSE(peer_sender(rig.app, true, id));
  EXPECT_TRUE(drain(rx).empty());
  // A second session with files allowed, so that silence here comes from the unknown item and not
  // from the flag.
  const auto open = fresh_id();
  auto open_rx = rig.host_session(open);
  // An unknown item is answered (or not) before on_box_get returns.
  on_box_get(rig.app, true, open, wire::DataMsg{wire::BoxGet{42}});
  EXPECT_TRUE(drain(open_rx).empty()) << "nothing for an item that is not in the box";
}

TEST(ShareBox, AnnouncedBoxesAreSentAgainEveryFourSeconds) {
  auto& rig = fresh_rig();
  const auto id = fresh_id();
  auto rx = rig.host_session(id);
  announce(rig.app, true, id);
  // This also empties the queue, so the lists counted below are repeats and not the first
  // announce.
  ASSERT_FALSE(drain(rx).empty()) << "the announce itself";
  // The task's next passes come within two periods and a generous margin.
  std::size_t lists = 0;
  // With a period of 4 s the deadline is 3 * 4 + 20 = 32 s away, but the loop ends as soon as two
  // repeats have been seen.
  const auto until = std::chrono::steady_clock::now() + 3 * kReannouncePeriod + 20s;
  while (lists < 2 && std::chrono::steady_clock::now() < until) {
    for (auto& m : drain(rx)) lists += std::holds_alternative<wire::BoxList>(m) ? 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(lists, 2u) << "an empty announced box is repeated too";
}

}  // namespace sharebox_test
}  // namespace kestrune::app::sharebox

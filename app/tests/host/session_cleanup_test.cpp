// The session registry's lookups and removal, and the clean-up guard: its
// ten steps in their order, a second pass that finds nothing to do, the
// one final "disconnected" event, and the peer profile kept while another
// session of the peer lives.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/annot/annot_state.hpp"
#include "app/host/session_cleanup.hpp"
#include "app/host/start_stream.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::host {
namespace {

using namespace std::chrono_literals;
constexpr auto kWaitLimit = 10s;

TEST(SessionRegistryTest, LookupsFollowTheRights) {
  struct Case {
    const char* name;
    bool present, view_only, game_mode, no_files;
    bool may_control, may_use_files;
    // No value means that nothing is refused.
    std::optional<std::string_view> refusal;
  };
  // View-only wins over game mode as the reason for refusal, and it takes away files even where
  // no_files is false. Game mode gives a refusal but leaves control and files as they were, while
  // no_files alone gives no refusal at all.
  const Case cases[] = {
      {"no entry", false, false, false, false, false, false, kRefusalEnded},
      {"view only", true, true, false, false, false, false, kRefusalViewOnly},
      {"view only in game mode", true, true, true, false, false, false, kRefusalViewOnly},
      {"full control in game mode", true, false, true, false, true, true, kRefusalGameMode},
      {"game mode without files", true, false, true, true, true, false, kRefusalGameMode},
      {"no files only", true, false, false, true, true, false, std::nullopt},
      {"full control", true, false, false, false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, so that the "no entry" case really finds none.
    SessionRegistry reg;
    if (c.present) {
      auto e = new_registry_entry("peer", 1, c.view_only, c.no_files);
      e.game_mode = c.game_mode;
      reg.insert(7, e);
    }
    EXPECT_EQ(session_may_control(reg, 7), c.may_control) << c.name;
    EXPECT_EQ(session_may_use_files(reg, 7), c.may_use_files) << c.name;
    const auto refusal = session_refusal(reg, 7);
    // Compared first, because the texts may be read only when both sides hold a value.
    EXPECT_EQ(refusal.has_value(), c.refusal.has_value()) << c.name;
    if (refusal && c.refusal) {
      EXPECT_EQ(*refusal, *c.refusal) << c.name;
    }
  }
}

TEST(SessionRegistryTest, ViewOnlyChangesRaiseTheRevisionOnceAndNeverWrap) {
  SessionRegistry reg;
  reg.insert(1, new_registry_entry("p", 0, false, false));
  EXPECT_EQ(reg.policy(1)->revision, 1u);
  EXPECT_TRUE(reg.set_view_only(1, true));
  EXPECT_EQ(reg.policy(1)->revision, 2u);
  // True means that the session exists, not that something changed: the revision stays at 2 here,
  // and an unknown id below gives false.
  EXPECT_TRUE(reg.set_view_only(1, true));  // same value: unchanged
  EXPECT_EQ(reg.policy(1)->revision, 2u);
  EXPECT_TRUE(reg.set_view_only(1, false));
  EXPECT_EQ(reg.policy(1)->revision, 3u);
  EXPECT_FALSE(reg.policy(1)->view_only);
  EXPECT_FALSE(reg.set_view_only(2, true));

  auto e = new_registry_entry("p", 0, false, false);
  // One more would wrap to 0 and make the newest policy look like the oldest. The revision stays
  // at the maximum instead, while the flag itself still changes.
  e.revision = std::numeric_limits<std::uint64_t>::max();
  reg.insert(3, e);
  reg.set_view_only(3, true);
  EXPECT_EQ(reg.policy(3)->revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(reg.policy(3)->view_only);
}

TEST(SessionRegistryTest, RemovalTellsWhetherThePeerIsStillThere) {
  SessionRegistry reg;
  reg.insert(1, new_registry_entry("10.0.0.5:1000", 0, false, false));
  reg.insert(2, new_registry_entry("10.0.0.5:1000", 0, false, false));
  reg.insert(3, new_registry_entry("10.0.0.5:1000 ", 0, false, false));  // another peer, byte for byte
  EXPECT_EQ(reg.remove_session(9, "10.0.0.5:1000"), RemoveResult::Absent);
  // Session 2 has the same peer string and is still there, so the peer counts as connected.
  EXPECT_EQ(reg.remove_session(1, "10.0.0.5:1000"), RemoveResult::PeerStillConnected);
  EXPECT_EQ(reg.remove_session(1, "10.0.0.5:1000"), RemoveResult::Absent);
  // Session 3 is still registered, but its peer string has a trailing space and so does not count
  // as the same peer.
  EXPECT_EQ(reg.remove_session(2, "10.0.0.5:1000"), RemoveResult::LastOfPeer);
  EXPECT_EQ(reg.remove_session(3, "10.0.0.5:1000 "), RemoveResult::LastOfPeer);
}

// Every step the guard takes through an interface lands in one list.
struct Steps {
  std::mutex mu;
  std::vector<std::string> log;
  void add(std::string s) {
    std::scoped_lock lock(mu);
    log.push_back(std::move(s));
  }
  // Returns a copy, so a test can compare the list without holding the lock.
  std::vector<std::string> get() {
    std::scoped_lock lock(mu);
    return log;
  }
};

struct RecordingTeardown : SessionTeardown {
  explicit RecordingTeardown(std::shared_ptr<Steps> s) : steps(std::move(s)) {}
  // Only the width is logged, which is enough to show that the saved mode was passed on: 1920
  // gives "revert 1920".
  void revert_host_mode(const SavedDisplayMode& m) override { steps->add("revert " + std::to_string(m.width)); }
  void privacy_session_ended(std::uint64_t sid) override { steps->add("privacy " + std::to_string(sid)); }
  void forget_annotations(std::uint64_t sid) override { steps->add("annotations " + std::to_string(sid)); }
  void end_host_recording(std::uint64_t sid) override { steps->add("recording " + std::to_string(sid)); }
  void set_host_silent(std::uint64_t sid, bool want, std::uint32_t layout) override {
    // For example "silent 42 off 2": the session, the wanted state and the layout.
    steps->add("silent " + std::to_string(sid) + " " + (want ? "on" : "off") + " " + std::to_string(layout));
  }
  void share_box_state(std::uint64_t sid) override { steps->add("share-box " + std::to_string(sid)); }
  std::shared_ptr<Steps> steps;
};

struct RecordingInput : HeldInputBackend {
  explicit RecordingInput(std::shared_ptr<Steps> s) : steps(std::move(s)) {}
  // Destroying the backend is what releases the input, so this line marks the moment the guard
  // lets go of it.
  ~RecordingInput() override { steps->add("input released"); }
  std::shared_ptr<Steps> steps;
};

struct RecordingMembership : DeviceMembership {
  explicit RecordingMembership(std::shared_ptr<Steps> s) : steps(std::move(s)) {}
  // A null entry means that the device is not known.
  void with_device(const DeviceKey&, const std::function<void(const DeviceEntryView*)>& f) override { f(nullptr); }
  void remove_member(const DeviceKey& key, std::uint64_t sid) override {
    // The first byte of the key is enough to recognise it: the test sets it to 9 and expects
    // "membership 9 42".
    steps->add("membership " + std::to_string(key[0]) + " " + std::to_string(sid));
  }
  std::shared_ptr<Steps> steps;
};

// A task that reports whether it was aborted.
core::runtime::Task<> waits_for_ever(std::shared_ptr<std::promise<bool>> aborted) {
  // Its destructor runs when the coroutine's frame is destroyed. Nothing notifies the local Notify
  // below, so the task cannot finish by itself and the promise is set only through an abort.
  struct Report {
    std::shared_ptr<std::promise<bool>> p;
    ~Report() { p->set_value(true); }
  } report{aborted};
  core::runtime::Notify never;
  co_await never.notified();
}

class SessionCleanupTest : public ::testing::Test {
 protected:
  // Stops the runtime before the tables and the step list are destroyed.
  ~SessionCleanupTest() override { rt.shutdown(); }

  // Keeps the receiving ends alive for as long as the test holds the session, so it can watch what
  // happens to the kick's sender.
  struct Session {
    std::uint64_t sid;
    std::string peer;
    core::runtime::OneshotReceiver<Kick> kicked;
    OutboundReceiver outbound;
  };

  // What admission puts into the four tables.
  Session admit(std::uint64_t sid, std::string peer) {
    auto [kick_tx, kick_rx] = core::runtime::make_oneshot<Kick>();
    auto [out_tx, out_rx] = core::runtime::make_channel<core::service::wire::DataMsg>(4);
    registry->insert(sid, new_registry_entry(peer, 5, false, false));
    kicks->insert(sid, KickEntry{peer, std::move(kick_tx)});
    senders->insert(sid, out_tx);
    profiles->insert(peer, PeerProfile{"name", ""});
    // peer is moved last, since the inserts above still need its text.
    return Session{sid, std::move(peer), std::move(kick_rx), std::move(out_rx)};
  }

  // Fills in the tables, the emitter and the teardown. Input, display mode, tasks, encoders and
  // membership keep their defaults unless a test sets them.
  SessionCleanupParts parts(const Session& s) {
    SessionCleanupParts p;
    // Events go into the same list as the steps, which lets a test check that the event comes
    // last.
    p.emit = [this](std::string_view event, const core::json::Value& payload) {
      // The tables are empty of the session by the time its event goes out.
      steps->add(std::string(event) + " " + payload.to_text());
    };
    p.peer = s.peer;
    p.kicks = kicks;
    p.senders = senders;
    p.registry = registry;
    p.profiles = profiles;
    p.sid = s.sid;
    p.teardown = std::make_shared<RecordingTeardown>(steps);
    return p;
  }

  core::runtime::Runtime rt{2, 1};
  std::shared_ptr<Steps> steps = std::make_shared<Steps>();
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  std::shared_ptr<KickTable> kicks = std::make_shared<KickTable>();
  std::shared_ptr<SenderTable> senders = std::make_shared<SenderTable>();
  std::shared_ptr<PeerProfileTable> profiles = std::make_shared<PeerProfileTable>();
};

TEST_F(SessionCleanupTest, DropRunsTheTenStepsInOrderWithTheEventLast) {
  auto s = admit(42, "peer-a");
  auto p = parts(s);
  DeviceKey key{};
  key[0] = 9;
  p.membership = MembershipRecord{key, 42, std::make_shared<RecordingMembership>(steps)};
  p.input->set(std::make_unique<RecordingInput>(steps));
  p.display_mode->set(AdaptationState{SavedDisplayMode{"0", 1920, 1080, 60}, true, 0, 1920, 1080});
  auto task_aborted = std::make_shared<std::promise<bool>>();
  auto extra_aborted = std::make_shared<std::promise<bool>>();
  // The futures are taken before the guard runs, so the result of an abort can be waited for
  // afterwards.
  auto task_done = task_aborted->get_future();
  auto extra_done = extra_aborted->get_future();
  p.tasks->add(TaskHandle::spawn(core::runtime::executor(rt), waits_for_ever(task_aborted)));
  p.extra_task = TaskHandle::spawn(core::runtime::executor(rt), waits_for_ever(extra_aborted));
  const auto generation = p.encoders.generation();
  // Copied before p is moved away. The copy shares its state with the guard's own, so the raised
  // generation can be seen through it.
  auto encoders = p.encoders;
  {
    // The guard is dropped at the end of this block, and its destructor does the work.
    SessionCleanup guard(std::move(p));
  }
  // The list has nine entries because some work leaves no line in it. The encoders, the two tasks
  // and the tables are checked one by one below.
  EXPECT_EQ(steps->get(), (std::vector<std::string>{
                              "input released", "revert 1920", "privacy 42", "annotations 42", "recording 42",
                              "silent 42 off 2", "membership 9 42", "share-box 42",
                              R"(session {"kind":"disconnected","peer":"peer-a","sid":42,"detail":""})"}));
  EXPECT_GT(encoders.generation(), generation);
  // The abort takes effect on a runtime thread, so the test has to wait for it.
  ASSERT_EQ(task_done.wait_for(kWaitLimit), std::future_status::ready);
  ASSERT_EQ(extra_done.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(registry->contains(42));
  EXPECT_FALSE(kicks->contains(42));
  EXPECT_FALSE(senders->contains(42));
  EXPECT_FALSE(profiles->contains(std::string("peer-a")));
  // The kick's sending end is gone: a serve loop waiting on it would end now.
  auto kick_wait = boost::asio::co_spawn(core::runtime::executor(rt), s.kicked.receive(), boost::asio::use_future);
  ASSERT_EQ(kick_wait.wait_for(kWaitLimit), std::future_status::ready);
  // No value means that the sender was dropped without a kick, which a waiting loop can tell apart
  // from a real one.
  EXPECT_FALSE(kick_wait.get().has_value());
}

TEST_F(SessionCleanupTest, DropAfterANormalEndFindsNothingLeftAndEmitsOneEvent) {
  auto s = admit(5, "peer-b");
  {
    SessionCleanup guard(parts(s));
    // The sequence of a normal end: stop the work, undo the host's silence, then detach, which
    // clears the tables and emits the event. The guard's drop at the end of the block comes after
    // all of this.
    guard.stop_work();
    guard.release_host_silence();
    guard.detach();
    EXPECT_TRUE(guard.detached());
    guard.detach();  // a second detach does nothing
    // A later session reuses the id: the guard's drop must not touch it.
    admit(5, "peer-b");
  }
  const auto log = steps->get();
  // rfind with position 0 tests for a prefix, so this counts the session events.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("session ", 0) == 0; }), 1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(log.back(), R"(session {"kind":"disconnected","peer":"peer-b","sid":5,"detail":""})");
  EXPECT_EQ(std::count(log.begin(), log.end(), "share-box 5"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "silent 5 off 2"), 2);  // undone again on drop, harmless
  // The entries belong to the later session with the same id. Had the drop cleaned the tables by
  // id a second time, they would be gone.
  EXPECT_TRUE(registry->contains(5));
  EXPECT_TRUE(kicks->contains(5));
  EXPECT_TRUE(senders->contains(5));
}

TEST_F(SessionCleanupTest, TwoSessionsOfOnePeerKeepTheProfileUntilTheSecondEnds) {
  auto a = admit(1, "peer-c");
  // Same peer as the first session, so the two share one profile entry.
  auto b = admit(2, "peer-c");
  {
    SessionCleanup guard(parts(a));
  }
  // Session 2 still uses the profile. The guard learns this from the registry when it removes
  // session 1.
  EXPECT_TRUE(profiles->contains(std::string("peer-c")));
  EXPECT_TRUE(registry->contains(2));
  {
    SessionCleanup guard(parts(b));
  }
  EXPECT_FALSE(profiles->contains(std::string("peer-c")));
  const auto log = steps->get();
  // Each session emits its own event, although the profile is removed only once.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("session ", 0) == 0; }), 2);
}

TEST_F(SessionCleanupTest, AnEntryGoneBeforeTheDetachGivesNoEvent) {
  auto s = admit(8, "peer-d");
  // Someone else has already removed the entry, so the detach finds nothing to announce. It still
  // counts as detached and still clears the kick table.
  registry->remove_session(8, "peer-d");
  {
    SessionCleanup guard(parts(s));
    guard.detach();
    EXPECT_TRUE(guard.detached());
  }
  for (const auto& l : steps->get()) EXPECT_NE(l.rfind("session ", 0), 0u) << l;
  EXPECT_FALSE(kicks->contains(8));
}

// Without the fixture: no runtime threads around the fork.
TEST(SessionCleanupDeathTest, ASecondMarkDetachedIsFatal) {
  // The statement runs in a child process, so the fatal error ends only that one. The message is
  // matched as a regular expression against the child's error output.
  EXPECT_DEATH(
      {
        SessionCleanupParts p;
        SessionCleanup guard(std::move(p));
        guard.mark_detached(std::nullopt);
        guard.mark_detached(std::nullopt);
      },
      std::string(kAlreadyDetachedFatal));
}

// The host's own steps of a session's life reach the process-wide annotation
// store: each stream start records what the session shows, the clean-up forgets it.
TEST(SessionAnnotationHooks, StreamStartRecordsTheTargetAndTheCleanUpForgetsTheSession) {
  // The annotation store is shared by the whole process, so the test works under an id of its own.
  const std::uint64_t sid = 0xA77A0001;
  auto steps = stream_steps(std::make_shared<StreamSession>());
  // Calling an empty function below would throw, so the test stops here if the step is not set.
  ASSERT_TRUE(steps.set_stream_target);
  wire::StreamReq req;
  req.display_idx = 2;
  steps.set_stream_target(sid, req);
  EXPECT_EQ(annot::state().target(sid), (annot::StreamTarget{false, 2}));
  wire::AnnotStroke p;
  p.id = 1;
  p.pts = {1, 2};
  annot::state().ingest(sid, p, "peer", nullptr, platform::MonoTime{} + std::chrono::hours(1));
  // Makes sure there is something to forget; otherwise the checks after the teardown would pass on
  // a store that never existed.
  ASSERT_TRUE(annot::state().store_of(sid).has_value());

  // The base class itself, not the recording one: its own forget_annotations must reach the shared
  // store.
  SessionTeardown teardown;
  teardown.forget_annotations(sid);
  EXPECT_FALSE(annot::state().store_of(sid).has_value());
  EXPECT_FALSE(annot::state().target(sid).has_value());
}

TEST(KickTableTest, FiringRemovesTheEntryAndEndsTheWait) {
  KickTable kicks;
  auto [tx, rx] = core::runtime::make_oneshot<Kick>();
  kicks.insert(3, KickEntry{"p", std::move(tx)});
  // An unknown id reports false and leaves the entry for 3 in place.
  EXPECT_FALSE(kicks.fire(4));
  EXPECT_TRUE(kicks.fire(3));
  EXPECT_FALSE(kicks.contains(3));
  // A value, not just a closed channel: the kick was sent before the entry and its sender went
  // away.
  EXPECT_TRUE(rx.try_receive().has_value());
}

}  // namespace
}  // namespace kestrune::app::host

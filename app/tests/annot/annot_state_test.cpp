// The host's process-wide annotation rules over a store of its own: the rate
// bucket, when a paint is due, stream targets, labels, forgetting and the
// clear of one session, and the exact `annot-ink` text.

#include "app/annot/annot_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/host/session_tables.hpp"

namespace kestrune::app::annot {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::uint16_t>;

// Far from the clock's epoch, so that "750 ms before" stays a real time.
const platform::MonoTime annot_t0 = platform::MonoTime{} + 1h;

// A piece of a stroke that is still being drawn: done and chunks keep their defaults, and the fade
// test sets them itself. pts is a flat list of x, y pairs, so {1, 2, 3, 4} is two points.
wire::AnnotStroke annot_piece(std::uint32_t id, Values pts, std::uint16_t chunk = 0) {
  wire::AnnotStroke p;
  p.id = id;
  p.color = 0xFF3B30;
  p.width = 3;
  p.chunk = chunk;
  p.pts = std::move(pts);
  return p;
}

wire::StreamReq annot_display(std::uint32_t d) {
  wire::StreamReq r;
  r.display_idx = d;
  return r;
}

// A window request carries a display index as well; the target cases use this to show that the
// window decides.
wire::StreamReq annot_window(std::int64_t hwnd, std::uint32_t d = 0) {
  wire::StreamReq r;
  r.display_idx = d;
  r.window_hwnd = hwnd;
  return r;
}

// A non-void function cannot use ASSERT, so a wrong result is reported and an empty Snapshot
// returned. The at() calls of the tests then throw instead of reading something invalid.
Snapshot annot_snap(AnnotState& s, platform::MonoTime now, platform::MonoTime last) {
  auto r = s.snapshot(now, last);
  EXPECT_TRUE(std::holds_alternative<Snapshot>(r));
  return std::holds_alternative<Snapshot>(r) ? std::get<Snapshot>(r) : Snapshot{};
}

// Fade switches change something every time: each message the bucket lets
// through shows in the session's fade flag.
int annot_taken(AnnotState& s, int messages, platform::MonoTime now) {
  int taken = 0;
  for (int i = 0; i < messages; ++i) {
    // Before the first message there is no store, which counts as not fading; the first switch
    // then turns fading on.
    const auto before = s.store_of(1);
    const bool fading = before && before->fading();
    s.ingest(1, wire::AnnotFade{!fading}, "peer", nullptr, now);
    // A dropped message leaves the flag as it was, so the next round sends the same switch again
    // and the count goes up only for messages that took effect.
    if (s.store_of(1)->fading() != fading) ++taken;
  }
  return taken;
}

TEST(AnnotState, BurstOf400ThenTwoHundredASecond) {
  AnnotState s;
  // The messages share one instant, so nothing is refilled between them and the count is the
  // bucket's full size.
  EXPECT_EQ(annot_taken(s, 401, annot_t0), 400) << "the 401st is dropped";
  // 10 ms refill two tokens: two more are taken, the third is not.
  EXPECT_EQ(annot_taken(s, 3, annot_t0 + 10ms), 2);
  // A long pause refills to 400, never more.
  EXPECT_EQ(annot_taken(s, 401, annot_t0 + 1h), 400);
  // A clock read that went back refills nothing.
  EXPECT_EQ(annot_taken(s, 1, annot_t0), 0);
}

TEST(AnnotState, ARefusedFirstMessageEntersTheStoreButStartsNothing) {
  AnnotState s;
  // ingest returns true when the caller has to start the paint task, not when the message was
  // accepted.
  EXPECT_FALSE(s.ingest(4, annot_piece(0, {1, 2}), "peer", nullptr, annot_t0));  // id 0 is never valid
  // The session's entry is made before the message is judged, so a refused one leaves an empty
  // session behind.
  EXPECT_EQ(s.sessions(), (std::vector<std::uint64_t>{4}));
  EXPECT_FALSE(s.running());
  EXPECT_FALSE(s.dirty());
  EXPECT_TRUE(s.ingest(4, annot_piece(1, {1, 2}), "peer", nullptr, annot_t0));
  EXPECT_TRUE(s.running());
  // A second session while the task runs does not start another.
  EXPECT_FALSE(s.ingest(5, annot_piece(1, {1, 2}), "peer", nullptr, annot_t0));
}

TEST(AnnotState, TwoSessionsAtOnceStartOneTask) {
  // A race shows only now and then, so it is tried fifty times on a fresh state.
  for (int round = 0; round < 50; ++round) {
    AnnotState s;
    std::atomic<int> starts{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::uint64_t sid : {1u, 2u}) {
      // sid is captured by value because the loop variable is gone by the time the thread reads
      // it.
      threads.emplace_back([&, sid] {
        while (!go.load()) std::this_thread::yield();
        if (s.ingest(sid, annot_piece(1, {1, 2}), "peer", nullptr, annot_t0)) ++starts;
      });
    }
    // Released once both threads exist, so that their first messages meet as closely as possible.
    go = true;
    // Joined before the count is read, and before s and the atomics they refer to are destroyed.
    for (auto& t : threads) t.join();
    ASSERT_EQ(starts.load(), 1) << round;
  }
}

TEST(AnnotState, WhenAPaintIsDue) {
  struct Case {
    const char* name;
    std::chrono::milliseconds since_emission;
    bool make_dirty;
    bool due;
  };
  // News is painted after 100 ms already; without news a paint is repeated once 750 ms have
  // passed, the limit itself included.
  const Case cases[] = {
      {"100 ms, nothing new", 100ms, false, false},
      {"100 ms, news", 100ms, true, true},
      {"749 ms, nothing new", 749ms, false, false},
      {"750 ms, nothing new", 750ms, false, true},
      {"5 s, nothing new", 5000ms, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnnotState s;
    s.set_stream_target(1, annot_display(0));
    s.ingest(1, annot_piece(1, {10, 20}), "peer", nullptr, annot_t0);
    // A last paint 750 ms ago makes this one due by time alone. It also clears the dirty flag, so
    // afterwards only make_dirty decides whether there is news.
    annot_snap(s, annot_t0, annot_t0 - 750ms);  // the first paint takes the news
    ASSERT_FALSE(s.dirty());
    if (c.make_dirty) s.ingest(1, annot_piece(2, {10, 20}), "peer", nullptr, annot_t0 + c.since_emission);
    const auto r = s.snapshot(annot_t0 + c.since_emission, annot_t0);
    EXPECT_EQ(std::holds_alternative<Snapshot>(r), c.due);
    // Both kinds are tested, so a stop in place of "not due" would fail as well.
    EXPECT_EQ(std::holds_alternative<SnapshotNotDue>(r), !c.due);
  }
}

TEST(AnnotState, AnEmptyStoreStopsAndClearsRunning) {
  AnnotState s;
  s.ingest(1, annot_piece(1, {1, 2}), "peer", nullptr, annot_t0);
  s.forget_session(1);
  // Forgetting the last session does not end the task. The flag falls in the snapshot that tells
  // the task to stop, so a message arriving in between starts no second one.
  EXPECT_TRUE(s.running());
  EXPECT_TRUE(std::holds_alternative<SnapshotStop>(s.snapshot(annot_t0, annot_t0 - 750ms)));
  EXPECT_FALSE(s.running());
  // The next message starts a new task.
  EXPECT_TRUE(s.ingest(1, annot_piece(2, {1, 2}), "peer", nullptr, annot_t0));
}

TEST(AnnotState, SessionsByDisplayAndTarget) {
  AnnotState s;
  // Arrival order is not the order of the payload.
  for (std::uint64_t sid : {9u, 3u, 12u, 20u, 30u}) s.ingest(sid, annot_piece(1, {5, 6}), "p", nullptr, annot_t0);
  s.set_stream_target(9, annot_display(1));
  s.set_stream_target(3, annot_display(1));
  s.set_stream_target(12, annot_display(0));
  // A session that streams a window is in the payload's ids but in no display's list, and the same
  // holds for one without a target.
  s.set_stream_target(20, annot_window(0x400001));
  // 30 has no target yet.
  const auto snap = annot_snap(s, annot_t0, annot_t0 - 750ms);
  EXPECT_EQ(snap.sids, (std::vector<std::uint64_t>{3, 9, 12, 20, 30}));
  ASSERT_EQ(snap.displays.size(), 2u);
  std::vector<std::uint64_t> on1;
  for (const auto& o : snap.displays.at(1)) on1.push_back(o.sid);
  // Sorted by session id, although 9 sent its first message before 3.
  EXPECT_EQ(on1, (std::vector<std::uint64_t>{3, 9}));
  ASSERT_EQ(snap.displays.at(0).size(), 1u);
  EXPECT_EQ(snap.displays.at(0)[0].sid, 12u);
}

TEST(AnnotState, TipIsTheLastPointOfTheNewestStrokeWithPoints) {
  AnnotState s;
  s.set_stream_target(1, annot_display(0));
  s.set_stream_target(2, annot_display(0));
  s.ingest(1, annot_piece(1, {1, 2, 3, 4}), "p", nullptr, annot_t0);
  // Chunks 0 and 1 are missing, yet the stroke counts as the newest with points, so the tip is {7,
  // 8} and not {3, 4}.
  s.ingest(1, annot_piece(2, {7, 8}, 2), "p", nullptr, annot_t0);  // only its chunk 2 arrived
  s.ingest(2, wire::AnnotFade{true}, "p", nullptr, annot_t0);          // no stroke at all
  const auto snap = annot_snap(s, annot_t0, annot_t0 - 750ms);
  const auto& list = snap.displays.at(0);
  // The session without strokes is on the display's list too, with no tip and an empty stroke
  // list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].tip, (Values{7, 8}));
  EXPECT_EQ(list[1].tip, std::nullopt);
  EXPECT_TRUE(list[1].strokes.empty());
}

TEST(AnnotState, StreamTargetChangesThatRepaint) {
  struct Case {
    const char* name;
    std::optional<wire::StreamReq> before;
    wire::StreamReq after;
    bool dirty;
  };
  // What counts is the display drawn on: gaining, leaving or changing one repaints. From one
  // window to another nothing changes on any display, whatever the request's display index says.
  const Case cases[] = {
      {"first target", std::nullopt, annot_display(0), true},
      {"same display", annot_display(0), annot_display(0), false},
      {"another display", annot_display(0), annot_display(1), true},
      {"display to window", annot_display(0), annot_window(5), true},
      {"window to display", annot_window(5), annot_display(0), true},
      {"another window", annot_window(5), annot_window(6), false},
      {"window, its display index changes", annot_window(5, 0), annot_window(5, 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnnotState s;
    if (c.before) s.set_stream_target(1, *c.before);
    // The result is not needed. Without this call the flag set by the first target would hide
    // whether the second one sets it.
    s.snapshot(annot_t0, annot_t0 - 750ms);  // takes the dirty flag
    ASSERT_FALSE(s.dirty());
    s.set_stream_target(1, c.after);
    EXPECT_EQ(s.dirty(), c.dirty);
  }
}

TEST(AnnotState, ForgetRepaintsOnlyWhenStrokesWent) {
  struct Case {
    const char* name;
    bool drew;
    bool dirty;
  };
  for (const Case& c : {Case{"with strokes", true, true}, Case{"without strokes", false, false}}) {
    SCOPED_TRACE(c.name);
    AnnotState s;
    // Both sides of the conditional need one type, hence the wrapping in AnnotMsg. The fade switch
    // creates the session without giving it ink.
    s.ingest(1, c.drew ? wire::AnnotMsg(annot_piece(1, {1, 2})) : wire::AnnotMsg(wire::AnnotFade{true}), "p", nullptr,
             annot_t0);
    s.set_stream_target(1, annot_display(0));
    // The message and the target have both set the flag by now; it is cleared so that only
    // forget_session can raise it.
    s.snapshot(annot_t0, annot_t0 - 750ms);
    s.forget_session(1);
    EXPECT_EQ(s.dirty(), c.dirty);
    EXPECT_TRUE(s.sessions().empty());
    // The stream target goes with the session, so the same id would later start without one.
    EXPECT_FALSE(s.target(1).has_value());
  }
}

TEST(AnnotState, ClearOfOneSessionKeepsItsMemory) {
  AnnotState s;
  s.ingest(1, annot_piece(3, {1, 2}), "p", nullptr, annot_t0);
  // The undo is remembered although stroke 50 has not been drawn, so a piece of it that arrives
  // later stays hidden.
  s.ingest(1, wire::AnnotUndo{50}, "p", nullptr, annot_t0);  // an id above any drawn
  s.ingest(1, wire::AnnotFade{true}, "p", nullptr, annot_t0);
  s.ingest(2, annot_piece(1, {1, 2}), "p", nullptr, annot_t0);
  s.snapshot(annot_t0, annot_t0 - 750ms);

  s.clear_session(1);
  EXPECT_TRUE(s.dirty());
  EXPECT_EQ(s.sessions(), (std::vector<std::uint64_t>{1, 2})) << "still listed after the clear";
  // Fading and the undone id outlive the clear; only the ink goes.
  const auto cleared = *s.store_of(1);
  EXPECT_TRUE(cleared.strokes().empty());
  EXPECT_TRUE(cleared.fading());
  EXPECT_TRUE(cleared.is_undone(50));
  EXPECT_EQ(s.store_of(2)->strokes().size(), 1u) << "the other session keeps its ink";

  // Ids up to the highest drawn stay gone, the undone one too; a newer one shows.
  s.ingest(1, annot_piece(3, {1, 2}), "p", nullptr, annot_t0);
  s.ingest(1, annot_piece(50, {1, 2}), "p", nullptr, annot_t0);
  s.ingest(1, annot_piece(4, {1, 2}), "p", nullptr, annot_t0);
  // Stroke 3 is refused as not above the highest id drawn before the clear, and 50 because it was
  // undone. That leaves 4, one above the highest drawn.
  EXPECT_EQ(s.store_of(1)->strokes().size(), 1u);
  EXPECT_TRUE(s.store_of(1)->strokes().contains(4));

  // A session that never drew, or an unknown one: nothing changes.
  s.snapshot(annot_t0, annot_t0 - 750ms);
  s.clear_session(77);
  // Session 2 still has its stroke here, so this clear does remove ink. The snapshot after it
  // takes the flag, and the second clear then finds nothing to remove.
  s.clear_session(2);
  s.snapshot(annot_t0, annot_t0 - 750ms);
  s.clear_session(2);
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(s.sessions(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(AnnotState, LabelIsTheAnnouncedNameElseTheIdentifier) {
  // Declared before the state that is given its address, so it is destroyed after it.
  host::PeerProfileTable names;
  names.with([](auto& m) {
    m["peer-a"].name = "Ada";
    m["peer-b"].name = "";  // a picture but no name
  });
  AnnotState s;
  for (std::uint64_t sid : {1u, 2u, 3u}) s.set_stream_target(sid, annot_display(0));
  s.ingest(1, annot_piece(1, {1, 2}), "peer-a", &names, annot_t0);
  s.ingest(2, annot_piece(1, {1, 2}), "peer-b", &names, annot_t0);
  s.ingest(3, annot_piece(1, {1, 2}), "peer-c", &names, annot_t0);
  // The three sessions cover a name, an entry with an empty name, and no entry; the last two both
  // fall back to the identifier.
  const auto snap = annot_snap(s, annot_t0, annot_t0 - 750ms);
  const auto& list = snap.displays.at(0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].label, "Ada");
  EXPECT_EQ(list[1].label, "peer-b");
  EXPECT_EQ(list[2].label, "peer-c");
}

TEST(AnnotState, FadingStrokesLeaveAndRepaint) {
  AnnotState s;
  s.set_stream_target(1, annot_display(0));
  s.ingest(1, wire::AnnotFade{true}, "p", nullptr, annot_t0);
  auto done = annot_piece(1, {1, 2});
  // done together with the chunk count marks the stroke as complete: its one chunk, number 0, has
  // arrived.
  done.done = true;
  done.chunks = 1;
  s.ingest(1, done, "p", nullptr, annot_t0);
  auto snap = annot_snap(s, annot_t0 + 1000ms, annot_t0);
  ASSERT_EQ(snap.displays.at(0)[0].strokes.size(), 1u);
  // What is left of three seconds: the stroke ended at annot_t0, and 3000 - 1000 = 2000 ms.
  EXPECT_EQ(snap.displays.at(0)[0].strokes[0].fade_ms, 2000u);
  // Nothing new for 100 ms: not due; the tick at 3 s removes it and the paint is due at once.
  EXPECT_TRUE(std::holds_alternative<SnapshotNotDue>(s.snapshot(annot_t0 + 1100ms, annot_t0 + 1000ms)));
  // The last paint was 100 ms ago and no message came, so the paint is due only because the same
  // call first removes the faded stroke and counts that as news.
  snap = annot_snap(s, annot_t0 + 3000ms, annot_t0 + 2900ms);
  EXPECT_TRUE(snap.displays.at(0)[0].strokes.empty());
  // A session whose last stroke has faded stays listed, and its display entry stays with an empty
  // list.
  EXPECT_EQ(snap.sids, (std::vector<std::uint64_t>{1}));
}

TEST(AnnotPayload, CompactTextInKeyOrder) {
  OverlaySession o;
  // The largest unsigned 64-bit value: it would come out negative as a signed number and rounded
  // as a floating-point one.
  o.sid = 18446744073709551615ull;
  o.label = std::string("a\"b\n\xff", 5);  // a peer's name: quoted, escaped, invalid UTF-8 replaced
  o.tip = Values{3, 4};
  wire::OverlayStroke st;
  st.id = 2;
  st.color = 0xFF3B30;
  st.width = 7;
  st.tool = 1;
  st.runs = {{1, 2}, {3, 4}};
  o.strokes.push_back(st);
  st.id = 3;
  // Zero differs from unset: the first stroke, which has no value, is written as null and this one
  // as 0.
  st.fade_ms = 0;
  st.runs = {{5, 6}};
  // push_back copies, so the one variable serves for both strokes; colour, width and tool carry
  // over from the first.
  o.strokes.push_back(st);
  OverlaySession empty;
  empty.sid = 4;
  // In the raw literals \" and \n are two characters each, as JSON escapes them. The replacement
  // character stands between them as its three UTF-8 bytes, which a raw literal cannot express as
  // escapes.
  EXPECT_EQ(ink_payload_text({o, empty}),
            R"({"inks":[{"sid":18446744073709551615,"label":"a\"b\n)"
            "\xEF\xBF\xBD"
            R"(","tip":[3,4],"strokes":[)"
            R"({"id":2,"color":16726832,"width":7,"tool":1,"runs":[[1,2],[3,4]],"fade_ms":null},)"
            R"({"id":3,"color":16726832,"width":7,"tool":1,"runs":[[5,6]],"fade_ms":0}]},)"
            R"({"sid":4,"label":"","tip":null,"strokes":[]}]})");
  EXPECT_EQ(ink_payload_text({}), R"({"inks":[]})");
  EXPECT_EQ(sessions_payload_text({3, 17}), "[3,17]");
  EXPECT_EQ(sessions_payload_text({}), "[]");
}

}  // namespace
}  // namespace kestrune::app::annot

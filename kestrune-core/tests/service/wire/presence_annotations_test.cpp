#include "kestrune-core/service/wire/presence_annotations.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrune::core::service::wire {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::uint16_t>;
using Runs = std::vector<Values>;

const platform::MonoTime t0{};

AnnotStroke piece(std::uint32_t id, std::uint16_t chunk, Values pts, bool done = false, std::uint16_t chunks = 0) {
  AnnotStroke p;
  p.id = id;
  p.color = 0x123456;
  p.width = 5;
  p.chunk = chunk;
  p.pts = std::move(pts);
  p.done = done;
  p.chunks = done ? chunks : 0;
  return p;
}

Runs runs_of(const AnnotationStore& s, std::uint32_t id) {
  auto it = s.strokes().find(id);
  return it == s.strokes().end() ? Runs{} : stroke_runs(it->second);
}

TEST(AnnotationStore, PiecesOutsideTheRangesAreIgnored) {
  AnnotationStore s;
  AnnotStroke arrow = piece(1, 0, {1, 2, 3, 4, 5, 6});
  arrow.tool = 2;
  AnnotStroke arrow_second = piece(1, 1, {1, 2});
  arrow_second.tool = 2;
  AnnotStroke tool3 = piece(1, 0, {1, 2});
  tool3.tool = 3;
  const AnnotStroke ignored[] = {
      piece(0, 0, {1, 2}),                 // stroke 0 is never valid
      piece(1, 0, {}),                     // every other key at its default
      piece(1, 0, {1}),                    // fewer than 2 values
      piece(1, 0, Values(97, 1)),          // more than 96
      piece(1, 43, {1, 2}),                // chunk beyond the stroke's size
      tool3,
      arrow,                               // an arrow has 2 points
      arrow_second,                        // ... in piece 0 only
      piece(1, 0, {1, 2}, true, 0),        // final without a count
      piece(1, 0, {1, 2}, true, 44),       // count beyond 43
      piece(1, 2, {1, 2}, true, 2),        // chunk not below the count
  };
  for (const AnnotStroke& p : ignored) {
    EXPECT_FALSE(s.stroke(p, t0)) << json::to_text(p);
  }
  EXPECT_TRUE(s.strokes().empty());

  EXPECT_TRUE(s.stroke(piece(1, 42, Values(96, 7)), t0));
  AnnotStroke ok_arrow = piece(2, 0, {1, 2, 3, 4});
  ok_arrow.tool = 2;
  EXPECT_TRUE(s.stroke(ok_arrow, t0));
}

TEST(AnnotationStore, ColourWidthAndOddValues) {
  AnnotationStore s;
  AnnotStroke p = piece(1, 0, {10, 20, 30});
  p.color = 0xAB123456;
  p.width = 0;
  ASSERT_TRUE(s.stroke(p, t0));
  const InkStroke& ink = s.strokes().at(1);
  EXPECT_EQ(ink.color, 0x123456u);
  EXPECT_EQ(ink.width, 1);
  EXPECT_EQ(ink.pieces[0], (Values{10, 20}));

  p.id = 2;
  p.width = 61;
  ASSERT_TRUE(s.stroke(p, t0));
  EXPECT_EQ(s.strokes().at(2).width, kAnnotMaxWidth);
}

TEST(AnnotationStore, ClearMark) {
  AnnotationStore s;
  ASSERT_TRUE(s.stroke(piece(4, 0, {1, 1}), t0));
  ASSERT_TRUE(s.stroke(piece(7, 0, {1, 1}), t0));
  EXPECT_TRUE(s.clear(AnnotClear{5}));
  EXPECT_EQ(s.strokes().size(), 1u);
  EXPECT_EQ(s.strokes().count(7), 1u);

  EXPECT_FALSE(s.stroke(piece(5, 0, {1, 2}), t0));
  EXPECT_TRUE(s.stroke(piece(6, 0, {1, 2}), t0));
  // A lower mark changes nothing.
  EXPECT_FALSE(s.clear(AnnotClear{3}));
  EXPECT_EQ(s.cleared_mark(), 5u);
  EXPECT_FALSE(s.stroke(piece(4, 0, {1, 2}), t0));
  // No stroke has id 0.
  EXPECT_FALSE(s.clear(AnnotClear{}));
  EXPECT_EQ(s.strokes().size(), 2u);
  // A repeated clear gives the same state.
  EXPECT_TRUE(s.clear(AnnotClear{7}));
  EXPECT_FALSE(s.clear(AnnotClear{7}));
  EXPECT_EQ(s.strokes().size(), 0u);
}

TEST(AnnotationStore, UndoIsRemembered) {
  AnnotationStore s;
  ASSERT_TRUE(s.stroke(piece(3, 0, {1, 1}, true, 2), t0));
  EXPECT_TRUE(s.undo(AnnotUndo{3}));
  EXPECT_FALSE(s.undo(AnnotUndo{3}));  // the repeat 300 ms later
  EXPECT_TRUE(s.strokes().empty());
  // The late final piece of the undone stroke stays out.
  EXPECT_FALSE(s.stroke(piece(3, 1, {2, 2}, true, 2), t0));
  EXPECT_TRUE(s.strokes().empty());
  // An undo that arrives before its stroke still keeps it out.
  EXPECT_FALSE(s.undo(AnnotUndo{9}));
  EXPECT_FALSE(s.stroke(piece(9, 0, {1, 1}), t0));
  EXPECT_TRUE(s.is_undone(9));
}

TEST(AnnotationStore, UndoMemoryIsBounded) {
  AnnotationStore s;
  for (std::uint32_t id = 1; id <= kAnnotUndoMemory + 1; ++id) s.undo(AnnotUndo{id});
  EXPECT_FALSE(s.is_undone(1));
  EXPECT_TRUE(s.is_undone(2));
  EXPECT_TRUE(s.is_undone(kAnnotUndoMemory + 1));
}

TEST(AnnotationStore, OlderCopyOfAPieceIsIgnored) {
  AnnotationStore s;
  ASSERT_TRUE(s.stroke(piece(1, 0, {1, 1, 2, 2, 3, 3}), t0));
  // While drawing, a shorter copy (sent earlier, arrived later) loses.
  EXPECT_FALSE(s.stroke(piece(1, 0, {1, 1}), t0));
  EXPECT_EQ(s.strokes().at(1).pieces[0], (Values{1, 1, 2, 2, 3, 3}));
  // An identical copy changes nothing.
  EXPECT_FALSE(s.stroke(piece(1, 0, {1, 1, 2, 2, 3, 3}), t0));
  // A longer copy replaces it.
  EXPECT_TRUE(s.stroke(piece(1, 0, {1, 1, 2, 2, 3, 3, 4, 4}), t0));
  EXPECT_EQ(s.strokes().at(1).pieces[0].size(), 8u);
  // The final copy decides, even when shorter.
  EXPECT_TRUE(s.stroke(piece(1, 0, {9, 9}, true, 1), t0));
  EXPECT_EQ(s.strokes().at(1).pieces[0], (Values{9, 9}));
  // Complete: drawing pieces are ignored, final repeats change nothing.
  EXPECT_FALSE(s.stroke(piece(1, 0, {5, 5, 6, 6, 7, 7, 8, 8, 9, 9}), t0));
  EXPECT_FALSE(s.stroke(piece(1, 0, {9, 9}, true, 1), t0));
  EXPECT_EQ(s.strokes().at(1).pieces[0], (Values{9, 9}));
}

TEST(AnnotationStore, IdenticalFinalPieceCompletesTheStroke) {
  AnnotationStore s;
  ASSERT_TRUE(s.stroke(piece(1, 0, {1, 1}), t0));
  EXPECT_FALSE(s.strokes().at(1).complete);
  EXPECT_TRUE(s.stroke(piece(1, 0, {1, 1}, true, 1), t0 + 1s));
  EXPECT_TRUE(s.strokes().at(1).complete);
  EXPECT_EQ(s.strokes().at(1).completed_at, t0 + 1s);
}

TEST(AnnotationStore, CompletedStrokeTrimsItsPieces) {
  AnnotationStore s;
  // Pieces 0 to 3 arrived while drawing; the stroke ends with 2 pieces.
  for (std::uint16_t c = 0; c < 4; ++c) ASSERT_TRUE(s.stroke(piece(1, c, {c, c}), t0));
  ASSERT_EQ(s.strokes().at(1).pieces.size(), 4u);
  EXPECT_TRUE(s.stroke(piece(1, 1, {1, 1}, true, 2), t0));
  const InkStroke& ink = s.strokes().at(1);
  EXPECT_TRUE(ink.complete);
  EXPECT_EQ(ink.chunks, 2);
  ASSERT_EQ(ink.pieces.size(), 2u);
  EXPECT_EQ(runs_of(s, 1), (Runs{{0, 0, 1, 1}}));
  // A later final piece beyond the complete stroke stays out.
  EXPECT_FALSE(s.stroke(piece(1, 3, {3, 3}, true, 4), t0));
  EXPECT_EQ(s.strokes().at(1).pieces.size(), 2u);

  // A final piece whose count exceeds what arrived leaves the gaps empty.
  EXPECT_TRUE(s.stroke(piece(2, 2, {5, 5}, true, 3), t0));
  EXPECT_EQ(s.strokes().at(2).pieces.size(), 3u);
  EXPECT_EQ(runs_of(s, 2), (Runs{{5, 5}}));
}

TEST(AnnotationStore, RunsJoinConsecutivePieces) {
  AnnotationStore s;
  ASSERT_TRUE(s.stroke(piece(1, 0, {0, 0, 1, 1}), t0));
  ASSERT_TRUE(s.stroke(piece(1, 1, {2, 2}), t0));
  ASSERT_TRUE(s.stroke(piece(1, 3, {4, 4}), t0));
  ASSERT_TRUE(s.stroke(piece(1, 4, {5, 5, 6, 6}), t0));
  ASSERT_TRUE(s.stroke(piece(1, 6, {8, 8}), t0));
  EXPECT_EQ(runs_of(s, 1), (Runs{{0, 0, 1, 1, 2, 2}, {4, 4, 5, 5, 6, 6}, {8, 8}}));
  // The missing piece arrives: one line again.
  ASSERT_TRUE(s.stroke(piece(1, 2, {3, 3}), t0));
  ASSERT_TRUE(s.stroke(piece(1, 5, {7, 7}), t0));
  EXPECT_EQ(runs_of(s, 1), (Runs{{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8}}));
  // A stroke whose first piece has not arrived starts its first run later.
  ASSERT_TRUE(s.stroke(piece(2, 2, {1, 2}), t0));
  EXPECT_EQ(runs_of(s, 2), (Runs{{1, 2}}));
  EXPECT_TRUE(stroke_runs(InkStroke{}).empty());
}

TEST(AnnotationStore, OverlayPayload) {
  AnnotationStore s;
  AnnotStroke hl = piece(2, 0, {1, 2, 3, 4});
  hl.tool = 1;
  ASSERT_TRUE(s.stroke(hl, t0));
  ASSERT_TRUE(s.stroke(piece(1, 1, {9, 9}, true, 2), t0));
  const auto overlay = s.overlay(t0);
  ASSERT_EQ(overlay.size(), 2u);
  EXPECT_EQ(overlay[0].id, 1u);
  EXPECT_EQ(json::to_text(overlay[1]), R"({"id":2,"color":1193046,"width":5,"tool":1,"runs":[[1,2,3,4]],"fade_ms":null})");
  EXPECT_EQ(json::to_text(overlay[0]), R"({"id":1,"color":1193046,"width":5,"tool":0,"runs":[[9,9]],"fade_ms":null})");

  // Fading counts from the switch for strokes already complete; the open stroke does not fade.
  EXPECT_TRUE(s.fade(AnnotFade{true}, t0 + 10ms));
  EXPECT_FALSE(s.fade(AnnotFade{true}, t0 + 300ms));
  auto faded = s.overlay(t0 + 1010ms);
  EXPECT_EQ(faded[0].fade_ms, 2000u);
  EXPECT_EQ(faded[1].fade_ms, std::nullopt);
  faded = s.overlay(t0 + 5s);
  EXPECT_EQ(faded[0].fade_ms, 0u);

  // A stroke whose pieces are all gone from view is left out of the payload.
  EXPECT_TRUE(s.tick(t0 + 5s));
  EXPECT_EQ(s.strokes().count(1), 0u);
}

TEST(AnnotationStore, IdleStrokesStay) {
  AnnotationStore s;
  ASSERT_TRUE(s.stroke(piece(1, 0, {1, 1}), t0));
  ASSERT_TRUE(s.stroke(piece(1, 1, {2, 2}), t0 + 2s));
  EXPECT_FALSE(s.tick(t0 + 11s));
  // Idle after 10 s: with fading off nothing shows it, and it is not complete.
  EXPECT_FALSE(s.tick(t0 + 12s));
  EXPECT_TRUE(s.strokes().at(1).idle);
  EXPECT_FALSE(s.strokes().at(1).complete);
  EXPECT_FALSE(s.tick(t0 + 100s));
  EXPECT_EQ(s.strokes().size(), 1u);
  EXPECT_EQ(s.overlay(t0 + 100s)[0].fade_ms, std::nullopt);
  // Fading switched on: an idle stroke fades from the switch, like a complete one.
  EXPECT_TRUE(s.fade(AnnotFade{true}, t0 + 100s));
  EXPECT_EQ(s.overlay(t0 + 101s)[0].fade_ms, kAnnotFadeMs - 1000);
  EXPECT_TRUE(s.tick(t0 + 103s));
  EXPECT_TRUE(s.strokes().empty());
}

TEST(AnnotationStore, AnIdleStrokeFadesButTakesTheRestOfItself) {
  AnnotationStore s;
  ASSERT_TRUE(s.fade(AnnotFade{true}, t0));
  ASSERT_TRUE(s.stroke(piece(1, 0, {1, 1, 2, 2}), t0));
  // The pen rests for 11 s: the stroke starts to fade ...
  EXPECT_TRUE(s.tick(t0 + 11s));
  EXPECT_EQ(s.overlay(t0 + 11s).at(0).fade_ms, kAnnotFadeMs);
  // ... its next piece is still taken, and it is drawn again without fading ...
  EXPECT_TRUE(s.stroke(piece(1, 1, {3, 3}), t0 + 11500ms));
  auto shown = s.overlay(t0 + 11500ms);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].runs, (Runs{{1, 1, 2, 2, 3, 3}}));
  EXPECT_EQ(shown[0].fade_ms, std::nullopt);
  // ... up to its final pieces, which complete it.
  for (std::uint16_t c = 0; c < 3; ++c) {
    const Values pts = c == 0 ? Values{1, 1, 2, 2} : (c == 1 ? Values{3, 3} : Values{4, 4});
    s.stroke(piece(1, c, pts, true, 3), t0 + 12s);
  }
  ASSERT_TRUE(s.strokes().at(1).complete);
  // Fading counts from the completion, not from the rest.
  EXPECT_FALSE(s.tick(t0 + 14500ms));
  shown = s.overlay(t0 + 14500ms);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].runs, (Runs{{1, 1, 2, 2, 3, 3, 4, 4}}));
  EXPECT_EQ(shown[0].fade_ms, 500u);
  EXPECT_TRUE(s.tick(t0 + 15s));
  EXPECT_TRUE(s.strokes().empty());
}

TEST(AnnotationStore, BoundsOnWhatOneViewerHolds) {
  AnnotationStore s;
  for (std::uint32_t id = 1; id <= kAnnotMaxStrokes + 1; ++id) ASSERT_TRUE(s.stroke(piece(id, 0, {1, 1}), t0));
  EXPECT_EQ(s.strokes().size(), kAnnotMaxStrokes);
  EXPECT_EQ(s.strokes().begin()->first, 2u);

  AnnotationStore big;
  // 43 pieces of 48 points per stroke: the eighth full stroke passes 16000 points.
  for (std::uint32_t id = 1; id <= 8; ++id) {
    for (std::uint16_t c = 0; c < kAnnotMaxPieces; ++c) ASSERT_TRUE(big.stroke(piece(id, c, Values(96, 1)), t0));
  }
  std::size_t points = 0;
  for (const auto& [id, ink] : big.strokes()) {
    for (const auto& p : ink.pieces) points += p.size() / 2;
  }
  EXPECT_LE(points, kAnnotMaxPoints);
  EXPECT_EQ(big.strokes().count(8), 1u);
  EXPECT_EQ(big.strokes().count(1), 0u);
}

TEST(AnnotationStore, RepeatsGiveTheSameState) {
  AnnotationStore once;
  AnnotationStore twice;
  const AnnotMsg msgs[] = {AnnotMsg(piece(1, 0, {1, 1, 2, 2})),     AnnotMsg(piece(1, 0, {1, 1, 2, 2}, true, 1)),
                           AnnotMsg(AnnotFade{true}),               AnnotMsg(piece(2, 0, {3, 3}, true, 1)),
                           AnnotMsg(AnnotUndo{2}),                  AnnotMsg(piece(3, 0, {4, 4})),
                           AnnotMsg(AnnotClear{1})};
  for (const AnnotMsg& m : msgs) {
    once.apply(m, t0);
    twice.apply(m, t0);
    twice.apply(m, t0);
  }
  EXPECT_EQ(once.overlay(t0), twice.overlay(t0));
  EXPECT_EQ(once.cleared_mark(), twice.cleared_mark());
  ASSERT_EQ(once.overlay(t0).size(), 1u);
  EXPECT_EQ(once.overlay(t0)[0].id, 3u);
}

}  // namespace
}  // namespace kestrune::core::service::wire

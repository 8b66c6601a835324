// The loss road: a real encoded stream from the host's video forwarder to
// the viewer's hold task through a lossy link, with a fixed seed. What the
// viewer program would get, what the host is asked for, and how the host's
// parity follows the loss the viewer reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "tools/loss_road/lossy_link.hpp"
#include "tools/loss_road/road.hpp"

namespace kestrune::tools::loss_road {
namespace {

using namespace std::chrono_literals;

// 26 s at 720p60: the parity settles in the first 6 s and 20 s are counted.
// Encoded by the first test process of a build, read back by the others.
const Result<RoadStream, std::string>& stream() {
  static const auto made = cached_stream(StreamShape{}, std::filesystem::path(kestrune_build::binary_dir()) / "loss_road");
  return made;
}

// Fixed seeds of the heavy settings.
constexpr std::uint32_t kSeeds[] = {1, 2, 3};
// Of seeds 1 to 10 at 20 %, 9 would have ended the session with pongs alone.
constexpr std::uint32_t kKeepaliveSeeds[] = {1, 2, 9};

#define NEED_STREAM()                                                      \
  if (!stream()) GTEST_SKIP() << "no stream to replay: " << stream().error(); \
  const RoadStream* s = &stream().value()

// From the first frame to the end of the last one.
std::chrono::milliseconds frame_span(const RoadStream& s) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(s.frames.size()) * 1000 / std::max<std::uint32_t>(s.fps, 1));
}

// Everything crosses the lossy link, the keepalive too.
RoadSettings random_loss(double loss, double burst = 1, std::uint32_t seed = 1) {
  RoadSettings r;
  r.loss = {{0ms, {loss, burst}}};
  r.measure_from = 6s;
  r.seed = seed;
  return r;
}

TEST(LossPattern, LosesItsShareAtRandomOrInRunsOfTheMeanLength) {
  struct Case {
    LossShape shape;
    double share_tolerance;
    double mean_run;  // 0: not checked
  };
  const Case cases[] = {
      {{0.0, 1}, 0.0, 0},   {{1.0, 1}, 0.0, 0},    {{0.01, 1}, 0.002, 0}, {{0.10, 1}, 0.004, 1.11},
      {{0.05, 3}, 0.006, 3.0}, {{0.20, 2}, 0.01, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "loss " << c.shape.loss << " burst " << c.shape.burst);
    LossPattern pattern(9);
    constexpr int kDraws = 400000;
    int lost = 0;
    int runs = 0;
    bool in_run = false;
    for (int i = 0; i < kDraws; ++i) {
      const bool l = pattern.lose(c.shape);
      lost += l;
      if (l && !in_run) ++runs;
      in_run = l;
    }
    EXPECT_NEAR(static_cast<double>(lost) / kDraws, c.shape.loss, c.share_tolerance);
    if (c.mean_run > 0) {
      EXPECT_NEAR(static_cast<double>(lost) / runs, c.mean_run, 0.15 * c.mean_run);
    }
  }
  // A seed repeats its pattern.
  LossPattern a(4);
  LossPattern b(4);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.lose({0.3, 3}), b.lose({0.3, 3}));
}

// A fixed seed holds only if the stream repeats: two encodes of the same
// pictures give the same datagrams (libx264's threads once made them differ
// from the first frame, and a run's key-frame count with them).
TEST(RoadStreamTest, TwoEncodesOfThePicturesAreTheSameDatagrams) {
  StreamShape shape;
  shape.seconds = 2;
  auto a = encode_stream(shape);
  if (!a) GTEST_SKIP() << "no stream to replay: " << a.error();
  auto b = encode_stream(shape);
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(a->frames.size(), std::size_t{shape.seconds} * shape.fps);
  ASSERT_EQ(a->frames.size(), b->frames.size());
  // Each encode draws its own first sequence number and source id; the rest
  // of every datagram is the same.
  auto body = [](const Bytes& d) { return Bytes(d.begin() + 12, d.end()); };
  for (std::size_t f = 0; f < a->frames.size(); ++f) {
    ASSERT_EQ(a->frames[f].size(), b->frames[f].size()) << "frame " << f;
    for (std::size_t i = 0; i < a->frames[f].size(); ++i) {
      const Bytes& x = a->frames[f][i];
      const Bytes& y = b->frames[f][i];
      ASSERT_GE(x.size(), 12u);
      ASSERT_GE(y.size(), 12u);
      ASSERT_EQ(x[1], y[1]) << "frame " << f << " datagram " << i;  // the marker and payload type
      ASSERT_TRUE(body(x) == body(y)) << "frame " << f << " datagram " << i;
    }
  }
}

// The kept stream is the encode itself; a cut or foreign file is made again.
TEST(RoadStreamTest, TheKeptStreamReadsBackAsEncodedAndABrokenFileIsMadeAgain) {
  StreamShape shape;
  shape.width = 320;
  shape.height = 240;
  shape.seconds = 1;
  const auto dir = std::filesystem::temp_directory_path() / ("kestrune-road-cache-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto made = cached_stream(shape, dir);
  if (!made) GTEST_SKIP() << "no stream to replay: " << made.error();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << "a part left behind: " << e.path();
    if (e.path().extension() == ".bin") files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  auto read = cached_stream(shape, dir);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->fps, made->fps);
  EXPECT_TRUE(read->frames == made->frames);

  for (const auto size : {std::uintmax_t{0}, std::uintmax_t{3}, std::filesystem::file_size(files[0]) - 1}) {
    SCOPED_TRACE(::testing::Message() << "cut to " << size);
    std::filesystem::resize_file(files[0], size);
    auto again = cached_stream(shape, dir);
    ASSERT_TRUE(again) << again.error();
    // A new encode draws new sequence numbers, so only the shape is compared.
    ASSERT_EQ(again->frames.size(), made->frames.size());
    auto back = cached_stream(shape, dir);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->frames == again->frames) << "the remade file is kept";
  }
  std::filesystem::remove_all(dir);
}

TEST(LossRoad, ACleanLinkDeliversEverythingWithoutParityOrRequests) {
  NEED_STREAM();
  RoadSettings clean;
  auto r = run_road(*s, clean);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->sent, 10000u);
  EXPECT_EQ(r->lost, 0u);
  EXPECT_EQ(r->undelivered, 0u);
  EXPECT_EQ(r->parity, 0u);
  EXPECT_EQ(r->resends, 0u);
  EXPECT_EQ(r->keyframe_requests, 0u);
  EXPECT_EQ(r->hold_lines, 0u);
  EXPECT_FALSE(r->ended_at);
  ASSERT_GE(r->reports.size(), 10u);
  for (const auto& report : r->reports) EXPECT_EQ(report.parity_permille, 0u);
}

// With the parity on, random loss up to 10 % is repaired without a key
// frame; what is left is at most 0.1 % of the lost packets (none at 1 and 5 %).
TEST(LossRoad, RandomLossIsRepairedWithoutKeyFrames) {
  NEED_STREAM();
  struct Case {
    double loss;
    double unrepaired_at_most;
  };
  for (const auto& c : {Case{0.01, 0.0}, Case{0.05, 0.0}, Case{0.10, 0.001}}) {
    SCOPED_TRACE(::testing::Message() << "loss " << c.loss);
    auto r = run_road(*s, random_loss(c.loss));
    ASSERT_TRUE(r) << r.error();
    SCOPED_TRACE(describe(*r));
    EXPECT_NEAR(r->loss_share(), c.loss, c.loss * 0.15);
    EXPECT_LE(r->unrepaired_share(), c.unrepaired_at_most);
    EXPECT_EQ(r->keyframe_requests, 0u);
    EXPECT_EQ(r->hold_lines, 0u);
    EXPECT_EQ(r->undelivered, 0u);
    EXPECT_GT(r->parity, 0u);
    EXPECT_FALSE(r->ended_at);
  }
}

// Bursts and heavy loss are repaired by the parity and the resends together;
// a packet is given up (and a key frame asked for) only when the parity of
// its group fell short and all three requests or their resends were lost as
// well. 20 % keeps to at most one key frame per 5 s for each seed (ten seeds
// gave 0 to 3 in 20 s). Bursts of 3 ask for none: seeds 1 to 20 gave none in
// 16 runs and one in 4; while the second and third requests waited for the
// 20 ms loss check, seeds 1 to 10 gave 0 to 4 (the third fitted in only half
// the check's phases). Before a resent packet could complete its group, 20 %
// gave seventeen key frames and left 4.4 %.
TEST(LossRoad, BurstsAndTwentyPercentKeepThePictureGoing) {
  NEED_STREAM();
  for (const std::uint32_t seed : kSeeds) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    auto bursts = run_road(*s, random_loss(0.05, 3, seed));
    ASSERT_TRUE(bursts) << bursts.error();
    EXPECT_NEAR(bursts->loss_share(), 0.05, 0.01) << describe(*bursts);
    EXPECT_EQ(bursts->keyframe_requests, 0u) << describe(*bursts);
    EXPECT_EQ(bursts->hold_lines, 0u) << describe(*bursts);
    EXPECT_LT(bursts->unrepaired_share(), 0.001) << describe(*bursts);
    EXPECT_EQ(bursts->undelivered, 0u) << describe(*bursts);
    EXPECT_FALSE(bursts->ended_at) << describe(*bursts);

    auto heavy = run_road(*s, random_loss(0.20, 1, seed));
    ASSERT_TRUE(heavy) << heavy.error();
    EXPECT_NEAR(heavy->loss_share(), 0.20, 0.03) << describe(*heavy);
    // At most one every 5 s of the counted span: the 20 s of frames from
    // the sixth second on and the tail after them, whose requests count too.
    const auto span = frame_span(*s) - random_loss(0.20).measure_from + RoadSettings{}.tail;
    const auto most = static_cast<std::uint64_t>((span + 5s - 1ms) / 5s);
    EXPECT_LE(heavy->keyframe_requests, most) << describe(*heavy);
    EXPECT_LT(heavy->unrepaired_share(), 0.015) << describe(*heavy);
    EXPECT_EQ(heavy->undelivered, 0u) << describe(*heavy);
    EXPECT_FALSE(heavy->ended_at) << describe(*heavy);
  }
}

// The viewer reports the loss on the wire, so the host's parity comes on
// with the loss and goes off again once the link is clean. Windows are
// counted as reports: a window in which the viewer's rate control changes
// its operating point is thrown away, not reported.
TEST(LossRoad, TheParityFollowsTheLossOnTheWire) {
  NEED_STREAM();
  RoadSettings phases;
  phases.loss = {{0ms, {0.0, 1}}, {4s, {0.10, 1}}, {12s, {0.0, 1}}};
  auto r = run_road(*s, phases);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ended_at);
  auto permille_at = [&](std::chrono::milliseconds t) -> std::uint16_t {
    std::uint16_t p = 0;
    for (const auto& report : r->reports)
      if (report.at <= t) p = report.parity_permille;
    return p;
  };
  std::string trace;
  for (const auto& report : r->reports)
    trace += std::to_string(report.at.count()) + " ms: loss " + std::to_string(report.loss) + " -> " +
             std::to_string(report.parity_permille) + "\n";
  SCOPED_TRACE(trace);
  EXPECT_EQ(permille_at(4s), 0u);
  // The reports of windows within the loss (each covers the 2 s before it).
  std::vector<HostReport> lossy;
  for (const auto& report : r->reports)
    if (report.at >= 6s && report.at <= 12100ms) lossy.push_back(report);
  ASSERT_FALSE(lossy.empty());
  for (const auto& report : lossy) {
    // They carry the loss, though the parity repaired it.
    EXPECT_GT(report.loss, 0.07f) << report.at.count() << " ms";
    EXPECT_LT(report.loss, 0.13f) << report.at.count() << " ms";
  }
  // On within two reports, near what 10 % asks (0.3), and on while it lasts.
  for (std::size_t i = std::min<std::size_t>(1, lossy.size() - 1); i < lossy.size(); ++i)
    EXPECT_GE(lossy[i].parity_permille, 250u) << lossy[i].at.count() << " ms";
  // Off once five clean reports came in a row.
  EXPECT_EQ(permille_at(26s), 0u);
}

// Media prove the host alive to the viewer, so at 20 % loss both ways the
// session lasts although round trips fail in runs; a host that stops
// sending everything (the link loses all from 10 s) is still ended between
// 5 and 7 s later. With only pongs counting, 20 % ended a session in about
// one 26 s run in ten; the seeds include one where it would have.
TEST(LossRoad, TheKeepaliveSurvivesTwentyPercentAndAHostThatFallsSilentIsEnded) {
  NEED_STREAM();
  bool pongs_alone_would_end = false;
  for (const std::uint32_t seed : kKeepaliveSeeds) {
    auto r = run_road(*s, random_loss(0.20, 1, seed));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->ended_at) << "seed " << seed << ": " << describe(*r);
    pongs_alone_would_end |= r->pong_only_end.has_value();
  }
  EXPECT_TRUE(pongs_alone_would_end);
  RoadSettings cut;
  cut.loss = {{0ms, {0.20, 1}}, {10s, {1.0, 1}}};
  auto r = run_road(*s, cut);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->ended_at) << describe(*r);
  EXPECT_GT(*r->ended_at, 15s);
  EXPECT_LE(*r->ended_at, 17s + 20ms);
}

}  // namespace
}  // namespace kestrune::tools::loss_road

// A viewer that falls behind, on a real renderer (Mesa's OpenGL on a private
// Xvfb) with real decoding of units that ffmpeg sent as RTP into our
// receiver: the loop takes the queue once per ten arrivals, as a decoder ten
// times slower than the stream would, so the queue drops units that later
// ones refer to. Each picture that reaches the window is read back from the
// server and compared with a clean decoding of the same unit: with the skip
// to the next key unit every picture is clean; decoding on after the drop
// (what the loop did before) shows smeared ones, which proves the comparison
// sees them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/testing/process.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-render/decode/mf_decoder.hpp"
#include "kestrune-render/stream/access_unit_queue.hpp"
#include "kestrune-render/win/process_state.hpp"
#include "kestrune-render/win/renderer.hpp"
#include "kestrune-render/win/unit_handling.hpp"
#include "platform/clock.hpp"
#include "platform/present.hpp"
#include "support/clips.hpp"
#include "support/test_windows.hpp"

namespace kestrune::render::win {
namespace {

constexpr int kW = 640;
constexpr int kH = 360;
constexpr int kFrames = 90;
constexpr int kKeyEvery = 30;
constexpr int kArrivalsPerTake = 10;
constexpr int kBlock = 16;
// Mean luma difference of the worst 16 × 16 block: a clean picture through
// the renderer stays well under it; a picture decoded from a wrong
// reference goes far over it.
constexpr double kSmeared = 24.0;

// The worst block's mean difference between the window's luma and the
// clean picture's (limited range widened to full).
double worst_block(const Bytes& bgra, const platform::DecodedPicture& clean) {
  double worst = 0;
  for (int by = 0; by + kBlock <= kH; by += kBlock) {
    for (int bx = 0; bx + kBlock <= kW; bx += kBlock) {
      double sum = 0;
      for (int y = by; y < by + kBlock; ++y) {
        for (int x = bx; x < bx + kBlock; ++x) {
          const std::size_t i = (static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)) * 4;
          const double shown = 0.114 * bgra[i] + 0.587 * bgra[i + 1] + 0.299 * bgra[i + 2];
          const double code = clean.planes[0].data[static_cast<std::size_t>(y) * clean.planes[0].stride +
                                                   static_cast<std::size_t>(x)];
          sum += std::abs(shown - (code - 16.0) * 255.0 / 219.0);
        }
      }
      worst = std::max(worst, sum / (kBlock * kBlock));
    }
  }
  return worst;
}

void write_ppm(const std::string& path, const Bytes& bgra) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << kW << " " << kH << "\n255\n";
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    const char rgb[3] = {static_cast<char>(bgra[i + 2]), static_cast<char>(bgra[i + 1]), static_cast<char>(bgra[i])};
    out.write(rgb, 3);
  }
}

struct Shown {
  std::uint32_t ts = 0;
  double worst = 0;
};

class FallingBehindOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    auto server = testing::Xvfb::start({.width = kW, .height = kH});
    if (!server) GTEST_SKIP() << server.error();
    server_ = std::move(*server);
    ::setenv("DISPLAY", server_->display_name().c_str(), 1);
    windows_ = testing::TestWindows::connect(server_->display_name());
    client_ = testing::XClient::connect(server_->display_name());
    ASSERT_NE(windows_, nullptr);
    ASSERT_NE(client_, nullptr);
    parent_ = windows_->create_parent(kW, kH);
    child_ = windows_->create_child(parent_, 0, 0, kW, kH);
    dir_ = testing::scratch_dir("falling-behind");

    const testing::Clip clip = testing::make_clip(dir_, "libx264", "h264", {{kW, kH, kFrames}},
                                                  "-g " + std::to_string(kKeyEvery) + " -tune zerolatency");
    ASSERT_FALSE(clip.path.empty()) << clip.log;
    auto got = testing::receive_units(
        VideoCodec::H264,
        [&](std::uint16_t port, const testing::ArrivedWait&) {
          return testing::ffmpeg_rtp_send(clip, "h264", port, dir_ + "/send.log");
        },
        kFrames);
    ASSERT_EQ(got.sender_exit, 0) << testing::read_file(dir_ + "/send.log");
    ASSERT_EQ(got.units.size(), static_cast<std::size_t>(kFrames)) << got.diag;
    units_ = std::move(got.units);

    auto d = decode::MfDecoder::create(decode::process_device(), VideoCodec::H264, 1920, 1080, 60, true);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    for (const auto& u : units_) {
      auto pictures = d->decode(u);
      ASSERT_TRUE(pictures.ok() && pictures->size() == 1u);
      clean_[u.rtp_timestamp] = pictures->front();
    }
  }
  void TearDown() override { set_stall_reason({}); }

  // Pushes the units, taking once per ten arrivals; each pass that showed a
  // picture is read back. `skip`: the loop's own handling of a pass;
  // otherwise every unit taken is decoded, as before the skip existed.
  std::vector<Shown> play(bool skip, const std::string& name) {
    std::vector<Shown> shown;
    auto made = Renderer::create(env_, child_, parent_, kW, kH, VideoCodec::H264);
    if (!made && made.error().code == platform::kGpuUnsupportedCode) return shown;
    EXPECT_TRUE(made.ok());
    if (!made) return shown;
    std::unique_ptr<Renderer> renderer = std::move(*made);
    const UnitEnv env{decode::process_device(), platform::system_clock(),
                      [this](std::string_view l) { status_.emplace_back(l); },
                      [this](std::string_view l) { diag_.emplace_back(l); }};
    stream::AccessUnitQueue queue([this](std::string_view l) { diag_.emplace_back(l); });
    KeyWait wait;
    for (std::size_t i = 0; i < units_.size(); ++i) {
      queue.push(units_[i]);
      if ((i + 1) % kArrivalsPerTake != 0 && i + 1 != units_.size()) continue;
      stream::TakenAccessUnits taken = queue.take_all();
      std::size_t pictures = 0;
      if (skip) {
        pictures = play_taken(*renderer, taken, wait, env);
      } else {
        for (const auto& e : taken.entries) pictures += handle_unit(*renderer, e.unit, env);
      }
      if (pictures == 0) continue;
      renderer->device->finish();
      auto bgra = client_->read_root(0, 0, kW, kH);
      EXPECT_TRUE(bgra.has_value());
      if (!bgra) continue;
      const std::uint32_t ts = taken.entries.back().unit.rtp_timestamp;
      shown.push_back({ts, worst_block(*bgra, clean_.at(ts))});
      write_ppm(dir_ + "/" + name + "-" + std::to_string(shown.size()) + ".ppm", *bgra);
    }
    renderer.reset();
    return shown;
  }

  std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<testing::TestWindows> windows_;
  std::unique_ptr<testing::XClient> client_;
  std::uint64_t parent_ = 0;
  std::uint64_t child_ = 0;
  std::string dir_;
  std::vector<stream::AccessUnit> units_;
  std::map<std::uint32_t, platform::DecodedPicture> clean_;
  std::vector<std::string> status_;
  std::vector<std::string> diag_;
  RendererEnv env_{platform::os_gpu(), platform::system_clock(),
                   RendererHooks{[this](std::string_view l) { status_.emplace_back(l); },
                                 [this](std::string_view l) { diag_.emplace_back(l); }, {}}};
};

std::string describe(const std::vector<Shown>& shown) {
  std::string s;
  for (const auto& p : shown) s += std::to_string(p.ts) + ":" + std::to_string(static_cast<int>(p.worst)) + " ";
  return s;
}

TEST_F(FallingBehindOnX, OnlyCleanPicturesReachTheWindowAndAKeyPictureIsAskedFor) {
  const std::vector<Shown> before = play(false, "decoding-on");
  if (before.empty()) GTEST_SKIP() << "no OpenGL 3.3 core context on this X server";
  const std::size_t smeared = static_cast<std::size_t>(
      std::count_if(before.begin(), before.end(), [](const Shown& s) { return s.worst > kSmeared; }));
  EXPECT_GE(smeared, 2u) << "decoding on after a drop smears the picture: " << describe(before);

  status_.clear();
  diag_.clear();
  const std::vector<Shown> after = play(true, "skipping");
  // Timestamp:worst block of each picture shown, for the record.
  std::printf("decoding on: %s\nskipping: %s\n", describe(before).c_str(), describe(after).c_str());
  // One picture per key unit's batch: units 0, 30 and 60 start them.
  ASSERT_EQ(after.size(), static_cast<std::size_t>(kFrames / kKeyEvery)) << describe(after);
  for (const Shown& s : after) EXPECT_LT(s.worst, kSmeared) << "picture of unit at " << s.ts << ": " << describe(after);
  EXPECT_NE(std::find(status_.begin(), status_.end(), std::string(kVidsinkNeedKey)), status_.end())
      << "the application is told a key picture is needed";
  EXPECT_NE(std::find(diag_.begin(), diag_.end(), stream::backlog_line(1, true, false)), diag_.end());
}

}  // namespace
}  // namespace kestrune::render::win

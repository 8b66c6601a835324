/*
 * The fixture starts an X server, opens two connections to it, creates a parent with a child
 * window and puts a renderer on the child. A test draws through the renderer and then takes a
 * Shot, whose pixels the helpers compare with a wanted colour within a tolerance. Tests are
 * skipped when the server does not start or has no suitable OpenGL, while other setup errors fail
 * them.
 */
#pragma once
// A renderer on a real OpenGL context (Mesa) in a 1000 × 1000 child of a
// test parent window on a private Xvfb, and what the window shows, read
// back from the server pixel by pixel.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-render/win/renderer.hpp"
#include "platform/clock.hpp"
#include "platform/present.hpp"
#include "support/pictures.hpp"
#include "support/test_windows.hpp"

namespace kestrune::render::win {

using testing::Rgb;

inline constexpr int kSize = 1000;

// What the window shows, as BGRA rows read from the root (the parent sits
// at the root's origin).
struct Shot {
  int width = 0;
  int height = 0;
  Bytes bgra;
  Rgb at(int x, int y) const {
    // Four bytes a pixel, blue first: in a shot 1000 wide, (3, 2) starts at (2 × 1000 + 3) × 4 =
    // 8012. The coordinates are not checked.
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {bgra[i + 2], bgra[i + 1], bgra[i]};
  }
};

// The tolerance holds for each channel by itself and includes its limit: kClear is near kBlack at
// 8 but not at 7.
inline bool near(const Rgb& got, const Rgb& want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

inline std::string text(const Rgb& c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// The first pixel of rows [top, bottom) that is not within `tolerance` of `want`.
inline std::optional<std::string> rows_differ(const Shot& s, int top, int bottom, const Rgb& want, int tolerance) {
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < s.width; ++x) {
      if (!near(s.at(x, y), want, tolerance)) {
        return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " + text(s.at(x, y)) + ", not " +
               text(want);
      }
    }
  }
  return std::nullopt;
}

inline const Rgb kBlack{0, 0, 0};
inline const Rgb kRed{255, 0, 0};
inline const Rgb kBlue{0, 0, 255};
// 0.02, 0.02, 0.03 of 255.
inline const Rgb kClear{5, 5, 8};

class PresentationOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::Xvfb::start({.width = 1280, .height = 1024});
    if (!server) GTEST_SKIP() << server.error();
    server_ = std::move(*server);
    ::setenv("DISPLAY", server_->display_name().c_str(), 1);
    windows_ = testing::TestWindows::connect(server_->display_name());
    client_ = testing::XClient::connect(server_->display_name());
    ASSERT_NE(windows_, nullptr);
    ASSERT_NE(client_, nullptr);
    parent_ = windows_->create_parent(kSize, kSize);
    child_ = windows_->create_child(parent_, 0, 0, kSize, kSize);
    auto made = Renderer::create(env_, child_, parent_, kSize, kSize, VideoCodec::H264);
    // Only this error code means that the machine lacks the feature; another error goes on to the
    // assertion below and fails.
    if (!made && made.error().code == platform::kGpuUnsupportedCode) {
      GTEST_SKIP() << "no OpenGL 3.3 core context on this X server: " << made.error().to_string();
    }
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    renderer_ = std::move(*made);
  }
  void TearDown() override {
    // The mode is not a member of the fixture, so it is put back lest one test's choice reach the
    // next.
    set_scale_mode(ScaleMode::Fit);
    // The renderer goes while its windows and the server still exist.
    renderer_.reset();
  }

  Shot shot(int width = kSize, int height = kSize) {
    // Drawing has to be finished before the read, or the root could still show an earlier picture.
    renderer_->device->finish();
    auto bytes = client_->read_root(0, 0, width, height);
    EXPECT_TRUE(bytes.has_value());
    // After a failed read the shot is black but of full size, so at() stays in bounds and the test
    // can go on to report.
    return {width, height, bytes.value_or(Bytes(static_cast<std::size_t>(width) * height * 4))};
  }

  std::vector<std::string> status_;
  std::vector<std::string> diag_;
  std::function<void(Renderer&)> overlay_;
  RendererEnv env_{platform::os_gpu(), platform::system_clock(),
                   RendererHooks{[this](std::string_view l) { status_.emplace_back(l); },
                                 [this](std::string_view l) { diag_.emplace_back(l); },
                                 [this](Renderer& r) {
                                   // Looked up at each call, so a test may set overlay_ after the
                                   // renderer is made, or leave it empty.
                                   if (overlay_) overlay_(r);
                                 }}};
  // Declared before both connections, so it is destroyed after them and they close on a running
  // server.
  std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<testing::TestWindows> windows_;
  std::unique_ptr<testing::XClient> client_;
  std::uint64_t parent_ = 0;
  std::uint64_t child_ = 0;
  std::unique_ptr<Renderer> renderer_;
};

}  // namespace kestrune::render::win

// The X11 parts' shared connection and the pointer pixel conversion, on a
// private Xvfb.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/testing/xvfb.hpp"
#include "platform/linux/capture_x11_pixels.hpp"
// Xlib's macros (None, Bool, ...) come after the test framework's headers.
#include "platform/linux/x11_connection.hpp"

namespace kestrune::platform {
namespace {

TEST(X11PointerPixels, PremultipliedArgbBecomesStraightBgra) {
  struct Case {
    unsigned long in;
    std::array<std::uint8_t, 4> bgra;
  };
  const std::vector<Case> cases = {
      {0x00000000UL, {0, 0, 0, 0}},
      {0xFF102030UL, {0x30, 0x20, 0x10, 0xFF}},
      // Half alpha: each channel doubled back (64 of 128 is 128 of 255).
      {0x80402010UL, {0x20, 0x40, 0x80, 0x80}},
      // Colour without alpha is not premultiplied data: nothing shows.
      {0x00FFFFFFUL, {0, 0, 0, 0}},
      // A channel above its alpha saturates.
      {0x10FF0000UL, {0, 0, 0xFF, 0x10}},
      // The element is 64 bits wide; only the low 32 carry the pixel.
      {0xFFFFFFFF00000000UL | 0xFF000000UL, {0, 0, 0, 0xFF}},
  };
  std::vector<unsigned long> pixels;
  for (const auto& c : cases) pixels.push_back(c.in);
  const Bytes out = capture::straight_bgra_from_premultiplied(pixels);
  ASSERT_EQ(out.size(), cases.size() * 4);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((std::array<std::uint8_t, 4>{out[i * 4], out[i * 4 + 1], out[i * 4 + 2], out[i * 4 + 3]}), cases[i].bgra)
        << "case " << i;
  }
}

class X11ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::Xvfb::start({.width = 320, .height = 240});
    if (!s) GTEST_SKIP() << s.error();
    server_ = std::move(s).value();
  }
  std::unique_ptr<testing::Xvfb> server_;
};

TEST_F(X11ConnectionTest, TrapsProtocolErrorsAndDropsUntrappedOnes) {
  std::string why;
  auto c = x11::Connection::open(server_->display_name(), why);
  ASSERT_TRUE(c) << why;
  {
    x11::ErrorTrap trap(*c);
    XWindowAttributes attrs;
    XGetWindowAttributes(c->get(), 0x1234567, &attrs);
    auto e = trap.sync();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, BadWindow);
    EXPECT_NE(e->text.find("BadWindow"), std::string::npos) << e->text;
  }
  // Outside a trap the default handler would end the process.
  XMapWindow(c->get(), 0x1234567);
  XSync(c->get(), False);
  EXPECT_FALSE(c->broken());
  {
    x11::ErrorTrap trap(*c);
    EXPECT_FALSE(trap.sync().has_value());
  }
}

// An error of an earlier request that is read during a trap's round trip is
// not that trap's (a window just made would be taken for gone).
TEST_F(X11ConnectionTest, ATrapKeepsOnlyTheErrorsOfItsOwnRequests) {
  std::string why;
  auto c = x11::Connection::open(server_->display_name(), why);
  ASSERT_TRUE(c) << why;
  XWindowAttributes attrs;
  {
    x11::ErrorTrap outer(*c);
    XMapWindow(c->get(), 0x1234567);  // never synced on its own
    {
      x11::ErrorTrap inner(*c);
      EXPECT_TRUE(XGetWindowAttributes(c->get(), DefaultRootWindow(c->get()), &attrs));
      EXPECT_FALSE(inner.sync().has_value());
    }
    ASSERT_TRUE(outer.first().has_value()) << "the outer trap made the request";
    EXPECT_EQ(outer.first()->code, BadWindow);
  }
  XUnmapWindow(c->get(), 0x1234567);  // outside every trap
  {
    x11::ErrorTrap trap(*c);
    EXPECT_FALSE(trap.sync().has_value());
  }
  EXPECT_FALSE(c->broken());
}

TEST_F(X11ConnectionTest, ABrokenLinkMarksTheConnectionInsteadOfExiting) {
  std::string why;
  auto c = x11::Connection::open(server_->display_name(), why);
  ASSERT_TRUE(c) << why;
  server_->stop();
  XSync(c->get(), False);
  EXPECT_TRUE(c->broken());
  // Later requests are harmless.
  XSync(c->get(), False);
}

TEST(X11Connection, NoServerIsAnErrorWithTheDisplayName) {
  std::string why;
  auto c = x11::Connection::open(std::string(":999"), why);
  EXPECT_FALSE(c);
  EXPECT_EQ(why, "cannot open display \":999\"");
}

}  // namespace
}  // namespace kestrune::platform

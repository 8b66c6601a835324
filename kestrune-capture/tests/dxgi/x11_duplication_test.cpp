// The duplication source on a real X server (a private Xvfb whose monitors
// the test sets), with ffmpeg's x11grab as an independent reader.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "common/testing/process.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-capture/dxgi/cursor_overlay.hpp"
#include "kestrune-capture/dxgi/dxgi_capture.hpp"
#include "kestrune-capture/dxgi/outputs.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/capture_window.hpp"
#include "support/sim_capture.hpp"

// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace kestrune::capture::dxgi {
namespace {

namespace pc = platform::capture;
using namespace std::chrono_literals;
using kestrune::testing::TestMonitor;

// Bounds the waits that expect something to happen, so it limits how long a broken run can hang
// and is not a delay. Waits that expect nothing are given 0ms or 300ms instead, because they use
// up their whole timeout.
constexpr auto kEventBound = 10s;

// Reads one pixel as 0xRRGGBB from tightly packed rows of four bytes a pixel in B, G, R order; the
// fourth byte is ignored. The caller keeps x and y inside the image, as nothing checks them. With
// width 320, pixel (11, 21) starts at byte (21 * 320 + 11) * 4 = 26924.
std::uint32_t rgb_at(std::span<const std::uint8_t> image, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.data() + (std::size_t{y} * width + x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Members are destroyed in reverse order, so the display system and the client go before the
// server they talk to. A source made in a test body is a local and goes before all of them, which
// matters because its deps hold raw pointers into the fixture.
class X11Capture : public ::testing::Test {
 protected:
  // Lays out the monitors before the display system is made, so the side under test starts from
  // the layout the test asked for. The client has its own connection, which lets a test change the
  // screen independently of the source.
  void start(kestrune::testing::XvfbOptions options, const std::vector<TestMonitor>& monitors) {
    auto s = kestrune::testing::Xvfb::start(options);
    if (!s) GTEST_SKIP() << s.error();
    server = std::move(s).value();
    client = kestrune::testing::XClient::connect(server->display_name());
    ASSERT_TRUE(client) << "cannot reach " << server->display_name();
    // An empty list leaves the layout the server starts with.
    if (!monitors.empty()) {
      ASSERT_TRUE(client->set_monitors(monitors));
    }
    system = pc::x11_display_system(server->display_name());
  }
  // Hands out a raw pointer to the display system, which is null until start() has run, so start()
  // must come before source().
  CaptureDeps deps() {
    CaptureDeps d = sim.deps();  // the recording sleeper: retries never wait
    d.displays = system.get();
    d.desktops = &pc::os_desktops();
    return d;
  }
  // Uses EXPECT because the fatal ASSERT macros need a function returning void. A failed creation
  // therefore comes back as null, and callers assert on the pointer before using it.
  std::unique_ptr<DxgiCapture> source(std::uint32_t index) {
    auto s = DxgiCapture::create(index, make_cell(false), false, deps());
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? std::move(s).value() : nullptr;
  }

  std::unique_ptr<kestrune::testing::Xvfb> server;
  std::unique_ptr<kestrune::testing::XClient> client;
  std::unique_ptr<pc::DisplaySystem> system;
  testing::SimCapture sim;
};

// Two monitors on one X screen: 1920 × 1080 at (0, 360), primary, and 2560 × 1440 at (1920, 0).
TEST_F(X11Capture, NumbersTheActiveMonitorsAsTheServerListsThem) {
  // The widths add up to the screen: 1920 + 2560 = 4480. LEFT starts at y 360, so code that took
  // each monitor to begin at the top of the screen would give wrong rectangles here.
  start({.width = 4480, .height = 1440}, {{"LEFT", 0, 360, 1920, 1080, true}, {"RIGHT", 1920, 0, 2560, 1440, false}});
  auto list = enumerate_outputs(*system);
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(*list, (std::vector<OutputInfo>{{"LEFT", 0, 1920, 1080, true, ScreenRect{0, 360, 1920, 1080}},
                                             {"RIGHT", 1, 2560, 1440, false, ScreenRect{1920, 0, 2560, 1440}}}));
  // The second rectangle is the whole X screen and the first is the monitor's place in it.
  EXPECT_EQ(output_geometry(1, *system), (OutputGeometry{{1920, 0, 2560, 1440}, {0, 0, 4480, 1440}}));
  EXPECT_EQ(output_rect(0, *system), (ScreenRect{0, 360, 1920, 1080}));
  // Two monitors have the indices 0 and 1. Asking for the geometry of index 2 gives nothing,
  // unlike creating a source, which falls back.
  EXPECT_EQ(output_geometry(2, *system), std::nullopt);

  // An index beyond the list captures output 0.
  auto s = source(5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->output_index, 0u);
  EXPECT_EQ(s->output.device_name, "LEFT");
  EXPECT_EQ(s->mode.width, 1920u);
  EXPECT_EQ(s->mode.height, 1080u);
  EXPECT_EQ(s->mode.rotation, pc::Rotation::Identity);

  // Without a marked monitor the one at the origin is primary.
  ASSERT_TRUE(client->set_monitors({{"TOP", 1920, 0, 2560, 1440}, {"ORIGIN", 0, 0, 1920, 1080}}));
  // TOP stays at index 0 although ORIGIN is primary: the order is the server's, and the primary
  // flag does not move an entry to the front.
  EXPECT_EQ(list_outputs(*system),
            (std::vector<OutputInfo>{{"TOP", 0, 2560, 1440, false, ScreenRect{1920, 0, 2560, 1440}},
                                      {"ORIGIN", 1, 1920, 1080, true, ScreenRect{0, 0, 1920, 1080}}}));
}

TEST_F(X11Capture, TheImageIsTheMonitorsPartOfTheRootAsFfmpegReadsIt) {
  if (!kestrune::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // The -retro option starts the server with the classic root stipple instead of plain black, so
  // most misplaced reads would show up as differing pixels.
  start({.width = 640, .height = 480, .extra_args = {"-retro"}}, {{"A", 0, 100, 320, 240}, {"B", 320, 0, 320, 480}});
  // Marks that break the stipple's period, so a shifted image cannot match.
  client->fill_rect(321, 1, 7, 5, 0xFF0000);
  // Covers root columns 636 to 638 and rows 475 to 478. Less B's x of 320 that is 316 to 318,
  // which leaves the image's last column and last row unmarked.
  client->fill_rect(636, 475, 3, 4, 0x0000FF);
  // Straddles the border between the monitors: of root columns 300 to 339 only 320 to 339 belong
  // to B, where they are columns 0 to 19.
  client->fill_rect(300, 200, 40, 3, 0x00FF00);
  // Parks the pointer left of B, outside the region that is compared.
  client->warp_pointer(10, 10);
  client->sync();
  // The drawing is synced before this, so the first frame already holds the marks.
  auto s = source(1);
  ASSERT_TRUE(s);
  auto got = s->duplication->acquire_next_frame(0ms);
  ASSERT_EQ(got.status, pc::AcquireStatus::Frame);

  const std::string dir = kestrune::testing::scratch_dir("x11-duplication-ffmpeg");
  const std::string raw = dir + "/grab.raw";
  // The +320,0 offset and the 320x480 size cut out monitor B, and bgr0 gives four bytes a pixel in
  // the order of our own image. The pointer is left out with -draw_mouse 0. Errors go to a log,
  // which is printed if the command fails.
  ASSERT_EQ(kestrune::testing::run_shell(
                "timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -f x11grab -draw_mouse 0 -video_size "
                "320x480 -i " +
                server->display_name() + "+320,0 -frames:v 1 -f rawvideo -pix_fmt bgr0 " +
                kestrune::testing::shell_quote(raw) + " 2>" + kestrune::testing::shell_quote(dir + "/ffmpeg.log")),
            0)
      << kestrune::testing::read_file(dir + "/ffmpeg.log");
  const std::string theirs = kestrune::testing::read_file(raw);
  const auto ours = s->desktop_image();
  // Has to hold before the loop, which indexes both buffers with one offset. Both should be 320 *
  // 480 * 4 = 614400 bytes.
  ASSERT_EQ(theirs.size(), ours.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < ours.size(); i += 4) {
    // Compares blue, green and red only; the fourth byte is padding in bgr0 and carries no colour.
    differing += std::memcmp(theirs.data() + i, ours.data() + i, 3) != 0;
  }
  EXPECT_EQ(differing, 0u);
  // Root pixel (321, 1) is (1, 1) once B's x of 320 is taken off.
  EXPECT_EQ(rgb_at(ours, 320, 1, 1), 0xFF0000u);
  // The last pixel of the blue mark, root (638, 478), and then the image's corner just beyond it.
  // Together they catch an image that is off by one column and row.
  EXPECT_EQ(rgb_at(ours, 320, 318, 478), 0x0000FFu);
  EXPECT_NE(rgb_at(ours, 320, 319, 479), 0x0000FFu);
}

TEST_F(X11Capture, DamageTellsAFrameFromNoNewFrame) {
  start({.width = 640, .height = 480}, {{"A", 0, 0, 320, 480}, {"B", 320, 0, 320, 480}});
  auto s = source(0);
  ASSERT_TRUE(s);
  // This reference is used only until duplicate() is called below; from there on the test goes
  // through s->duplication again, since the object may have been replaced.
  auto& d = *s->duplication;
  // The first acquisition after a duplication always counts as changed.
  EXPECT_EQ(d.acquire_next_frame(0ms).status, pc::AcquireStatus::Frame);
  // Nothing was drawn since the first frame, so a zero timeout must end without one.
  EXPECT_EQ(d.acquire_next_frame(0ms).status, pc::AcquireStatus::NoNewFrame);
  // Drawing on the other monitor is not a change of this one.
  client->fill_rect(400, 10, 20, 20, 0xFFFFFF);
  client->sync();
  // Waits a while on purpose: with 0ms this could pass merely because a wrongly reported change
  // had not arrived yet.
  EXPECT_EQ(d.acquire_next_frame(300ms).status, pc::AcquireStatus::NoNewFrame);
  // Covers columns 10 to 13 and rows 20 to 23, so both (11, 21) here and (12, 22) further down lie
  // inside it.
  client->fill_rect(10, 20, 4, 4, 0x123456);
  client->sync();
  auto got = d.acquire_next_frame(kEventBound);
  ASSERT_EQ(got.status, pc::AcquireStatus::Frame);
  EXPECT_EQ(rgb_at(s->desktop_image(), 320, 11, 21), 0x123456u);
  EXPECT_EQ(d.acquire_next_frame(0ms).status, pc::AcquireStatus::NoNewFrame);
  // A second duplication of the same output starts with a frame again.
  ASSERT_TRUE(s->duplicate(false));
  // The line before the new duplication found no change and nothing was drawn since, so this frame
  // can only come from the duplication being new.
  EXPECT_EQ(s->duplication->acquire_next_frame(0ms).status, pc::AcquireStatus::Frame);
  EXPECT_EQ(rgb_at(s->desktop_image(), 320, 12, 22), 0x123456u);
}

TEST_F(X11Capture, AChangedMonitorLayoutIsALoss) {
  start({.width = 640, .height = 480}, {{"A", 0, 0, 320, 480}, {"B", 320, 0, 320, 480}});
  auto s = source(0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->duplication->acquire_next_frame(0ms).status, pc::AcquireStatus::Frame);
  // A shrinks in height and grows in width, from 320 × 480 to 400 × 300, while its name and its
  // origin stay the same. The loss must therefore be noticed from the size.
  ASSERT_TRUE(client->set_monitors({{"A", 0, 0, 400, 300}, {"B", 400, 0, 240, 480}}));
  auto got = s->duplication->acquire_next_frame(kEventBound);
  ASSERT_EQ(got.status, pc::AcquireStatus::Lost);
  // The error is optional and is read on the next line, so it has to be present first.
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, pc::kErrorAccessLost);

  // Duplicating the output as it was selected is a loss, retried as another failure.
  s->duplication.reset();
  // The source still holds the output as selected under the old layout, so trying again cannot
  // help until recreate() selects it anew.
  auto again = s->duplicate(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, pc::kErrorAccessLost);
  // The sleeper records pauses from the start of the test, so this also shows that creating the
  // source needed none.
  EXPECT_EQ(sim.sleeper.pauses.size(), 2u);
  // Selected anew it works, at its new size.
  ASSERT_TRUE(s->recreate());
  EXPECT_EQ(s->mode.width, 400u);
  EXPECT_EQ(s->mode.height, 300u);
  // The composition buffer must follow the new size: 400 * 300 * 4 = 480000 bytes, where the old
  // layout needed 614400.
  EXPECT_EQ(s->composition.size(), 400u * 300u * 4u);
  EXPECT_EQ(s->duplication->acquire_next_frame(0ms).status, pc::AcquireStatus::Frame);
}

TEST_F(X11Capture, WithoutSharedMemoryImagesAreReadWithXGetImage) {
  // The server is started without the MIT-SHM extension, so images cannot come through shared
  // memory.
  start({.width = 640, .height = 480, .extra_args = {"-extension", "MIT-SHM"}},
        {{"A", 0, 0, 320, 480}, {"B", 320, 0, 320, 480}});
  // Made before the source, so that a notice logged while the source is being created is caught
  // too.
  core::log::CaptureSink logs;
  client->fill_rect(330, 40, 50, 60, 0xABCDEF);
  client->sync();
  auto s = source(1);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->duplication->acquire_next_frame(0ms).status, pc::AcquireStatus::Frame);
  // An independent read of B's rectangle over the test client's own connection, to compare with
  // the source's image pixel by pixel.
  auto root = client->read_root(320, 0, 320, 480);
  ASSERT_TRUE(root);
  const auto ours = s->desktop_image();
  ASSERT_EQ(ours.size(), root->size());
  // The first pixel of the rectangle: root x 330 less B's x of 320 is 10, and y stays 40.
  EXPECT_EQ(rgb_at(ours, 320, 10, 40), 0xABCDEFu);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < ours.size(); i += 4) differing += std::memcmp(root->data() + i, ours.data() + i, 3) != 0;
  EXPECT_EQ(differing, 0u);
  // Goes through duplication a second time, so the single notice expected below shows that it is
  // not repeated for each duplication.
  ASSERT_TRUE(s->recreate());
  const auto notices = logs.of_target(kDeviceTarget);
  ASSERT_EQ(notices.size(), 1u) << logs.dump();
  EXPECT_NE(notices[0].message.find("XGetImage"), std::string::npos);
}

// A 16 × 16 pointer whose 8 × 8 mask square shows the source bits in red and the rest in blue.
struct TestPointer {
  // One bit a pixel: 16 columns take two bytes a row, and 16 rows make 32 bytes.
  std::vector<std::uint8_t> source = std::vector<std::uint8_t>(32, 0);
  std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(32, 0);
  TestPointer() {
    // Only the first byte of each of the eight rows is set, so columns 8 to 15 stay transparent.
    for (int y = 0; y < 8; ++y) mask[y * 2] = 0xFF;
    for (int y = 1; y < 4; ++y) source[y * 2] = 0x3C;  // columns 2 to 5
  }
  // Bits run from the least significant at the left. For (3, 2) the byte is 2 * 2 + 0 = 4 and the
  // bit is 3; 0xFF there means shown.
  bool shown(int x, int y) const { return (mask[y * 2 + x / 8] >> (x % 8)) & 1; }
  // Tells red from blue and says nothing about visibility, so callers check shown() first or stay
  // inside the mask.
  bool fore(int x, int y) const { return (source[y * 2 + x / 8] >> (x % 8)) & 1; }
};

TEST_F(X11Capture, ThePointerIsComposedWhereTheServerShowsIt) {
  start({.width = 640, .height = 480}, {{"A", 0, 0, 320, 480}, {"B", 320, 0, 320, 480}});
  // A black desktop makes the expected colour known wherever the pointer is transparent.
  client->fill_rect(0, 0, 640, 480, 0x000000);
  const TestPointer p;
  const int hot_x = 3;
  const int hot_y = 4;
  // The first colour is used where a source bit is set, the second where only the mask bit is.
  ASSERT_TRUE(client->define_root_cursor(p.source, p.mask, hot_x, hot_y, 0xFF0000, 0x0000FF));
  client->warp_pointer(100, 80);
  auto s = source(0);
  ASSERT_TRUE(s);
  auto frame = s->duplication->acquire_next_frame(0ms);
  ASSERT_EQ(frame.status, pc::AcquireStatus::Frame);
  ASSERT_TRUE(frame.info.shape_changed);
  // The shape is taken before the position, because the drawn corner is the pointer's place less
  // the hot spot that comes with the shape.
  ASSERT_TRUE(CursorState::update_shape(*s, frame.info, 0));
  EXPECT_EQ(s->cursor.shape_width, 16u);
  EXPECT_EQ(s->cursor.hot_x, hot_x);
  CursorState::update_position(*s);
  ASSERT_TRUE(s->cursor.visible);
  // The pointer is at (100, 80) and the hot spot at (3, 4), so the shape's corner is at (97, 76).
  EXPECT_EQ(s->cursor.x, 100 - hot_x);
  EXPECT_EQ(s->cursor.y, 80 - hot_y);
  ASSERT_TRUE(CursorOverlay::compose(*s, pc::Rotation::Identity));
  // Walks the full 16 × 16 shape, so the part outside the mask is checked to have stayed black as
  // well. Shape pixel (3, 2), for one, lands at (100, 78) and must be red.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const std::uint32_t want = !p.shown(x, y) ? 0x000000u : (p.fore(x, y) ? 0xFF0000u : 0x0000FFu);
      ASSERT_EQ(rgb_at(s->composition, 320, 100 - hot_x + x, 80 - hot_y + y), want) << x << "," << y;
    }
  }
  // The pointer goes into the composition only. Here shape pixel (3, 4) is blue in the composition
  // while the desktop image is still black.
  EXPECT_EQ(rgb_at(s->desktop_image(), 320, 100, 80), 0u);

  // On the other monitor it is not drawn on this one.
  client->warp_pointer(400, 80);
  CursorState::update_position(*s);
  EXPECT_FALSE(s->cursor.visible);
  // With no visible pointer compose() returns false, so a caller has no composed image to use in
  // place of the desktop's.
  EXPECT_FALSE(CursorOverlay::compose(*s, pc::Rotation::Identity));

  // At the right edge it is cut off there.
  client->warp_pointer(318, 80);
  CursorState::update_position(*s);
  ASSERT_TRUE(s->cursor.visible);
  ASSERT_TRUE(CursorOverlay::compose(*s, pc::Rotation::Identity));
  // The corner is at 318 - 3 = 315, so five columns, 315 to 319, fit on the 320 wide monitor. Row
  // 78 is shape row 2, where columns 0 and 1 are blue and 2 to 4 red.
  for (int x = 0; x < 5; ++x) {
    const std::uint32_t want = p.fore(x, 2) ? 0xFF0000u : 0x0000FFu;
    EXPECT_EQ(rgb_at(s->composition, 320, 315 + x, 78), want) << x;
  }
}

TEST_F(X11Capture, ANewPointerShapeIsAFrameOverAnUnchangedDesktop) {
  start({.width = 320, .height = 240}, {});
  client->warp_pointer(50, 50);
  auto s = source(0);
  ASSERT_TRUE(s);
  auto first = s->duplication->acquire_next_frame(0ms);
  ASSERT_EQ(first.status, pc::AcquireStatus::Frame);
  ASSERT_TRUE(CursorState::update_shape(*s, first.info, 0));
  const auto before = s->cursor.colour;
  // Rules out a frame still pending from the start, so the one that follows belongs to the new
  // shape.
  EXPECT_EQ(s->duplication->acquire_next_frame(0ms).status, pc::AcquireStatus::NoNewFrame);

  // With every source and mask bit set the pointer is one solid square, so its first pixel is
  // known whatever the bit order.
  std::vector<std::uint8_t> all(32, 0xFF);
  ASSERT_TRUE(client->define_root_cursor(all, all, 9, 11, 0x00FF00, 0x00FF00));
  // Nothing is drawn on the desktop here; the changed shape alone has to end this wait.
  auto changed = s->duplication->acquire_next_frame(kEventBound);
  ASSERT_EQ(changed.status, pc::AcquireStatus::Frame);
  EXPECT_TRUE(changed.info.shape_changed);
  ASSERT_TRUE(CursorState::update_shape(*s, changed.info, 0));
  EXPECT_NE(s->cursor.colour, before);
  EXPECT_EQ(s->cursor.hot_x, 9);
  EXPECT_EQ(s->cursor.hot_y, 11);
  ASSERT_TRUE(s->cursor.colour);
  EXPECT_EQ(s->cursor.colour->pixels[0], 0x00);  // blue
  EXPECT_EQ(s->cursor.colour->pixels[1], 0xFF);  // green
  EXPECT_EQ(s->cursor.colour->pixels[3], 0xFF);  // opaque
  // Read once, the same shape is no news.
  EXPECT_EQ(s->duplication->acquire_next_frame(0ms).status, pc::AcquireStatus::NoNewFrame);
}

// The mean colour of a rectangle of a BGRA image, as 0xRRGGBB.
std::uint32_t mean_rgb(std::span<const std::uint8_t> image, std::uint32_t width, int x, int y, int w, int h) {
  std::uint64_t sum[3] = {0, 0, 0};
  for (int row = y; row < y + h; ++row) {
    for (int col = x; col < x + w; ++col) {
      const std::uint8_t* p = image.data() + (std::size_t(row) * width + col) * 4;
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
  }
  const std::uint64_t n = std::uint64_t(w) * h;
  // The sums are kept in memory order, blue at index 0 and red at index 2, hence the reversed
  // indices.
  return std::uint32_t((sum[2] / n) << 16 | (sum[1] / n) << 8 | (sum[0] / n));
}

// Compares channel by channel with a tolerance of 3, which allows for rounding when colours are
// blended. 0xFF7F7F passes for 0xFF8080, while 0xFF7C80 does not, being 4 away in green.
bool near_rgb(std::uint32_t got, std::uint32_t want) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int a = int((got >> shift) & 0xFF);
    const int b = int((want >> shift) & 0xFF);
    if (std::abs(a - b) > 3) return false;
  }
  return true;
}

// Windows a test makes beside the test client's: an override-redirect black
// one like privacy mode's, and 32-bit ARGB ones.
class RawWindows {
 public:
  // XOpenDisplay returns null when the server cannot be reached, so a test checks ok() before
  // calling anything else.
  explicit RawWindows(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}
  ~RawWindows() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  ::Window black_cover(int w, int h) {
    XSetWindowAttributes a{};
    // Override-redirect keeps a window manager from moving or framing the window.
    a.override_redirect = True;
    a.background_pixel = BlackPixel(dpy_, DefaultScreen(dpy_));
    const ::Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, unsigned(w), unsigned(h), 0,
                                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    // Raised while mapping, so it covers the windows made before it.
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  // Premultiplied ARGB background.
  ::Window argb(int x, int y, int w, int h, unsigned long argb_pixel) {
    XVisualInfo vi{};
    // Returns 0, which is no window id, if the screen has no 32-bit TrueColor visual; the test
    // asserts on that.
    if (!XMatchVisualInfo(dpy_, DefaultScreen(dpy_), 32, TrueColor, &vi)) return 0;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    // A window whose depth differs from its parent's needs its own colormap and border pixel. With
    // the defaults taken from the parent, XCreateWindow fails with BadMatch.
    a.colormap = XCreateColormap(dpy_, DefaultRootWindow(dpy_), vi.visual, AllocNone);
    a.background_pixel = argb_pixel;
    a.border_pixel = 0;
    const ::Window win =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, unsigned(w), unsigned(h), 0, 32, InputOutput, vi.visual,
                      CWOverrideRedirect | CWColormap | CWBackPixel | CWBorderPixel, &a);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  void raise(::Window w) {
    XRaiseWindow(dpy_, w);
    XSync(dpy_, False);
  }
  void move(::Window w, int x, int y) {
    XMoveWindow(dpy_, w, x, y);
    XSync(dpy_, False);
  }
  void unmap(::Window w) {
    XUnmapWindow(dpy_, w);
    XSync(dpy_, False);
  }
  void destroy(::Window w) {
    XDestroyWindow(dpy_, w);
    XSync(dpy_, False);
  }
  // A desktop background as background setters leave it: a pixmap of the
  // screen's size named by the root's _XROOTPMAP_ID.
  void set_root_background(std::uint32_t rgb) {
    const ::Window root = DefaultRootWindow(dpy_);
    const int screen = DefaultScreen(dpy_);
    // Not freed here, since the property hands its id to other clients. It lasts until this
    // connection closes.
    Pixmap p = XCreatePixmap(dpy_, root, unsigned(DisplayWidth(dpy_, screen)), unsigned(DisplayHeight(dpy_, screen)),
                             unsigned(DefaultDepth(dpy_, screen)));
    GC gc = XCreateGC(dpy_, p, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, p, gc, 0, 0, unsigned(DisplayWidth(dpy_, screen)), unsigned(DisplayHeight(dpy_, screen)));
    XFreeGC(dpy_, gc);
    const Atom atom = XInternAtom(dpy_, "_XROOTPMAP_ID", False);
    // Format 32 data is passed to Xlib as an array of longs, which is what a Pixmap id is in
    // memory, so its address can be given directly.
    XChangeProperty(dpy_, root, atom, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&p), 1);
    XSync(dpy_, False);
  }

 private:
  ::Display* dpy_;
};

// Leaves the exclusion list as the test found it, also when it fails.
struct ExcludedForTest {
  std::uint64_t window;
  explicit ExcludedForTest(std::uint64_t w) : window(w) { pc::exclude_from_capture(w); }
  ~ExcludedForTest() { pc::include_in_capture(window); }
};

// Red covers (100, 100) to (399, 299), green (300, 200) to (599, 399) and blue (800, 400) to (999,
// 599), so green hides red's lower right corner. The black cover made last hides them all. The
// checks sample areas set in from the edges.
TEST_F(X11Capture, WhileAWindowIsExcludedTheFrameIsComposedFromTheWindowsBeneath) {
  start({.width = 1280, .height = 800}, {});
  RawWindows raw(server->display_name());
  ASSERT_TRUE(raw.ok());
  const auto red = client->create_window(100, 100, 300, 200, {.background = 0xFF0000});
  const auto green = client->create_window(300, 200, 300, 200, {.background = 0x00FF00});
  const auto blue = client->create_window(800, 400, 200, 200, {.background = 0x0000FF});
  ASSERT_TRUE(red && green && blue);
  // Half-transparent white over the red window only.
  const auto glass = raw.argb(150, 120, 100, 50, 0x80808080);
  ASSERT_NE(glass, 0u);
  const auto cover = raw.black_cover(1280, 800);
  client->sync();

  auto s = source(0);
  ASSERT_TRUE(s);
  auto& d = *s->duplication;
  // Fetches the image afresh at each use, so no view of an earlier frame is kept.
  const auto img = [&] { return s->desktop_image(); };
  ASSERT_EQ(d.acquire_next_frame(0ms).status, pc::AcquireStatus::Frame);
  // Not excluded yet: the screen as it shows, black.
  EXPECT_EQ(mean_rgb(img(), 1280, 0, 0, 1280, 800), 0u);

  // Held by pointer so that the test can end the exclusion halfway with reset(). If an assertion
  // returns early, the entry is still removed, and before the window's connection closes.
  auto excluded = std::make_unique<ExcludedForTest>(cover);
  // Nothing was drawn since the last frame, so excluding the window must itself produce one.
  ASSERT_EQ(d.acquire_next_frame(kEventBound).status, pc::AcquireStatus::Frame);
  // Every reader of the root still sees the black window.
  auto root = client->read_root(0, 0, 1280, 800);
  ASSERT_TRUE(root);
  EXPECT_EQ(mean_rgb(*root, 1280, 0, 0, 1280, 800), 0u);

  const auto expect_at = [&](int x, int y, int w, int h, std::uint32_t want, const char* what) {
    const auto got = mean_rgb(img(), 1280, x, y, w, h);
    EXPECT_TRUE(near_rgb(got, want)) << what << ": " << std::hex << got << " for " << want;
  };
  expect_at(110, 180, 30, 100, 0xFF0000, "red, below green");
  expect_at(420, 320, 150, 70, 0x00FF00, "green over red");
  expect_at(310, 210, 80, 80, 0x00FF00, "green where it covers red");
  expect_at(820, 420, 160, 160, 0x0000FF, "blue");
  expect_at(0, 0, 90, 800, 0x000000, "no background pixmap: black");
  // The glass is 0x80 white at alpha 0x80, already multiplied. Red gives 0x80 + 0xFF * (1 - 128 /
  // 255) = 0xFF, and green and blue stay at 0x80.
  expect_at(160, 130, 80, 30, 0xFF8080, "glass over red");

  raw.set_root_background(0x303030);
  // The new background need not be in the very next frame, so up to 50 are taken. If it never
  // shows, the check after the loop fails.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(d.acquire_next_frame(kEventBound).status, pc::AcquireStatus::Frame);
    if (near_rgb(mean_rgb(img(), 1280, 0, 0, 90, 800), 0x303030)) break;
  }
  expect_at(0, 0, 90, 800, 0x303030, "the background pixmap");
  expect_at(820, 420, 160, 160, 0x0000FF, "blue over the background");

  // Window capture reads the window's own pixmap: the black window over it changes nothing.
  {
    auto windows = pc::x11_window_system(server->display_name());
    auto session = windows->start_capture(blue);
    ASSERT_TRUE(session) << session.error().to_string();
    std::optional<pc::WindowFrame> frame;
    const auto until = std::chrono::steady_clock::now() + kEventBound;
    // The first frame of a window session may take time, so this polls every 5ms until a frame
    // comes or the bound has passed.
    while (!(frame = (*session)->try_get_next_frame()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, 200u);
    EXPECT_TRUE(near_rgb(mean_rgb(frame->pixels, 200, 0, 0, 200, 200), 0x0000FF));
  }

  // Changes between two frames show in the next: a move, a raise, an unmap, a resize.
  const auto frame_where = [&](auto&& done, const char* what) {
    for (int i = 0; i < 50; ++i) {
      auto got = d.acquire_next_frame(kEventBound);
      ASSERT_EQ(got.status, pc::AcquireStatus::Frame) << what;
      if (done()) return;
    }
    ADD_FAILURE() << what << " never showed";
  };
  // The glass now covers (850, 450) to (949, 499), inside blue. By the same sum as over red the
  // result is 0x8080FF.
  raw.move(glass, 850, 450);
  frame_where([&] { return near_rgb(mean_rgb(img(), 1280, 860, 460, 80, 30), 0x8080FF); }, "glass moved onto blue");
  expect_at(160, 130, 80, 30, 0xFF0000, "red where the glass was");
  // This lifts red above the cover as well, so the cover has to be raised again after it, in this
  // order.
  raw.raise(red);
  raw.raise(cover);  // as privacy mode keeps it on top
  frame_where([&] { return near_rgb(mean_rgb(img(), 1280, 310, 210, 80, 80), 0xFF0000); }, "red raised");
  raw.unmap(blue);
  // Samples rows 520 to 579, below the glass, which ends at row 499, so only the background
  // remains there.
  frame_where([&] { return near_rgb(mean_rgb(img(), 1280, 820, 520, 160, 60), 0x303030); }, "blue unmapped");
  client->resize_window(green, 600, 500);
  // Green now reaches (899, 699). The sample ends at column 849, just short of the glass at 850.
  frame_where([&] { return near_rgb(mean_rgb(img(), 1280, 700, 450, 150, 200), 0x00FF00); }, "green resized");
  expect_at(310, 210, 80, 80, 0xFF0000, "red still over green");
  raw.destroy(glass);
  frame_where([&] { return near_rgb(mean_rgb(img(), 1280, 860, 460, 30, 30), 0x00FF00); }, "glass destroyed");

  // The list emptied: redirection given back, frames read from the root again.
  excluded.reset();
  ASSERT_EQ(d.acquire_next_frame(kEventBound).status, pc::AcquireStatus::Frame);
  // The cover is still mapped, so a plain read of the screen is black again.
  EXPECT_EQ(mean_rgb(img(), 1280, 0, 0, 1280, 800), 0u);
  raw.unmap(cover);
  // The glass that once covered part of this area is gone, so it is plain red.
  frame_where([&] { return near_rgb(mean_rgb(img(), 1280, 110, 110, 100, 50), 0xFF0000); }, "the screen again");
}

// A window that goes takes its damage with it, and the one made next must not
// pay for the failed release of that damage.
TEST_F(X11Capture, AWindowMadeRightAfterAnotherWentIsComposed) {
  start({.width = 640, .height = 480}, {});
  RawWindows raw(server->display_name());
  ASSERT_TRUE(raw.ok());
  const auto gone = client->create_window(50, 50, 200, 200, {.background = 0xFF0000});
  ASSERT_TRUE(gone);
  const auto cover = raw.black_cover(640, 480);
  client->sync();
  auto s = source(0);
  ASSERT_TRUE(s);
  auto& d = *s->duplication;
  ASSERT_EQ(d.acquire_next_frame(0ms).status, pc::AcquireStatus::Frame);
  ExcludedForTest excluded(cover);
  ASSERT_EQ(d.acquire_next_frame(kEventBound).status, pc::AcquireStatus::Frame);
  // Makes sure the first window was really being composed; otherwise its going would put nothing
  // to the test.
  ASSERT_TRUE(near_rgb(mean_rgb(s->desktop_image(), 640, 60, 60, 100, 100), 0xFF0000));

  // Both before the next frame, so one pass over the events takes them.
  client->destroy_window(gone);
  const auto fresh = client->create_window(300, 200, 200, 150, {.background = 0x00FF00});
  ASSERT_TRUE(fresh);
  client->sync();
  bool shown = false;
  // Every frame on the way must succeed, even if the new window is not in it yet.
  for (int i = 0; i < 50 && !shown; ++i) {
    ASSERT_EQ(d.acquire_next_frame(kEventBound).status, pc::AcquireStatus::Frame);
    shown = near_rgb(mean_rgb(s->desktop_image(), 640, 320, 220, 100, 100), 0x00FF00);
  }
  EXPECT_TRUE(shown) << "the new window never showed";
  // The new window begins at x 300, clear of this area, and no background pixmap is set, so black
  // is what remains.
  EXPECT_TRUE(near_rgb(mean_rgb(s->desktop_image(), 640, 60, 60, 100, 100), 0x000000)) << "the gone window left out";
}

TEST_F(X11Capture, AServerThatGoesAwayIsAnErrorNotAnExit) {
  start({.width = 320, .height = 240}, {});
  auto s = source(0);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->duplication->acquire_next_frame(0ms).status, pc::AcquireStatus::Frame);
  // The test's own connection is closed while the server still runs, leaving the source's side as
  // the one that meets the dead server.
  client.reset();
  server->stop();
  // Xlib's default handler for a lost connection ends the process, so merely getting past this
  // call is part of the test.
  auto got = s->duplication->acquire_next_frame(kEventBound);
  EXPECT_EQ(got.status, pc::AcquireStatus::Failed);
  // Only has to return, with the server already gone.
  CursorState::update_position(*s);
  EXPECT_FALSE(s->recreate());
}

}  // namespace
}  // namespace kestrune::capture::dxgi

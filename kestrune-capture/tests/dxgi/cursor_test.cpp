// The pointer on the CPU: shape conversion, rotation, placement, position
// and composition, on the simulated display system.

#include <gtest/gtest.h>

#include <cstring>

#include "kestrune-capture/dxgi/cursor_image.hpp"
#include "kestrune-capture/dxgi/cursor_overlay.hpp"
#include "kestrune-capture/dxgi/cursor_state.hpp"
#include "kestrune-capture/dxgi/dxgi_capture.hpp"
#include "support/sim_capture.hpp"

namespace kestrune::capture::dxgi {
namespace {

namespace pc = platform::capture;
using platform::sim::SimAcquire;
using platform::sim::SimOutput;
using testing::output_at;

// A pixel as the little-endian 32-bit value of its four bytes.
std::uint32_t px(const Bytes& image, std::size_t i) {
  // The bytes are copied with memcpy because the buffer has no alignment guarantee for 32-bit
  // reads. Nothing checks the range, so `i` must stay below `image.size() / 4`.
  std::uint32_t v = 0;
  std::memcpy(&v, image.data() + i * 4, 4);
  return v;
}

// A trailing part of fewer than four bytes is dropped by the integer division, so a check on the
// result does not notice stray bytes at the end.
std::vector<std::uint32_t> pixels(const Bytes& image) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < image.size() / 4; ++i) out.push_back(px(image, i));
  return out;
}

// Inverse of pixels(): the values are copied in host byte order, so on a little-endian machine
// 0x80112233 is stored as 33 22 11 80, with the alpha or mask byte last.
Bytes from_pixels(const std::vector<std::uint32_t>& values) {
  Bytes out(values.size() * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// One call of convert() and its expected result. An empty `colour` means that convert() must
// refuse the input; an empty `invert` beside a filled `colour` means an image that has nothing to
// invert.
struct ConvertCase {
  const char* what;
  Bytes data;
  std::uint32_t kind;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pitch;
  std::optional<std::vector<std::uint32_t>> colour;  // nothing: no image at all
  std::optional<std::vector<std::uint32_t>> invert;
};

// Runs valid and malformed shapes through convert(). The malformed rows each break one size rule,
// so that a dropped check shows up under its own trace name.
TEST(CursorImageConvert, TurnsEveryShapeKindIntoColourAndInvertImages) {
  // Monochrome, 4 × 1: (AND, XOR) = (0,0) black, (0,1) white, (1,0) transparent, (1,1) inverts.
  const Bytes mono = {0x30, 0x50};
  // Colour, 2 × 2 with a row pitch of 12 (4 bytes of padding per row).
  Bytes colour(20, 0xEE);
  // Row 1 starts at byte 12, not 8. The 0xEE filler makes a reader that ignores the pitch return
  // 0xEEEEEEEE as its third pixel. The buffer ends after 12 + 8 = 20 bytes, so the last row has no
  // padding and convert() must not insist on 2 × 12 = 24.
  std::memcpy(colour.data(), from_pixels({0x80112233, 0xFF445566}).data(), 8);
  std::memcpy(colour.data() + 12, from_pixels({0x00778899, 0x10AABBCC}).data(), 8);
  // Masked colour: a 0xFF mask sends the pixel to the invert image.
  const Bytes masked = from_pixels({0xFF112233, 0x00445566, 0x7F000000});
  // Monochrome heights count both masks, so height 2 yields a single image row and height 1 yields
  // none. Bits are read from the high end: 0x30 is 0011 and 0x50 is 0101 for the four pixels. In
  // the masked rows only a mask of exactly 0xFF inverts; 0x7F and 0xFE come out opaque. In the
  // 2^62 row, 4 × 2^31 is 2^33, which wraps to 0 in 32 bits and would let the pitch pass as wide
  // enough.
  const std::vector<ConvertCase> cases = {
      {"monochrome", mono, 1, 4, 2, 1, {{0xFF000000, 0xFFFFFFFF, 0x00000000, 0x00000000}}, {{0, 0, 0, 0xFFFFFFFF}}},
      {"monochrome pitch below ceil(width / 8)", Bytes(8, 0), 1, 9, 2, 1, std::nullopt, std::nullopt},
      {"monochrome data one byte short", {0x30}, 1, 4, 2, 1, std::nullopt, std::nullopt},
      {"monochrome of one row has no image", mono, 1, 4, 1, 1, std::nullopt, std::nullopt},
      {"colour rows without their padding",
       colour,
       2,
       2,
       2,
       12,
       {{0x80112233, 0xFF445566, 0x00778899, 0x10AABBCC}},
       std::nullopt},
      {"colour data one byte short", Bytes(colour.begin(), colour.end() - 1), 2, 2, 2, 12, std::nullopt, std::nullopt},
      {"colour pitch below 4 × width", colour, 2, 2, 2, 7, std::nullopt, std::nullopt},
      {"masked colour", masked, 4, 3, 1, 12, {{0x00000000, 0xFF445566, 0xFF000000}}, {{0xFF112233, 0, 0}}},
      {"masked colour without 0xFF masks",
       from_pixels({0x00010203, 0xFE040506}),
       4,
       2,
       1,
       8,
       {{0xFF010203, 0xFF040506}},
       {{0, 0}}},
      {"zero width", colour, 2, 0, 2, 12, std::nullopt, std::nullopt},
      {"2^62 pixels", colour, 2, 1u << 31, 1u << 31, 0xFFFFFFFF, std::nullopt, std::nullopt},
      {"a kind we cannot draw", colour, 8, 2, 2, 12, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = cursor_image::convert(c.data, c.kind, c.width, c.height, c.pitch);
    // This must be an ASSERT: it ties the presence of the image to the presence of `c.colour`,
    // which is dereferenced below once the refused inputs have been skipped.
    ASSERT_EQ(image.has_value(), c.colour.has_value());
    if (!image) continue;
    EXPECT_EQ(pixels(image->colour), *c.colour);
    // Monochrome and masked shapes carry an invert image even when all its pixels are 0, while
    // plain colour shapes carry none, so presence is compared before content.
    ASSERT_EQ(image->invert.has_value(), c.invert.has_value());
    if (image->invert) {
      EXPECT_EQ(pixels(*image->invert), *c.invert);
    }
  }
}

// The turns are counter-clockwise. With rows 0 1 2 and 3 4 5, a turn by 90 makes the right column
// (2, 5) the top row and swaps the size to 2 × 3; 270 puts the left column on top, read upwards as
// (3, 0).
TEST(CursorImageRotate, MapsPixelsForTheThreeTurns) {
  // 3 × 2, each pixel holding its own index.
  const Bitmap image{from_pixels({0, 1, 2, 3, 4, 5}), 3, 2};
  struct Case {
    int degrees;
    std::vector<std::uint32_t> pixels;
    std::uint32_t width;
    std::uint32_t height;
  };
  // Only 90, 180 and 270 turn the image. Other angles return it unchanged and are not normalised,
  // so -90 is not taken as 270.
  for (const auto& c :
       {Case{90, {2, 5, 1, 4, 0, 3}, 2, 3}, Case{180, {5, 4, 3, 2, 1, 0}, 3, 2}, Case{270, {3, 0, 4, 1, 5, 2}, 2, 3},
        Case{0, {0, 1, 2, 3, 4, 5}, 3, 2}, Case{45, {0, 1, 2, 3, 4, 5}, 3, 2}, Case{-90, {0, 1, 2, 3, 4, 5}, 3, 2}}) {
    const Bitmap r = cursor_image::rotate(image, c.degrees);
    EXPECT_EQ(pixels(r.pixels), c.pixels) << c.degrees;
    EXPECT_EQ(r.width, c.width) << c.degrees;
    EXPECT_EQ(r.height, c.height) << c.degrees;
  }
  // A buffer too short for its size, or a size that overflows, stays as it is.
  const Bitmap short_one{from_pixels({0, 1, 2, 3, 4}), 3, 2};
  // Five pixels are 20 bytes where 3 × 2 needs 24. Turning this buffer would read past its end, so
  // the bitmap comes back with its old size as well.
  EXPECT_EQ(cursor_image::rotate(short_one, 90), short_one);
  // In 32 bits 0xFFFFFFFF × 0xFFFFFFFF wraps to 1, which is exactly the number of pixels this
  // buffer holds. A size check done in 32 bits would therefore accept it.
  const Bitmap huge{from_pixels({7}), 0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_EQ(cursor_image::rotate(huge, 180), huge);
}

// The pointer and shape are given in desktop orientation, the 100 × 50 size in that of the
// duplicated image. For Rotate90 x becomes 20 and y becomes 50 - 10 - 4 = 36, with the shape size
// swapped to 6 × 4. Rotate180 gives 100 - 10 - 4 = 86 and 50 - 20 - 6 = 24. Rotate270 gives 100 -
// 20 - 6 = 74 and y = 10. Unspecified behaves like Identity.
TEST(CursorPlacementTable, PlacesThePointerForEachRotation) {
  // Pointer at (10, 20), shape 4 × 6, duplicated image 100 × 50.
  struct Case {
    pc::Rotation rotation;
    CursorPlacement at;
  };
  for (const auto& c : {Case{pc::Rotation::Rotate90, {20, 36, 6, 4}}, Case{pc::Rotation::Rotate180, {86, 24, 4, 6}},
                        Case{pc::Rotation::Rotate270, {74, 10, 6, 4}}, Case{pc::Rotation::Identity, {10, 20, 4, 6}},
                        Case{pc::Rotation::Unspecified, {10, 20, 4, 6}}}) {
    EXPECT_EQ(cursor_placement(10, 20, 4, 6, 100, 50, c.rotation), c.at) << static_cast<int>(c.rotation);
  }
}

// A source on one simulated output whose desktop holds `desktop` (or a fill).
class ComposeTest : public ::testing::Test {
 protected:
  // Creates the source, then queues `first` and acquires it at once, so the source has a desktop
  // image before the test composes. The shape_changed flag is forced on because the tests hand
  // `frame.info` to update_shape(), which then reads the shape set through shape(). A failed
  // creation gives nullptr, as ASSERT macros cannot be used in a function that returns a value;
  // callers have to check it.
  std::unique_ptr<DxgiCapture> source_on(SimOutput output, SimAcquire first) {
    sim.system.set_outputs({output});
    auto s = DxgiCapture::create(0, make_cell(false), false, sim.deps());
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    first.info.shape_changed = true;
    sim.system.push_acquire(std::move(first));
    frame = (*s)->duplication->acquire_next_frame(std::chrono::milliseconds(0));
    return std::move(s).value();
  }
  // Only changes what the simulated system will report. The source keeps its old shape until
  // update_shape() runs with shape_changed set. `hx` and `hy` are the hotspot, the point of the
  // shape that sits on the pointer position.
  void shape(std::uint32_t type, std::uint32_t w, std::uint32_t h, std::uint32_t pitch, Bytes data, int hx = 0,
             int hy = 0) {
    sim.system.set_pointer_shape({type, w, h, pitch, hx, hy, std::move(data)});
  }
  // The source under test is a local of the test body, so it is destroyed before this fixture
  // member, whose deps() it was created with.
  testing::SimCapture sim;
  pc::Acquired frame;
};

// Follows one pointer through the whole sequence: update_shape() stores the image and hotspot,
// update_position() turns the desktop position into one on the output, and compose() draws both
// into `composition`.
TEST_F(ComposeTest, BlendsColourWithStraightAlphaAndLeavesTheDesktopImageAlone) {
  SimAcquire grey;
  grey.fill = 0xFF808080;
  // The output starts at x = 100, so a position that is not made relative to the output would land
  // far outside the 8 × 4 image.
  auto s = source_on(SimOutput{output_at("A", 100, 0, 8, 4)}, grey);
  ASSERT_TRUE(s);
  shape(2, 2, 1, 8, from_pixels({0x80FF0000, 0xFF00FF00}), 1, 1);
  ASSERT_TRUE(CursorState::update_shape(*s, frame.info, 0));
  sim.system.set_cursor({true, 103, 2});  // image at (103 - 100 - 1, 2 - 1)
  CursorState::update_position(*s);
  EXPECT_TRUE(s->cursor.visible);
  EXPECT_EQ(s->cursor.x, 2);
  EXPECT_EQ(s->cursor.y, 1);
  // Straight alpha means that the shape's colour is still to be multiplied by its alpha. Taken as
  // premultiplied, the red channel would be 255 + 64 and saturate at 255 instead of giving 192.
  // The checks on the drawn pixels mask out the alpha byte and compare colour only.
  ASSERT_TRUE(CursorOverlay::compose(*s, pc::Rotation::Identity));
  // Red at half alpha over grey: 255 × 128/255 + 128 × 127/255 = 192, 128 × 127/255 = 64.
  EXPECT_EQ(px(s->composition, 1 * 8 + 2) & 0xFFFFFF, 0xC04040u);
  EXPECT_EQ(px(s->composition, 1 * 8 + 3) & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(px(s->composition, 1 * 8 + 1), 0xFF808080u);
  // The desktop image must keep its grey under the pointer, since a later compose() needs the
  // unpainted pixels when the pointer has moved on.
  EXPECT_EQ(px(Bytes(s->desktop_image().begin(), s->desktop_image().end()), 1 * 8 + 2), 0xFF808080u);
}

// Uses a white and a black row because inversion shows in opposite directions on them, which a
// fixed colour could not imitate.
TEST_F(ComposeTest, MonochromeAndMaskedShapesInvertWhatLiesBelow) {
  // Row 0 white, row 1 black, 4 × 2.
  SimAcquire two_rows;
  two_rows.image =
      from_pixels({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000});
  auto s = source_on(SimOutput{output_at("A", 0, 0, 4, 2)}, two_rows);
  ASSERT_TRUE(s);
  // 4 × 2 monochrome (height 4: AND rows then XOR rows), the same pattern in both rows.
  shape(1, 4, 4, 1, {0x30, 0x30, 0x50, 0x50});
  // The reported height of 4 covers two mask rows and two XOR rows, so the drawn shape is 4 × 2
  // and covers the whole output.
  ASSERT_TRUE(CursorState::update_shape(*s, frame.info, 0));
  sim.system.set_cursor({true, 0, 0});
  CursorState::update_position(*s);
  ASSERT_TRUE(CursorOverlay::compose(*s, pc::Rotation::Identity));
  // (0,0) black, (0,1) white, (1,0) unchanged, (1,1) inverted.
  EXPECT_EQ(pixels(s->composition), (std::vector<std::uint32_t>{0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000,
                                                                0xFF000000, 0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF}));

  // Masked colour: the 0xFF-mask pixel is XORed in, the other drawn opaque.
  shape(4, 2, 1, 8, from_pixels({0xFFFFFFFF, 0x00123456}));
  // The info is written by hand, so no new frame is acquired. The position from the monochrome
  // part stays valid, and the new shape is drawn at (0,0) without another update_position().
  ASSERT_TRUE(CursorState::update_shape(*s, {.shape_changed = true}, 0));
  ASSERT_TRUE(CursorOverlay::compose(*s, pc::Rotation::Identity));
  // The previous compose() left this pixel black, so black here shows that each composition starts
  // again from the white desktop pixel rather than from the last result. The alpha byte stays 0xFF
  // although XOR of the full 32-bit values would clear it.
  EXPECT_EQ(px(s->composition, 0), 0xFF000000u);  // white inverted
  EXPECT_EQ(px(s->composition, 1) & 0xFFFFFF, 0x123456u);
}

// Every shape pixel has its own blue value, so the checks show which part of the shape survives
// the clipping and not merely that something was drawn.
TEST_F(ComposeTest, ThePointerIsClippedAtTheEdgesAndOnlyDrawnOnItsOutput) {
  SimAcquire black;
  black.fill = 0xFF000000;
  auto s = source_on(SimOutput{output_at("A", 0, 0, 8, 2)}, black);
  ASSERT_TRUE(s);
  shape(2, 4, 1, 16, from_pixels({0xFF0000FF, 0xFF0000FE, 0xFF0000FD, 0xFF0000FC}));
  ASSERT_TRUE(CursorState::update_shape(*s, frame.info, 0));
  // At x = 6 only two of the four pixels fit into the 8-pixel row. Without clipping the third
  // would go to index 8, which is the start of row 1.
  sim.system.set_cursor({true, 6, 0});
  CursorState::update_position(*s);
  ASSERT_TRUE(CursorOverlay::compose(*s, pc::Rotation::Identity));
  EXPECT_EQ(px(s->composition, 6), 0xFF0000FFu);
  EXPECT_EQ(px(s->composition, 7), 0xFF0000FEu);
  EXPECT_EQ(px(s->composition, 8), 0xFF000000u);  // the next row is untouched

  struct Case {
    pc::CursorInfo pointer;
    bool visible;
  };
  // Visibility follows the pointer position with half-open bounds: 7 is inside the width of 8, and
  // 8 is outside. At x = -1 three shape pixels would still overlap the output, yet nothing is
  // drawn because the pointer itself is elsewhere. The last case is inside but reported as hidden.
  for (const auto& c : {Case{{true, 7, 1}, true}, Case{{true, 8, 1}, false}, Case{{true, -1, 1}, false},
                        Case{{true, 0, 2}, false}, Case{{false, 3, 1}, false}}) {
    sim.system.set_cursor(c.pointer);
    CursorState::update_position(*s);
    EXPECT_EQ(s->cursor.visible, c.visible) << c.pointer.x << "," << c.pointer.y;
    EXPECT_EQ(CursorOverlay::compose(*s, pc::Rotation::Identity), c.visible);
  }
  // The image hanging over the left edge is clipped there too.
  s->cursor.visible = true;
  // Set by hand, because with this shape's hotspot of 0 a visible pointer never gets a negative x.
  // A hotspot of 3 with the pointer at 0 would give the same value. Columns -3 to -1 are cut off,
  // so the fourth shape pixel, 0xFF0000FC, lands in column 0.
  s->cursor.x = -3;
  s->cursor.y = 0;
  ASSERT_TRUE(CursorOverlay::compose(*s, pc::Rotation::Identity));
  EXPECT_EQ(px(s->composition, 0), 0xFF0000FCu);
  EXPECT_EQ(px(s->composition, 1), 0xFF000000u);
}

// Checks rotate() and cursor_placement() together: a turn in the wrong direction swaps `a` and
// `b`, and a wrong placement moves both.
TEST_F(ComposeTest, EachRotationTurnsAndPlacesThePointer) {
  const std::uint32_t a = 0xFF0000AA;
  const std::uint32_t b = 0xFF0000BB;
  struct Case {
    pc::Rotation rotation;
    std::int32_t desktop_w;
    std::int32_t desktop_h;
    std::vector<std::pair<std::size_t, std::uint32_t>> expected;  // pixel index in the 8 × 4 image
  };
  // The duplicated image is 8 × 4 in each case; only the desktop size swaps for the quarter turns.
  // For Rotate90 the pointer (1,3) goes to x = 3 and y = 4 - 1 - 2 = 1, and the turned 1 × 2 shape
  // has `b` above `a`.
  const std::vector<Case> cases = {
      {pc::Rotation::Identity, 8, 4, {{3 * 8 + 1, a}, {3 * 8 + 2, b}}},
      {pc::Rotation::Rotate90, 4, 8, {{1 * 8 + 3, b}, {2 * 8 + 3, a}}},
      {pc::Rotation::Rotate180, 8, 4, {{0 * 8 + 5, b}, {0 * 8 + 6, a}}},
      {pc::Rotation::Rotate270, 4, 8, {{1 * 8 + 4, a}, {2 * 8 + 4, b}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rotation));
    SimAcquire black;
    black.fill = 0xFF000000;
    auto s = source_on(SimOutput{output_at("R", 0, 0, c.desktop_w, c.desktop_h), c.rotation}, black);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->mode.width, 8u);
    ASSERT_EQ(s->mode.height, 4u);
    shape(2, 2, 1, 8, from_pixels({a, b}));
    ASSERT_TRUE(CursorState::update_shape(*s, frame.info, rotation_degrees(c.rotation)));
    // The stored size stays that of the shape before the turn, 2 × 1 for all four rotations.
    // cursor_placement() does the swap itself, so storing the turned size would swap it twice.
    EXPECT_EQ(s->cursor.shape_width, 2u);
    EXPECT_EQ(s->cursor.shape_height, 1u);
    sim.system.set_cursor({true, 1, 3});
    CursorState::update_position(*s);
    ASSERT_TRUE(CursorOverlay::compose(*s, c.rotation));
    // Counting the pixels that are not black catches strays which the two expected positions alone
    // would miss.
    std::size_t drawn = 0;
    for (std::uint32_t v : pixels(s->composition)) drawn += v != 0xFF000000u;
    EXPECT_EQ(drawn, 2u);
    for (const auto& [at, value] : c.expected) EXPECT_EQ(px(s->composition, at), value) << at;
  }
}

// The steps build on each other: each one starts from the shape and position that the previous one
// left, so their order matters.
TEST_F(ComposeTest, AFailureOnlyCostsThePointer) {
  SimAcquire black;
  black.fill = 0xFF000000;
  auto s = source_on(SimOutput{output_at("A", 0, 0, 8, 2)}, black);
  ASSERT_TRUE(s);
  shape(2, 1, 1, 4, from_pixels({0xFFFFFFFF}), 0, 0);
  ASSERT_TRUE(CursorState::update_shape(*s, frame.info, 0));
  sim.system.set_cursor({true, 2, 1});
  CursorState::update_position(*s);
  ASSERT_TRUE(s->cursor.visible);

  // A shape that cannot be read keeps the previous one and says why.
  const pc::Error gone{"XFixesGetCursorImage", "no pointer image", pc::kErrorFail};
  sim.system.fail_pointer_shape(gone);
  // The error is handed back unchanged, while the colour image read earlier stays in place and can
  // still be drawn.
  auto failed = CursorState::update_shape(*s, {.shape_changed = true}, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), gone.to_string());
  EXPECT_TRUE(s->cursor.colour.has_value());
  sim.system.fail_pointer_shape(std::nullopt);

  // Unreadable pointer or output: the position stays as it was.
  sim.system.fail_cursor_info(gone);
  sim.system.set_cursor({true, 5, 0});
  // The simulated pointer is now at (5,0), so an x that is still 2 shows that the failed query did
  // not touch the stored position.
  CursorState::update_position(*s);
  EXPECT_EQ(s->cursor.x, 2);
  sim.system.fail_cursor_info(std::nullopt);
  // The remembered rectangle is dropped first to make update_position() ask for it again;
  // otherwise the failure set on the next line might never be reached. The pointer itself can be
  // read again here, so only the missing rectangle holds x at 2.
  s->output_rect.reset();
  sim.system.fail_output_rect(gone);
  CursorState::update_position(*s);
  EXPECT_EQ(s->cursor.x, 2);
  sim.system.fail_output_rect(std::nullopt);

  // A shape kind we cannot draw leaves the pointer without a shape.
  shape(8, 1, 1, 4, from_pixels({0xFFFFFFFF}));
  // Unlike a shape that cannot be read, an unknown kind counts as success and clears the old
  // image. The pointer is still marked visible, but compose() has nothing to draw and answers
  // false.
  ASSERT_TRUE(CursorState::update_shape(*s, {.shape_changed = true}, 0));
  EXPECT_FALSE(s->cursor.colour.has_value());
  EXPECT_EQ(s->cursor.shape_width, 0u);
  EXPECT_FALSE(CursorOverlay::compose(*s, pc::Rotation::Identity));

  // Without a composition buffer the desktop image goes out.
  shape(2, 1, 1, 4, from_pixels({0xFFFFFFFF}));
  ASSERT_TRUE(CursorState::update_shape(*s, {.shape_changed = true}, 0));
  // The shape is valid again at this point, so the empty buffer is the only reason left for
  // compose() to answer false.
  s->composition.clear();
  EXPECT_FALSE(CursorOverlay::compose(*s, pc::Rotation::Identity));
  // The flag is set even though no compose() in this test succeeded, so it records the attempt and
  // not its result.
  EXPECT_TRUE(s->renderer_attempted);
}

// No shape and no simulated cursor are set up here, and update_position() is not called, so the
// values can only come from the frame info.
TEST_F(ComposeTest, AFramesOwnPositionIsTakenWhenItCarriesOne) {
  SimAcquire black;
  black.fill = 0xFF000000;
  auto s = source_on(SimOutput{output_at("A", 0, 0, 8, 2)}, black);
  ASSERT_TRUE(s);
  ASSERT_TRUE(CursorState::update_shape(*s, {.position_updated = true, .visible = true, .x = 3, .y = 1}, 0));
  EXPECT_TRUE(s->cursor.visible);
  EXPECT_EQ(s->cursor.x, 3);
  EXPECT_EQ(s->cursor.y, 1);
  // An info without position_updated must not overwrite the stored position with its own x and y.
  ASSERT_TRUE(CursorState::update_shape(*s, {}, 0));
  EXPECT_EQ(s->cursor.x, 3);
}

}  // namespace
}  // namespace kestrune::capture::dxgi

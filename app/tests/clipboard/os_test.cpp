// Reading and writing the machine's clipboard: the order of preference
// between files, text and image on a clipboard in memory, then the real
// thing on a private X server with xclip as the other program (pictures
// both ways, an oversized picture that must never be decoded, text that is
// not UTF-8, and two threads sharing the one clipboard object).

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "common/testing/proc.hpp"
#include "app/clipboard/encode.hpp"
#include "app/clipboard/os.hpp"
#include "common/overloaded.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xclip.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/clipboard.hpp"

namespace kestrune::app::clipboard {
namespace {

using namespace std::chrono_literals;
namespace pc = platform::clipboard;
using platform::sim::SimClipboard;
using Clock = std::chrono::steady_clock;

// Two pixels of four bytes each. The platform's image puts width and height before the bytes,
// while the app's Image used further down starts with the bytes.
pc::Image small_image() { return pc::Image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// Puts the kind and its content into one string, so a single comparison checks both. A text
// appears whole, but an image only by its size and a list of files only by its number.
std::string kind(const std::optional<ClipItem>& item) {
  if (!item) return "nothing";
  return std::visit(overloaded{[](const Text& t) { return "text:" + t.text; },
                               [](const Image& i) { return "image:" + std::to_string(i.width) + "x" +
                                                           std::to_string(i.height); },
                               [](const Files& f) { return "files:" + std::to_string(f.paths.size()); }},
                    *item);
}

// A sim in place of the process's clipboard for one test.
class SimSlot {
 public:
  SimSlot() {
    auto sim = std::make_unique<SimClipboard>();
    // The raw pointer is taken before ownership moves into replace_access; after the move the
    // unique_ptr is null. It stays good until the destructor puts something else in the sim's
    // place.
    sim_ = sim.get();
    replace_access(std::move(sim));
  }
  ~SimSlot() { replace_access(nullptr); }
  SimClipboard& operator*() { return *sim_; }
  SimClipboard* operator->() { return sim_; }

 private:
  SimClipboard* sim_;
};

TEST(ClipboardReadLocal, PrefersFilesThenTextThenImage) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<pc::Image> image;
    std::optional<std::vector<std::filesystem::path>> files;
    std::string with_images;
    std::string without_images;
  };
  // No pixels are given: the declared 8000 × 6000 is 48 million pixels, and the size alone has to
  // be enough to refuse it.
  const pc::Image big{8000, 6000, {}};
  // Empty paths are dropped, and a list with nothing else counts as no files. When images are
  // wanted, an image beats a text that is empty, only white space, or starts with lower-case
  // "http" and has no space inside once trimmed. An image refused for its size does not bring the
  // text back: the address beside the big one reads as nothing.
  const std::vector<Case> cases = {
      {"files beat text", std::nullopt, std::nullopt, std::vector<std::filesystem::path>{"/a", "", "/b"}, "files:2",
       "files:2"},
      {"only empty paths", std::nullopt, std::nullopt, std::vector<std::filesystem::path>{""}, "nothing", "nothing"},
      {"one space", " ", std::nullopt, std::nullopt, "text: ", "text: "},
      {"empty text", "", std::nullopt, std::nullopt, "nothing", "nothing"},
      {"empty text beside an image", "", small_image(), std::nullopt, "image:2x1", "nothing"},
      {"white space beside an image", " \n", small_image(), std::nullopt, "image:2x1", "text: \n"},
      {"a bare web address beside its image", "https://example.invalid/a.png", small_image(), std::nullopt,
       "image:2x1", "text:https://example.invalid/a.png"},
      {"an address padded with white space", "  http://x.invalid  ", small_image(), std::nullopt, "image:2x1",
       "text:  http://x.invalid  "},
      {"a text with the same start and a space", "http is a protocol", small_image(), std::nullopt,
       "text:http is a protocol", "text:http is a protocol"},
      {"just the four bytes", "http", small_image(), std::nullopt, "image:2x1", "text:http"},
      {"not quite", "htt", small_image(), std::nullopt, "text:htt", "text:htt"},
      {"upper case is no address", "HTTP://X.INVALID", small_image(), std::nullopt, "text:HTTP://X.INVALID",
       "text:HTTP://X.INVALID"},
      {"an address with no image", "http://x.invalid", std::nullopt, std::nullopt, "text:http://x.invalid",
       "text:http://x.invalid"},
      {"only an image", std::nullopt, small_image(), std::nullopt, "image:2x1", "nothing"},
      {"an oversized image beside an address", "http://x.invalid/big.png", big, std::nullopt, "nothing",
       "text:http://x.invalid/big.png"},
      {"an oversized image beside an empty text", "", big, std::nullopt, "nothing", "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimSlot sim;
    if (c.text) sim->put_text(*c.text);
    if (c.image) sim->put_image(*c.image);
    if (c.files) sim->put_files(*c.files);
    core::log::CaptureSink logs;
    EXPECT_EQ(kind(read_local(true)), c.with_images);
    // The record is expected exactly when the case holds the image without pixels, so the other
    // cases also prove that they do not log it.
    EXPECT_EQ(logs.contains(core::log::Level::Info, kOsTarget, kImageTooManyPixels, {{"w", 8000}, {"h", 6000}}),
              c.image && c.image->rgba.empty())
        << logs.dump();
    // The sim's list of asked targets keeps growing, so the number so far marks where the second
    // read begins; only what follows may be held against it.
    const auto asked_before = sim->asked_targets().size();
    EXPECT_EQ(kind(read_local(false)), c.without_images);
    const auto asked = sim->asked_targets();
    EXPECT_EQ(std::count(asked.begin() + static_cast<long>(asked_before), asked.end(), "image"), 0);
  }
}

TEST(ClipboardReadLocal, EveryErrorReadsAsThatKindMissing) {
  for (const auto kind_of_error : {pc::ErrorKind::NotAvailable, pc::ErrorKind::NotSupported,
                                   pc::ErrorKind::HeldByOther, pc::ErrorKind::ConversionFailed,
                                   pc::ErrorKind::Unknown}) {
    SimSlot sim;
    sim->put_text("words");
    sim->put_image(small_image());
    // A set failure applies to one call only, so it is set again before each read. With the text
    // failing, the image is taken, or nothing when images are not wanted.
    sim->fail_next(SimClipboard::Operation::GetText, kind_of_error, "boom");
    EXPECT_EQ(kind(read_local(true)), "image:2x1");
    sim->fail_next(SimClipboard::Operation::GetText, kind_of_error, "boom");
    EXPECT_EQ(kind(read_local(false)), "nothing");
    sim->put_text("http://x.invalid");
    // The address alone would give way to an image, but the image fails to read, so the text comes
    // back. An image refused for its size has no such fallback.
    sim->fail_next(SimClipboard::Operation::GetImage, kind_of_error, "boom");
    EXPECT_EQ(kind(read_local(true)), "text:http://x.invalid");
  }
}

TEST(ClipboardWriteLocal, WritesEachKindAndPassesItsErrorsOn) {
  SimSlot sim;
  EXPECT_EQ(write_local(Files{}).error(), kNoFile);
  ASSERT_TRUE(write_local(Text{"hello"}));
  EXPECT_EQ(sim->get_text().value_or(""), "hello");
  ASSERT_TRUE(write_local(Image{{9, 9, 9, 9}, 1, 1}));
  EXPECT_EQ(sim->get_image()->rgba, (std::vector<std::uint8_t>{9, 9, 9, 9}));
  ASSERT_TRUE(write_local(Files{{"/x", "/y"}}));
  EXPECT_EQ(sim->get_file_list()->size(), 2u);
  sim->fail_next(SimClipboard::Operation::SetText, pc::ErrorKind::Unknown, "BadAlloc");
  // An unknown error keeps its detail behind the fixed prefix; the held one below is the fixed
  // text alone.
  EXPECT_EQ(write_local(Text{"x"}).error(), std::string(pc::kUnknownPrefix) + "BadAlloc");
  sim->fail_next(SimClipboard::Operation::SetFiles, pc::ErrorKind::HeldByOther);
  EXPECT_EQ(write_local(Files{{"/x"}}).error(), pc::kHeldByOther);
  const auto before = sim->change_count();
  ASSERT_TRUE(write_local(Text{"counted"}));
  EXPECT_EQ(sim->change_count(), *before + 1);
}

// ---- the real clipboard ----

using kestrune::testing::resident_bytes;

// A desktop-like picture with a band of noise, so that its PNG is larger
// than the server's largest request.
std::vector<std::uint8_t> test_picture(std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint8_t> px(w * h * 4);
  std::mt19937 rng(11);
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(y * w + x) * 4];
      if (y < h * 2 / 3) {
        // One draw of 32 bits fills the four bytes of a pixel. For 3840 × 2160 the noise covers
        // the first 1440 rows, 5529600 pixels; their three colour bytes alone are 16588800 bytes
        // that hardly compress, and the alpha bytes take the PNG over 16 MiB (16777216).
        const auto r = rng();
        p[0] = static_cast<std::uint8_t>(r);
        p[1] = static_cast<std::uint8_t>(r >> 8);
        p[2] = static_cast<std::uint8_t>(r >> 16);
        p[3] = static_cast<std::uint8_t>(200 + (r >> 24) % 56);
      } else {
        p[0] = static_cast<std::uint8_t>(x * 255 / w);
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        p[2] = (x / 16 + y / 16) % 2 ? 40 : 220;
        p[3] = 255;
      }
    }
  }
  return px;
}

// A real PNG whose header declares w × h, made row by row (no buffer of
// its pixels here either).
std::string png_of_blank_rows(std::uint32_t w, std::uint32_t h) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands each piece of output to the first callback, which appends it to the string behind
  // the io pointer. The flush callback has nothing to do because nothing is buffered elsewhere.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  // One zeroed row serves for every line: 8000 pixels need a buffer of 32000 bytes instead of 192
  // million.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

class ClipboardOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::Xclip::installed()) << testing::kXclipMissing;
    auto s = testing::Xvfb::start({.width = 320, .height = 240});
    if (!s) GTEST_SKIP() << s.error();
    server_ = std::move(s).value();
    replace_access(open_access(server_->display_name()));
    xclip_ = std::make_unique<testing::Xclip>(server_->display_name());
    watcher_ = testing::XClient::connect(server_->display_name());
    ASSERT_TRUE(watcher_);
  }
  // This runs before the members are destroyed, so the connection to the server is replaced while
  // the server still runs. It also runs after a skipped SetUp.
  void TearDown() override { replace_access(nullptr); }

  std::uint32_t count() {
    return with_access([](pc::ClipboardAccess& a) { return a.change_count(); }).value_or(0);
  }
  // xclip owning the clipboard, once the server says so and our count has
  // seen a change since.
  testing::Child offer(std::string_view target, std::string_view bytes) {
    // Both values are read before xclip starts; read afterwards, they could already include its
    // change and the loop would wait for one that never comes.
    const auto before = count();
    const auto old_owner = watcher_->selection_owner("CLIPBOARD");
    testing::Child c = xclip_->offer(target, bytes);
    // A new xclip on a loaded machine can take seconds to own the clipboard.
    const auto deadline = Clock::now() + 20s;
    auto owner = old_owner;
    // The server's owner and our own count can change at different moments, so both are awaited.
    // Owner 0 means that nobody owns the clipboard.
    while (Clock::now() < deadline && (owner == old_owner || owner == 0 || count() <= before)) {
      std::this_thread::sleep_for(2ms);
      owner = watcher_->selection_owner("CLIPBOARD");
    }
    EXPECT_TRUE(owner != old_owner && owner != 0 && count() > before) << "xclip never took the clipboard";
    return c;
  }

  std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<testing::Xclip> xclip_;
  std::unique_ptr<testing::XClient> watcher_;
};

TEST_F(ClipboardOnX11, A4kPictureGoesBothWaysWithTheSamePixels) {
  const std::uint64_t w = 3840, h = 2160;
  const auto pixels = test_picture(w, h);
  auto png = encode_png_once(w, h, pixels, PngCompression::Fast);
  ASSERT_TRUE(png) << png.error();
  ASSERT_GT(png->size(), 16u << 20) << "the PNG should be larger than the server's largest request";
  // xclip stays until our write takes the clipboard from it: its leaving
  // while it still owned the clipboard would be one more change.
  auto owner = offer("image/png", std::string(png->begin(), png->end()));
  {
    auto item = read_local(true);
    ASSERT_TRUE(item && std::holds_alternative<Image>(*item)) << kind(item);
    const auto& image = std::get<Image>(*item);
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    EXPECT_TRUE(image.rgba == pixels);
  }
  const auto before = count();
  ASSERT_TRUE(write_local(Image{pixels, w, h}));
  EXPECT_EQ(count(), before + 1) << "our own write is counted before it returns";
  auto targets = xclip_->read("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("image/png"), std::string::npos) << *targets;
  auto out = xclip_->read("image/png");
  ASSERT_TRUE(out);
  // The pixels are compared after decoding, not the PNG bytes, as two encodings of one picture may
  // differ.
  auto back = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(out->data()), out->size()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, w);
  EXPECT_EQ(back->height, h);
  EXPECT_TRUE(back->rgba == pixels);
}

TEST_F(ClipboardOnX11, WithoutImagesNoImageIsAskedFor) {
  auto png = encode_png_once(4, 4, std::vector<std::uint8_t>(64, 0x80), PngCompression::Fast);
  ASSERT_TRUE(png);
  auto owner = offer("image/png", std::string(png->begin(), png->end()));
  EXPECT_EQ(kind(read_local(false)), "nothing");
  auto asked = with_access([](pc::ClipboardAccess& a) { return a.asked_targets(); });
  // A list that is not empty shows that the read did ask for something, so the zero below is not
  // the result of a missing record.
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "image/png"), 0);
  EXPECT_EQ(kind(read_local(true)), "image:4x4");
  asked = with_access([](pc::ClipboardAccess& a) { return a.asked_targets(); });
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "image/png"), 1);
}

TEST_F(ClipboardOnX11, AnOversizedPictureIsSkippedBeforeItsPixelsExist) {
  const std::string png = png_of_blank_rows(8000, 6000);
  ASSERT_LT(png.size(), 8u << 20);
  auto owner = offer("image/png", png);
  core::log::CaptureSink logs;
  // Measured with the PNG already in memory, so the growth is what the read adds. The picture is
  // under 8 MiB, which leaves the 48 MiB bound far above its own bytes and far below the pixels.
  const auto before = resident_bytes();
  EXPECT_EQ(kind(read_local(true)), "nothing");
  const auto after = resident_bytes();
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kOsTarget, kImageTooManyPixels, {{"w", 8000}, {"h", 6000}}))
      << logs.dump();
  // Its pixels would be 192 MB.
  EXPECT_LT(after > before ? after - before : 0, 48u << 20);
}

TEST_F(ClipboardOnX11, TextThatIsNotUtf8ReadsWithReplacementCharacters) {
  auto owner = offer("UTF8_STRING", "ok \xFF\xFE end \xC3");
  auto text = with_access([](pc::ClipboardAccess& a) { return a.get_text(); });
  ASSERT_TRUE(text) << text.error();
  // Each byte that cannot start or finish a character becomes one U+FFFD, written EF BF BD: two
  // for FF and FE, one for the C3 whose second byte is missing.
  EXPECT_EQ(*text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
}

TEST_F(ClipboardOnX11, EmptyAndMissingTexts) {
  // Nothing owns the clipboard yet, so this is the case of a missing text; the block below gives
  // an owner with an empty one.
  EXPECT_EQ(kind(read_local(true)), "nothing");
  {
    auto owner = offer("UTF8_STRING", "");
    EXPECT_EQ(kind(read_local(false)), "nothing");
  }
  auto owner = offer("UTF8_STRING", " ");
  EXPECT_EQ(kind(read_local(false)), "text: ");
  EXPECT_EQ(kind(read_local(true)), "text: ");
}

TEST_F(ClipboardOnX11, TwoThreadsNeverSeeAMixedText) {
  const std::string a(300'000, 'a');
  const std::string b(300'000, 'b');
  std::atomic<int> bad{0};
  auto work = [&](const std::string& mine) {
    for (int i = 0; i < 200; ++i) {
      // The write and the read are separate calls, so the other thread may write in between and
      // its text is a right answer too. Only a failure or a string that is neither whole text
      // counts as bad.
      if (!with_access([&](pc::ClipboardAccess& c) { return c.set_text(mine); })) ++bad;
      auto got = with_access([](pc::ClipboardAccess& c) { return c.get_text(); });
      if (!got || (*got != a && *got != b)) ++bad;
    }
  };
  std::thread t1(work, std::cref(a));
  std::thread t2(work, std::cref(b));
  t1.join();
  t2.join();
  EXPECT_EQ(bad.load(), 0);
  auto out = xclip_->read("UTF8_STRING");
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out == a || *out == b);
}

TEST(ClipboardNoDisplay, ReadsNothingAndWritesSayNotSupported) {
  // Opening still gives an object to call; its calls fail, so a read finds nothing and a write
  // reports that the clipboard is not supported. The last line takes it out again, as no fixture
  // does so here.
  replace_access(open_access(":987654"));
  EXPECT_EQ(kind(read_local(true)), "nothing");
  EXPECT_EQ(write_local(Text{"x"}).error(), pc::kNotSupported);
  EXPECT_FALSE(with_access([](pc::ClipboardAccess& a) { return a.change_count(); }));
  replace_access(nullptr);
}

}  // namespace
}  // namespace kestrune::app::clipboard

// Offers built from real folder trees, texts and pictures, their part
// lookup and announcement, and the per-session store with a test clock.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/clipboard/offers.hpp"
#include "kestrune-core/config/manifest.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/clock.hpp"
#include "support/env.hpp"

namespace kestrune::app::clipboard {
namespace {

namespace stdfs = std::filesystem;
namespace log = core::log;
using namespace std::chrono_literals;

// Returning true lets a path go; a filter that returns false has its path skipped and counted, as
// the .key case further down shows.
const PathFilter offers_test_keep_all = [](const stdfs::path&) { return true; };

// Only a source held in memory yields its bytes. A source that is a path gives the fixed text
// instead, so a test that expected bytes fails with a readable difference.
std::string offers_test_bytes(const PartSource& s) {
  const auto* b = std::get_if<SharedBytes>(&s);
  if (b == nullptr) return "<a path>";
  return std::string((*b)->begin(), (*b)->end());
}

// A failed build is recorded as a non-fatal failure and an empty offer comes back, so the caller
// runs on; one that indexes into parts has to check their number first.
Offer offers_test_files(const std::vector<stdfs::path>& paths, const PathFilter& filter = offers_test_keep_all) {
  auto o = build_offer(paths, filter);
  EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error());
  return o.ok() ? std::move(*o) : Offer{};
}

TEST(ClipOffers, OneFolderWithTwoFiles) {
  const auto root = app::testing::test_dir();
  app::testing::put(root / "docs" / "a.txt", "12345");
  app::testing::put(root / "docs" / "b.bin", "xyz");
  const auto o = offers_test_files({root / "docs"});
  EXPECT_EQ(o.kind, "files");
  // The folder counts as an entry, so docs, a.txt and b.bin make 3, while the total adds only file
  // bytes: 5 + 3 = 8.
  EXPECT_EQ(o.count, 3u);
  EXPECT_EQ(o.total, 8u);
  EXPECT_EQ(o.names, std::vector<std::string>{"docs"});
  EXPECT_TRUE(o.text.empty());
  ASSERT_EQ(o.parts.size(), 3u);
  // A folder keeps its position with a null part, so a position in parts is the same as the
  // position in the list of files: 0 is docs, 1 a.txt, 2 b.bin.
  EXPECT_EQ(o.parts[0], nullptr);
  EXPECT_FALSE(offer_part(o, 0).has_value()) << "a folder position serves nothing";
  auto a = offer_part(o, 1);
  auto b = offer_part(o, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, "a.txt");
  EXPECT_EQ(a->size, 5u);
  EXPECT_EQ(std::get<stdfs::path>(a->source), root / "docs" / "a.txt");
  EXPECT_EQ(b->name, "b.bin");
  EXPECT_FALSE(offer_part(o, 3).has_value());
  ASSERT_EQ(o.local_paths.size(), 3u);
  EXPECT_FALSE(o.local_paths[0].has_value());
  EXPECT_EQ(o.local_paths[2], root / "docs" / "b.bin");

  // The list of files, read back by the reader the puller uses.
  auto m = offer_part(o, kManifestPart);
  // The list is asked for under its own index rather than a position in parts. It is held in
  // memory, and its size is the length of the JSON text.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "manifest.json");
  const auto text = offers_test_bytes(m->source);
  EXPECT_EQ(m->size, text.size());
  auto read = core::config::manifest::read(text);
  ASSERT_TRUE(read.ok());
  const std::vector<core::config::manifest::Entry> want = {
      {"docs", 0, true}, {"docs/a.txt", 5, false}, {"docs/b.bin", 3, false}};
  EXPECT_EQ(read->entries, want);
  // Comparing the whole text fixes the key order and the absence of spaces too, which reading the
  // entries back would not notice.
  EXPECT_EQ(text, R"({"entries":[{"path":"docs","size":0,"dir":true},{"path":"docs/a.txt","size":5,"dir":false},)"
                  R"({"path":"docs/b.bin","size":3,"dir":false}]})");

  const auto msg = clip_offer_message(o, 77, true);
  EXPECT_EQ(msg.clip, 77u);
  EXPECT_EQ(msg.kind, "files");
  EXPECT_EQ(msg.count, 3u);
  EXPECT_EQ(msg.total, 8u);
  EXPECT_EQ(msg.names, o.names);
  EXPECT_TRUE(msg.paste);
}

TEST(ClipOffers, TopLevelNamesAreMadeUnique) {
  const auto root = app::testing::test_dir();
  struct Case {
    std::vector<std::string> files;  // relative to root
    std::vector<std::string> names;
  };
  // Names clash without regard to case, yet each keeps its own spelling: A.TXT becomes "A
  // (2).TXT", and the third a.txt gets 3. The number goes before the extension; the leading dot of
  // .bashrc starts no extension, so its number goes at the end.
  const std::vector<Case> cases = {
      {{"1/a.txt", "2/A.TXT", "3/a.txt"}, {"a.txt", "A (2).TXT", "a (3).txt"}},
      {{"1/.bashrc", "2/.bashrc"}, {".bashrc", ".bashrc (2)"}},
      {{"1/notes", "2/notes"}, {"notes", "notes (2)"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<stdfs::path> paths;
    for (const auto& f : cases[i].files) {
      paths.push_back(root / std::to_string(i) / f);
      app::testing::put(paths.back(), f);
    }
    const auto o = offers_test_files(paths);
    EXPECT_EQ(o.names, cases[i].names);
    // Each part goes under its entry's own last name.
    for (std::size_t p = 0; p < o.parts.size(); ++p) {
      ASSERT_NE(o.parts[p], nullptr);
      EXPECT_EQ(o.parts[p]->name, cases[i].names[p]);
    }
  }
}

TEST(ClipOffers, LinksAndRefusedPathsAreSkippedAndCounted) {
  const auto root = app::testing::test_dir();
  app::testing::put(root / "real.txt", "r");
  app::testing::put(root / "secret.key", "s");
  stdfs::create_symlink(root / "real.txt", root / "link.txt");
  const auto skipped = [](const log::CaptureSink& cap) {
    return cap.find(log::Level::Info, kOffersLogTarget,
                    "clipboard: some copied entries do not go (links, secret or unreadable paths)");
  };
  {
    // Each block has a sink of its own, so a record from an earlier build cannot satisfy a later
    // check.
    log::CaptureSink cap;
    auto only_link = build_offer(std::vector<stdfs::path>{root / "link.txt"}, offers_test_keep_all);
    ASSERT_FALSE(only_link.ok());
    EXPECT_EQ(only_link.error(), "no file to send");
    EXPECT_FALSE(skipped(cap).has_value()) << "a failed walk logs no count";
  }
  {
    log::CaptureSink cap;
    const auto o = offers_test_files({root / "real.txt", root / "link.txt"});
    EXPECT_EQ(o.count, 1u);
    auto rec = skipped(cap);
    ASSERT_TRUE(rec.has_value()) << cap.dump();
    EXPECT_EQ(rec->field("skipped"), "1");
  }
  {
    log::CaptureSink cap;
    const auto o = offers_test_files({root / "real.txt", root / "secret.key"},
                                     [](const stdfs::path& p) { return p.extension() != ".key"; });
    EXPECT_EQ(o.names, std::vector<std::string>{"real.txt"});
    EXPECT_TRUE(skipped(cap).has_value());
  }
  {
    log::CaptureSink cap;
    offers_test_files({root / "real.txt"});
    EXPECT_FALSE(skipped(cap).has_value()) << "nothing skipped, nothing logged";
  }
  auto missing = build_offer(std::vector<stdfs::path>{root / "gone"}, offers_test_keep_all);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no file to send");
}

TEST(ClipOffers, TheWalksLimitsAreTheOffersErrors) {
  const auto root = app::testing::test_dir();
  for (int i = 0; i < 1001; ++i) app::testing::put(root / "many" / std::to_string(i), "");
  // Sparse: two files just over 2 GiB together, without writing them.
  app::testing::put(root / "big" / "one", "");
  app::testing::put(root / "big" / "two", "");
  // The sizes add up to 0x80000001, or 2147483649 bytes, one more than the 2147483648 allowed.
  stdfs::resize_file(root / "big" / "one", 0x40000000ULL);
  stdfs::resize_file(root / "big" / "two", 0x40000001ULL);
  app::testing::put(root / "fine" / "three", "");
  stdfs::resize_file(root / "fine" / "three", 0x80000000ULL);
  struct Case {
    stdfs::path path;
    std::string error;  // empty: an offer
  };
  const std::vector<Case> cases = {
      {root / "many", "too many files"},
      {root / "big", "the files are too large"},
      {root / "fine", ""},  // exactly 2 GiB is allowed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    auto o = offer_from_item(Files{{c.path}}, offers_test_keep_all);
    if (c.error.empty()) {
      ASSERT_TRUE(o.ok()) << o.error();
      EXPECT_EQ(o->total, 0x80000000ULL);
      EXPECT_EQ(o->kind, "files");
    } else {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error(), c.error);
    }
  }
}

TEST(ClipOffers, TextsUpToOneMebibyteAndTheInlineLimit) {
  struct Case {
    std::string text;
    bool ok;
    bool inline_;
  };
  // The inline limit counts the text as a JSON string with quotes and escapes: 5998 letters and 2
  // quotes give 6000 and fit, 5999 give 6001 and do not. 3000 quote marks become 6000 bytes plus
  // 2, and 1000 control bytes become 6000 plus 2, so both are over.
  const std::vector<Case> cases = {
      {"", true, true},
      {std::string(5998, 'a'), true, true},  // 6000 with its quotes
      {std::string(5999, 'a'), true, false},
      {std::string(6001, 'a'), true, false},
      {std::string(3000, '"'), true, false},  // short, but each quote doubles
      {std::string(1000, '\x01'), true, false},  // escapes of six bytes each
      {std::string(998, '\n') + std::string(4000, 'b'), true, true},  // 998*2+4000+2 = 5998
      {std::string(1'048'576, 'x'), true, false},
      {std::string(1'048'577, 'x'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(fits_inline(c.text), c.inline_);
    auto o = offer_from_item(Text{c.text}, offers_test_keep_all);
    if (!c.ok) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error(), "the text is longer than 1024 KB");
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->kind, "text");
    EXPECT_EQ(o->count, 1u);
    EXPECT_EQ(o->total, c.text.size());
    // A text too long to go inline leaves this field empty; part 0 carries the whole text in both
    // cases.
    EXPECT_EQ(o->text, c.inline_ ? c.text : "");
    auto part = offer_part(*o, 0);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->name, "clipboard.txt");
    EXPECT_EQ(part->size, c.text.size());
    EXPECT_EQ(offers_test_bytes(part->source), c.text);
    EXPECT_FALSE(offer_part(*o, kManifestPart).has_value()) << "a text has no list of files";
    EXPECT_FALSE(offer_part(*o, 1).has_value());
  }
  // Line endings travel as they are.
  auto crlf = offer_from_item(Text{"a\r\nb"}, offers_test_keep_all);
  ASSERT_TRUE(crlf.ok());
  EXPECT_EQ(offers_test_bytes(offer_part(*crlf, 0)->source), "a\r\nb");
}

TEST(ClipOffers, PicturesBecomeOnePngPart) {
  // Four bytes per pixel: 3 × 2 pixels need 24 bytes.
  const Image img{std::vector<std::uint8_t>(4 * 3 * 2, 0x80), 3, 2};
  auto o = offer_from_item(img, offers_test_keep_all);
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->kind, "image");
  auto part = offer_part(*o, 0);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->name, "clipboard.png");
  const auto png = offers_test_bytes(part->source);
  // A PNG starts with these eight bytes, so the part holds an encoded picture and not the raw
  // pixels; the total below is the encoded size, not 24.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(o->total, png.size());
  EXPECT_FALSE(offer_part(*o, kManifestPart).has_value());

  auto empty = offer_from_item(Image{{}, 0, 5}, offers_test_keep_all);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "the image has a bad size (0×5)");
  // One pixel needs 4 bytes and only 3 are given. The size 1×1 is fine, so the length check is
  // what refuses it.
  auto short_data = offer_from_item(Image{{1, 2, 3}, 1, 1}, offers_test_keep_all);
  ASSERT_FALSE(short_data.ok());
  EXPECT_EQ(short_data.error(), "the image data has a bad length");
}

TEST(ClipOfferStore, AtMostFourYoungOffersUnderFreshIds) {
  platform::sim::ManualClock clock;
  // The adds use the draws in order: 0 is refused and 5 taken; 5 is in the store and 0 refused, so
  // 6; then 7, 8, 9 and 10. The 11 stays unused. The list has to be long enough, since front() on
  // an empty deque is undefined.
  std::deque<std::uint32_t> draws = {0, 5, 5, 0, 6, 7, 8, 9, 10, 11};
  OfferStore store(clock, [&] {
    const auto v = draws.front();
    draws.pop_front();
    return v;
  });
  std::vector<SharedOffer> offers;
  for (int i = 0; i < 6; ++i) offers.push_back(std::make_shared<const Offer>());
  EXPECT_EQ(store.add(offers[0]), 5u) << "0 is drawn again";
  EXPECT_EQ(store.add(offers[1]), 6u) << "an id in the store is drawn again";
  EXPECT_EQ(store.add(offers[2]), 7u);
  EXPECT_EQ(store.add(offers[3]), 8u);
  EXPECT_EQ(store.find(5), offers[0]);
  // The fifth add drops the oldest.
  EXPECT_EQ(store.add(offers[4]), 9u);
  EXPECT_EQ(store.find(5), nullptr);
  EXPECT_EQ(store.find(6), offers[1]);
  store.with([](OfferStore::Locked& l) { EXPECT_EQ(l.entries().size(), 4u); });

  // Just under 30 minutes: still found; at 30 minutes: passed over but still queued.
  clock.advance(1800s - 1ms);
  EXPECT_EQ(store.find(9), offers[4]);
  clock.advance(1ms);
  EXPECT_EQ(store.find(9), nullptr);
  EXPECT_EQ(store.find(6), nullptr);
  store.with([](OfferStore::Locked& l) { EXPECT_EQ(l.entries().size(), 4u); });
  // An add after the silence first drops every old entry.
  EXPECT_EQ(store.add(offers[5]), 10u);
  // Old entries go before the new one joins, so the size is 1; dropping only the oldest of a full
  // store would leave 4.
  store.with([&](OfferStore::Locked& l) {
    ASSERT_EQ(l.entries().size(), 1u);
    EXPECT_EQ(l.entries().front().offer, offers[5]);
  });
  EXPECT_EQ(store.find(0), nullptr);
  EXPECT_EQ(store.find(12345), nullptr);
}

// Uniqueness holds among the offers in the store, at most four at a time, so the pairwise loop
// compares no more than 6 pairs per add. An id may come back once its entry has been dropped.
TEST(ClipOfferStore, RealIdsAreNeverZeroAndUniqueInTheStore) {
  OfferStore store;
  const auto offer = std::make_shared<const Offer>();
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 2000; ++i) {
    const auto id = store.add(offer);
    ASSERT_NE(id, 0u);
    store.with([&](OfferStore::Locked& l) {
      for (std::size_t a = 0; a < l.entries().size(); ++a) {
        for (std::size_t b = a + 1; b < l.entries().size(); ++b) ASSERT_NE(l.entries()[a].clip, l.entries()[b].clip);
      }
    });
  }
}

TEST(ClipOfferStoreDeathTest, AFailureUnderTheLockEndsTheProcess) {
  // In this style the child runs the test binary again up to this test instead of going on from a
  // bare fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OfferStore store;
  // The callback is declared to return int because its body only throws. The exception does not
  // reach the caller: the process ends, and the pattern looks for its text after the store's name
  // in the error output.
  EXPECT_DEATH(store.with([](OfferStore::Locked&) -> int { throw std::runtime_error("half changed"); }),
               "offer store.*half changed");
}

}  // namespace
}  // namespace kestrune::app::clipboard

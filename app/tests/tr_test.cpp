/*
 * Checks the lookup of the program's native texts: the document they come from, hits and misses,
 * and how long an answer stays valid. tr answers with a view, so for an unknown key it has to keep
 * a copy of that key. The last two tests prove this by comparing pointers, counting allocations
 * and overwriting the key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/i18n/tr.hpp"
#include "kestrune-core/json/value.hpp"
#include "support/alloc_counter.hpp"

namespace kestrune::app::i18n {
namespace {

TEST(NativeTexts, TheDocumentHoldsSeventySevenTexts) {
  auto doc = core::json::Value::parse(native_text_document());
  ASSERT_TRUE(doc.ok());
  const auto* members = doc->if_object();
  ASSERT_NE(members, nullptr);
  // An exact count, so adding or removing a text means changing this number too.
  EXPECT_EQ(members->size(), 77u);
  for (const auto& m : *members) EXPECT_TRUE(m.value.is_string()) << m.key;
}

TEST(Tr, KnownKeysAndMisses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tray.quit", "Quit"},
      {"err.online", "go online first"},
      {"title.approve", "Kestrune \xE2\x80\x94 Connection request"},
      {"err.portInUse", "Port is in use \xE2\x80\x94 pick a different one in Settings \xE2\x86\x92 Network, or leave it empty"},
      {"tunnel.noService",
       "The Kestrune service does not run on this computer. Install the Kestrune package, or turn on \"One Kestrune "
       "ID for this Mac\" in Settings \xE2\x86\x92 Security."},
      {"tunnel.badTarget", "Give the address of the local service, for example localhost:8080."},
      {"alert.offline.title", "{name} is offline"},
      {"terminalOnly.network", "This computer went to another network."},
      // Misses answer the key; the comparison is exact.
      {"", ""},
      {"Tray.quit", "Tray.quit"},
      {"tray.quit ", "tray.quit "},
      {"no.such.key", "no.such.key"},
  };
  for (const auto& [key, text] : cases) {
    EXPECT_EQ(tr(key), text) << key;
    EXPECT_EQ(tr_owned(key), text) << key;
  }
}

TEST(Tr, RepeatedMissesOfOneKeyAreKeptOnce) {
  const std::string key = "err.neverDefined.for.this.test";
  const std::string_view first = tr(key);
  ASSERT_EQ(first, key);
  // Opened after the first miss, which may allocate to store the key. The repeats must then return
  // the same pointer without allocating.
  testing::AllocationScope allocations;
  for (int i = 0; i < 10'000; ++i) {
    const std::string_view again = tr(key);
    ASSERT_EQ(again.data(), first.data());
  }
  EXPECT_EQ(allocations.count(), 0u);
  // A hit allocates nothing either.
  EXPECT_EQ(tr("tray.show"), "Show Kestrune");
  EXPECT_EQ(allocations.count(), 0u);
}

TEST(Tr, TheAnswerOutlivesTheKeyItWasAskedWith) {
  std::string_view answer;
  {
    std::string key = "a.temporary.key.that.is.long.enough.to.be.on.the.heap";
    answer = tr(key);
    // Overwrites the characters in place before the string is freed, so a view into the caller's
    // buffer would show x's.
    key.assign(key.size(), 'x');
  }
  EXPECT_EQ(answer, "a.temporary.key.that.is.long.enough.to.be.on.the.heap");
}

}  // namespace
}  // namespace kestrune::app::i18n

// The decoder search over a scripted catalogue: which candidate wins, which
// are skipped, unlocked or released.

#include <gtest/gtest.h>

#include "kestrune-render/decode/transform_search.hpp"
#include "platform/sim/decoder.hpp"

namespace kestrune::render::decode {
namespace {

using platform::VideoSubtype;
using platform::sim::ScriptedDecoder;
using platform::sim::ScriptedDecoders;
using platform::sim::ScriptedStore;

// Runs find_decoder_transform over scripted catalogues and checks both its choice and the trace it
// leaves. A synchronous candidate ends the search at once, while an asynchronous one is unlocked
// and remembered as a fallback for when it is allowed. If the first pass gives nothing usable, a
// second one asks with other flags. The catalogue records enumerations, activations and unlocks in
// order, and its count of live decoders shows that the losers were released.
ScriptedDecoder sync_sw(std::string name) { return {.name = std::move(name)}; }
// Asynchronous and hardware together, so the second pass, which lists no hardware, does not offer
// it again.
ScriptedDecoder async_hw(std::string name) { return {.name = std::move(name), .async = true, .hardware = true}; }

// Wrapped so that a catalogue can also hold an entry with no decoder behind it, which the search
// has to step over.
struct Entry {
  std::optional<ScriptedDecoder> decoder;  // empty: a null entry
};

// The last two fields are exact traces. With "hw-async" before "sw", both are activated but only
// "hw-async" is unlocked. An asynchronous candidate is unlocked even when the caller does not
// allow it, so it shows in the trace of a search that fails.
struct Case {
  const char* what;
  std::vector<Entry> catalogue;
  bool allow_async = false;
  bool first_pass_fails = false;
  std::optional<std::string> chosen;  // empty: the search fails
  std::vector<std::string> activations;
  std::vector<std::string> unlocked;
};

TEST(TransformSearch, Catalogues) {
  const platform::DecoderError refused{0x80070005, "refused"};
  // Candidates behind the winner must not appear among the activations: in the "bare" case "sw" is
  // listed second and is never touched. The two asynchronous decoders are both activated and
  // unlocked, because a synchronous one might still have followed, and then the first is kept.
  const std::vector<Case> cases = {
      {"only an asynchronous decoder, not allowed", {{async_hw("hw-async")}}, false, false, std::nullopt,
       {"hw-async"}, {"hw-async"}},
      {"only an asynchronous decoder, allowed", {{async_hw("hw-async")}}, true, false, "hw-async",
       {"hw-async"}, {"hw-async"}},
      {"a synchronous decoder wins over an earlier asynchronous one, also when allowed",
       {{async_hw("hw-async")}, {sync_sw("sw")}}, true, false, "sw", {"hw-async", "sw"}, {"hw-async"}},
      {"no attribute store counts as synchronous and is taken at once",
       {{ScriptedDecoder{.name = "bare", .async = true, .store = ScriptedStore::None}}, {sync_sw("sw")}}, false,
       false, "bare", {"bare"}, {}},
      {"a store without the value counts as synchronous",
       {{ScriptedDecoder{.name = "novalue", .async = true, .store = ScriptedStore::WithoutValue}}, {sync_sw("sw")}},
       false, false, "novalue", {"novalue"}, {}},
      {"an async value other than 1 counts as synchronous",
       {{ScriptedDecoder{.name = "two", .async = true, .async_value_override = 2}}, {sync_sw("sw")}}, false, false,
       "two", {"two"}, {}},
      {"failed activations, activations to nothing and null entries are skipped",
       {{ScriptedDecoder{.name = "broken", .activate_error = refused}},
        {ScriptedDecoder{.name = "nothing", .activates_to_nothing = true}},
        {std::nullopt},
        {sync_sw("sw")}},
       false, false, "sw", {"broken", "nothing", "sw"}, {}},
      {"a failed first pass goes on to the second", {{sync_sw("sw")}}, false, true, "sw", {"sw"}, {}},
      {"the second pass lists no hardware decoder", {{ScriptedDecoder{.name = "hw", .hardware = true}}}, false,
       true, std::nullopt, {}, {}},
      {"hardware is listed first in a sorted pass",
       {{sync_sw("sw")}, {ScriptedDecoder{.name = "hw", .hardware = true}}}, false, false, "hw", {"hw"}, {}},
      {"the first of two asynchronous decoders is the fallback",
       {{async_hw("first")}, {async_hw("second")}}, true, false, "first", {"first", "second"}, {"first", "second"}},
      {"an empty catalogue", {}, true, false, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDecoders system;
    for (const Entry& e : c.catalogue) {
      if (e.decoder) {
        system.add(VideoSubtype::Hevc, *e.decoder);
      } else {
        // Adds the null entry at its place in the list, so that the candidates after it are still
        // reached.
        system.add_empty_entry(VideoSubtype::Hevc);
      }
    }
    // Only the listing with the first pass's flags fails. The second pass asks with different
    // flags and still gets its answer.
    if (c.first_pass_fails) system.fail_enumerate(kFirstPassFlags, refused);
    DecodeDevice device(system);

    auto found = find_decoder_transform(device, VideoSubtype::Hevc, c.allow_async);
    if (c.chosen) {
      ASSERT_TRUE(found.ok()) << found.error().to_string();
      EXPECT_EQ(found->name, *c.chosen);
      ASSERT_NE(found->decoder, nullptr);
      // Counted while the result is still in scope, so the one live decoder is the one it holds.
      // Activated candidates that lost must already be gone.
      EXPECT_EQ(system.live_decoders(), 1u) << "only the chosen decoder is kept";
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().code, platform::kDecoderFailCode);
      // One code and one message cover every failed search, whether the list was empty, failed to
      // load or held only asynchronous decoders.
      EXPECT_EQ(found.error().message, kNoDecoder);
      EXPECT_EQ(system.live_decoders(), 0u);
    }
    // Compared as whole lists, so an extra, missing or reordered activation fails the case.
    EXPECT_EQ(system.activations(), c.activations);
    EXPECT_EQ(system.unlocked(), c.unlocked);
  }
}

TEST(TransformSearch, PassesAskWithTheirFlags) {
  ScriptedDecoders system;
  system.add(VideoSubtype::Av1, async_hw("hw-async"));
  DecodeDevice device(system);
  EXPECT_FALSE(find_decoder_transform(device, VideoSubtype::Av1, false).ok());
  // The only decoder is asynchronous and not allowed, so the first pass yields nothing and the
  // second follows. Its flags are those of the first without the bits 0x06.
  EXPECT_EQ(system.enumerations(), (std::vector<std::uint32_t>{0x47, 0x41}));

  // A synchronous decoder in the first pass ends the search there.
  ScriptedDecoders quick;
  quick.add(VideoSubtype::Av1, sync_sw("sw"));
  DecodeDevice quick_device(quick);
  EXPECT_TRUE(find_decoder_transform(quick_device, VideoSubtype::Av1, false).ok());
  EXPECT_EQ(quick.enumerations(), (std::vector<std::uint32_t>{0x47}));

  // Candidates of other formats are not listed.
  EXPECT_FALSE(find_decoder_transform(quick_device, VideoSubtype::H264, true).ok());
}

TEST(TransformSearch, AFailedUnlockIsIgnored) {
  ScriptedDecoders system;
  ScriptedDecoder d = async_hw("hw-async");
  // The error is set on the unlock alone. Activation still works, so the candidate stays usable as
  // the fallback.
  d.unlock_error = platform::DecoderError{0x80004001, "not implemented"};
  system.add(VideoSubtype::H264, d);
  DecodeDevice device(system);
  auto found = find_decoder_transform(device, VideoSubtype::H264, true);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->name, "hw-async");
}

TEST(TransformSearch, ThisMachineHasASynchronousDecoderForEveryCodec) {
  DecodeDevice& device = process_device();
  // Start-up is checked by itself first, so that its failure is not mistaken for a search that
  // found nothing.
  ASSERT_TRUE(mf_startup_once(device).ok());
  for (auto subtype : {VideoSubtype::H264, VideoSubtype::Hevc, VideoSubtype::Av1}) {
    // Asynchronous decoders are not allowed here, so the result must be one that counts as
    // synchronous. A decoder without an attribute store does, which is what the null check below
    // confirms.
    auto found = find_decoder_transform(device, subtype, false);
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_EQ(found->decoder->attributes(), nullptr);
  }
  // The software decoders are the ones the second pass finds.
  auto listed = device.system().enumerate(VideoSubtype::Av1, kSecondPassFlags);
  ASSERT_TRUE(listed.ok());
  // The exact count also shows that no hardware decoder is listed under these flags.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->name(), "libdav1d");
  EXPECT_FALSE((*listed)[0]->hardware());
}

}  // namespace
}  // namespace kestrune::render::decode

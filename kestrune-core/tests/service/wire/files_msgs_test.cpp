/*
 * Covers the records for files, folder listings, the box and screenshots, together with the
 * helpers that bound a listing, build a progress report and count pieces. The record tests go from
 * value to JSON text and back, then pin the written keys, the defaults for absent keys and the
 * errors for refused text. The helper tests work on plain values without JSON and concentrate on
 * the edges: exactly at a limit, one past it, and empty input. No test depends on another.
 */
#include "kestrune-core/service/wire/files_msgs.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/service/wire/data_frames.hpp"
#include "kestrune-core/tests/service/wire/record_test_support.hpp"

#include <string>

namespace kestrune::core::service::wire {
namespace {

using testing::read_error;
using testing::read_ok;
using testing::expect_round_trip;

// Names as a peer may send them: the wire carries them unchanged.
const std::string kHostileNames[] = {"../../x", "..\\..\\boot.ini", std::string("a\x01" "b\x1f" "c\x7f", 6),
                                     "/etc/passwd", "\xE2\x80\xAEgpj.exe", "CON", "line\nbreak\ttab\"quote\\"};

TEST(FilesMsgs, RoundTripsOfEveryRecord) {
  // Each kind of record that carries a name or path is tried with every listed name, since each
  // has a string field of its own that must come back unchanged.
  for (const std::string& name : kHostileNames) {
    // The size is the largest 64-bit value and the chunk count the largest 32-bit one, so a field
    // that became narrower would fail here.
    expect_round_trip(FileBegin{7, name, 18446744073709551615ull, 4294967295u});
    expect_round_trip(FsEntry{name, false, 12, false});
    expect_round_trip(FsEntry{name, true, 0, true});
    expect_round_trip(BoxItem{3, name, 99});
    expect_round_trip(FsList{name});
    expect_round_trip(FsGet{name});
  }
  expect_round_trip(FileEnd{0});
  expect_round_trip(FileEnd{4294967295u});
  expect_round_trip(FileAck{1, 2, 3, {1, 2}});
  expect_round_trip(FileAck{1, 0, 0, {}});
  expect_round_trip(FileResend{5, {0, 4294967295u}});
  expect_round_trip(FsEntries{"Documents", {FsEntry{"a", true, 0, false}, FsEntry{"b", false, 5, false}}});
  expect_round_trip(FsEntries{"", {}});
  expect_round_trip(BoxList{{BoxItem{1, "x", 0}, BoxItem{2, "y", 7}}});
  expect_round_trip(BoxList{});
  expect_round_trip(BoxGet{9});
  expect_round_trip(ScreenshotReq{1, 1920, {3, 4}});
  expect_round_trip(ScreenshotBegin{1, 4294967295u, 12, "no display"});
  expect_round_trip(ScreenshotChunk{1, 2, {0, 255, 128}});
  expect_round_trip(ScreenshotChunk{1, 2, {}});
}

TEST(FilesMsgs, HostileNamesAreWrittenEscapedAndReadBackUnchanged) {
  EXPECT_EQ(json::to_text(FileBegin{1, std::string("../\x01\n", 5), 0, 0}),
            R"({"id":1,"name":"../\u0001\n","size":0,"chunks":0})");
  EXPECT_EQ(read_ok<FileBegin>(R"({"name":"..\/..\/x\u0000","size":1,"chunks":1})").name, std::string("../../x\0", 8));
}

TEST(FilesMsgs, WrittenKeysInOrderEvenWhenEmpty) {
  // The missing list is a required key when a FileAck is read, so leaving it out when empty would
  // produce text that the reader refuses.
  EXPECT_EQ(json::to_text(FileAck{3, 0, 0, {}}), R"({"id":3,"got":0,"high":0,"missing":[]})");
  EXPECT_EQ(json::to_text(ScreenshotReq{1, 640, {}}), R"({"id":1,"max_width":640,"missing":[]})");
  EXPECT_EQ(json::to_text(ScreenshotBegin{1, 0, 0, ""}), R"({"id":1,"size":0,"chunks":0,"error":""})");
  EXPECT_EQ(json::to_text(FsEntries{"p", {FsEntry{"n", false, 1, false}}}),
            R"({"path":"p","entries":[{"name":"n","dir":false,"size":1}]})");
  EXPECT_EQ(json::to_text(BoxList{{BoxItem{1, "n", 2}}}), R"({"items":[{"id":1,"name":"n","size":2}]})");
}

TEST(FilesMsgs, SentinelIsWrittenOnlyWhenTrue) {
  // The flag is the one key here that may be left out of the text; its absence reads back as
  // false, so nothing is lost.
  EXPECT_EQ(json::to_text(FsEntry{"a", false, 3, false}), R"({"name":"a","dir":false,"size":3})");
  EXPECT_EQ(json::to_text(FsEntry{"a", false, 0, true}), R"({"name":"a","dir":false,"size":0,"sentinel":true})");
}

TEST(FilesMsgs, DefaultsWhenKeysAreAbsent) {
  // With its only field defaulted, FileEnd can be read from an empty object or an empty array.
  EXPECT_EQ(read_ok<FileEnd>("{}"), FileEnd{0});
  EXPECT_EQ(read_ok<FileEnd>("[]"), FileEnd{0});
  EXPECT_EQ(read_ok<FileBegin>(R"({"name":"n","size":1,"chunks":1})"), (FileBegin{0, "n", 1, 1}));
  EXPECT_EQ(read_ok<ScreenshotReq>(R"({"id":1,"max_width":2})"), (ScreenshotReq{1, 2, {}}));
  // In array form a default can only fill in at the end: two of three values are enough here
  // because the third, missing, is optional.
  EXPECT_EQ(read_ok<ScreenshotReq>("[1,2]"), (ScreenshotReq{1, 2, {}}));
  EXPECT_EQ(read_ok<ScreenshotBegin>(R"({"id":1,"size":2,"chunks":3})"), (ScreenshotBegin{1, 2, 3, ""}));
  EXPECT_EQ(read_ok<ScreenshotBegin>("[1,2,3]"), (ScreenshotBegin{1, 2, 3, ""}));
  EXPECT_EQ(read_ok<FsEntry>(R"({"name":"a","dir":true,"size":0})"), (FsEntry{"a", true, 0, false}));
  EXPECT_EQ(read_ok<FsEntry>(R"(["a",false,5])"), (FsEntry{"a", false, 5, false}));
  EXPECT_EQ(read_ok<FsEntry>(R"(["a",false,5,true])"), (FsEntry{"a", false, 5, true}));
  EXPECT_EQ(read_ok<BoxList>(R"({"items":[]})"), BoxList{});
  // Items of one list may mix the array and the object form. In the second item the keys come in
  // another order and the unknown key x is skipped along with its nested value.
  EXPECT_EQ(read_ok<BoxList>(R"({"items":[[1,"a",2],{"size":3,"name":"b","id":4,"x":{"y":[1]}}]})"),
            (BoxList{{BoxItem{1, "a", 2}, BoxItem{4, "b", 3}}}));
  EXPECT_EQ(read_ok<ScreenshotChunk>(R"({"id":1,"index":0,"data":[]})").data, Bytes{});
}

TEST(FilesMsgs, RefusedReads) {
  const std::string missing(json::msg::kMissingField);
  const std::string length(json::msg::kInvalidLength);
  const std::string type(json::msg::kInvalidType);
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string error;  // empty: any error
  };
  // Length errors differ by where the array ends: ["a",true] stops at the missing size and reports
  // 2, while an array with one value too many reports its full 5. The expected number counts
  // optional fields too.
  const Case cases[] = {
      {&read_error<FileResend>, R"({"missing":[]})", missing + "`id`"},
      {&read_error<FileAck>, R"({"got":0,"high":0,"missing":[]})", missing + "`id`"},
      {&read_error<FileAck>, R"({"id":1,"got":0,"high":0})", missing + "`missing`"},
      {&read_error<FileBegin>, R"({"id":1,"size":1,"chunks":1})", missing + "`name`"},
      {&read_error<FileBegin>, R"({"id":1,"name":"a","name":"b","size":1,"chunks":1})",
       std::string(json::msg::kDuplicateField) + "`name`"},
      {&read_error<FsEntry>, R"({"name":"a","dir":true})", missing + "`size`"},
      {&read_error<FsEntry>, R"(["a",true])", length + "2, expected struct FsEntry with 4 elements"},
      {&read_error<FsEntry>, R"(["a",true,1,false,0])", length + "5, expected struct FsEntry with 4 elements"},
      {&read_error<FsEntry>, R"("a")", type + "string \"a\", expected struct FsEntry"},
      {&read_error<BoxItem>, R"([1,"a"])", length + "2, expected struct BoxItem with 3 elements"},
      {&read_error<ScreenshotReq>, "[1]",
       length + "1, expected struct variant DataMsgWire::ScreenshotReq with 3 elements"},
      {&read_error<FileAck>, "[1,2,3]", length + "3, expected struct variant DataMsgWire::FileAck with 4 elements"},
      // A short array names the first required field that is missing: `id` has a default.
      {&read_error<FileBegin>, "[]", length + "1, expected struct variant DataMsgWire::FileBegin with 4 elements"},
      {&read_error<FileChunk>, "[]", length + "1, expected struct variant DataMsgWire::FileChunk with 3 elements"},
      {&read_error<FileResend>, "[]", length + "0, expected struct variant DataMsgWire::FileResend with 2 elements"},
      // Range by type: a screenshot is at most 4 GiB, a file may be as large as 64 bits allow.
      {&read_error<ScreenshotBegin>, R"({"id":1,"size":4294967296,"chunks":1})", ""},
      {&read_error<FileBegin>, R"({"name":"a","size":18446744073709551616,"chunks":1})", ""},
      {&read_error<FileBegin>, R"({"name":"a","size":-1,"chunks":1})", ""},
      {&read_error<FileBegin>, R"({"name":"a","size":1.0,"chunks":1})", ""},
      {&read_error<FileBegin>, R"({"name":"a","size":1,"chunks":4294967296})", ""},
      // Bytes only as arrays of 0 to 255.
      {&read_error<ScreenshotChunk>, R"({"id":1,"index":0,"data":"AAEC"})", ""},
      {&read_error<ScreenshotChunk>, R"({"id":1,"index":0,"data":"000102"})", ""},
      {&read_error<ScreenshotChunk>, R"({"id":1,"index":0,"data":[256]})", ""},
      {&read_error<ScreenshotChunk>, R"({"id":1,"index":0,"data":[-1]})", ""},
      {&read_error<FsEntries>, R"({"path":"p","entries":["a"]})", ""},
      {&read_error<FsEntries>, R"({"path":"p","entries":[{"name":"a","dir":1,"size":0}]})", ""},
      {&read_error<BoxList>, R"({"items":[7]})", ""},
      {&read_error<BoxList>, R"({"items":null})", ""},
  };
  for (const Case& c : cases) {
    const std::string got = c.read(c.text);
    EXPECT_FALSE(got.empty()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
  // The accepted side of the two size limits above: each value is exactly one below the refused
  // one.
  EXPECT_EQ(read_ok<FileBegin>(R"({"name":"a","size":18446744073709551615,"chunks":1})").size,
            18446744073709551615ull);
  EXPECT_EQ(read_ok<ScreenshotBegin>(R"({"id":1,"size":4294967295,"chunks":1})").size, 4294967295u);
}

TEST(FilesMsgs, ListingBound) {
  // Names are the index padded or cut to name_bytes. With a length of 1 they repeat, which does no
  // harm because the bound looks at lengths and counts, not at whether names differ.
  auto named = [](std::size_t n, std::size_t name_bytes) {
    std::vector<FsEntry> v;
    for (std::size_t i = 0; i < n; ++i) {
      std::string name = std::to_string(i);
      name.resize(name_bytes, 'x');
      v.push_back(FsEntry{name, false, i, false});
    }
    return v;
  };
  // The note gives the number of entries left out, and bound_listing appends it as one extra entry
  // with the sentinel flag set.
  auto note = [](std::size_t left_out) {
    return std::string(kListingEllipsis) + " " + std::to_string(left_out) + " " + std::string(kListingMoreWord);
  };

  std::vector<FsEntry> v = named(600, 50);
  bound_listing(v);
  // The note comes on top of the limit: 600 entries become the first 500 plus one note for the
  // other 100, 501 in all.
  ASSERT_EQ(v.size(), kListingMaxEntries + 1);
  EXPECT_EQ(v[499].name, named(600, 50)[499].name);
  EXPECT_EQ(v.back(), (FsEntry{note(100), false, 0, true}));

  // The second entry already passes the byte bound.
  v = named(3, 30000);
  bound_listing(v);
  // One entry is kept and the other two are counted in the note. The cut falls between whole
  // entries; a name is not shortened to make it fit.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].name.size(), 30000u);
  EXPECT_EQ(v[1], (FsEntry{note(2), false, 0, true}));

  // Exactly at the byte bound: kept whole, no note.
  v = named(2, kListingMaxBytes / 2 - kListingEntryOverhead);
  // Each entry costs its name length plus a fixed overhead, so two entries of half the limit fill
  // it exactly. The limit itself is still allowed.
  bound_listing(v);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_FALSE(v.back().sentinel);

  // The same edge for the count: 500 entries are kept without a note.
  v = named(500, 1);
  bound_listing(v);
  EXPECT_EQ(v.size(), 500u);

  v.clear();
  bound_listing(v);
  EXPECT_TRUE(v.empty());
}

// The folder walk's listing cap and this bound are one: its two cases.
TEST(FilesMsgs, ListingBoundKeepsFiveHundredOrTheBytesThatFit) {
  std::vector<FsEntry> v;
  for (int i = 0; i < 501; ++i) v.push_back(FsEntry{"f" + std::to_string(i), false, 1, false});
  bound_listing(v);
  // The size equals that of the input, since one entry was replaced by the note. Only the check of
  // the last element shows that a cut took place.
  ASSERT_EQ(v.size(), 501u);
  EXPECT_EQ(v[499].name, "f499");
  // The note is spelled out in bytes here and not built from the constants, so a change to the
  // constants is noticed.
  EXPECT_EQ(v.back(), (FsEntry{"\xE2\x80\xA6 1 daha", false, 0, true}));

  // Two names of 20000 bytes fit and the third does not, so again the size stays at 3 and the last
  // entry is the note.
  v.assign(3, FsEntry{std::string(20000, 'n'), false, 7, false});
  bound_listing(v);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1].name.size(), 20000u);
  EXPECT_EQ(v.back(), (FsEntry{"\xE2\x80\xA6 1 daha", false, 0, true}));
}

TEST(FilesMsgs, ProgressReport) {
  // With nothing received high is 0, just as when only piece 0 has arrived. The got count is what
  // tells the two apart.
  EXPECT_EQ(file_ack(4, {}), (FileAck{4, 0, 0, {}}));
  EXPECT_EQ(file_ack(4, {0}), (FileAck{4, 1, 0, {}}));
  // The indices may come unsorted and repeated. 5, 2, 2, 0 are three different pieces, so got is
  // 3, high is 5, and the gaps below 5 are 1, 3 and 4.
  EXPECT_EQ(file_ack(4, {5, 2, 2, 0}), (FileAck{4, 3, 5, {1, 3, 4}}));
  // At most 128 missing, lowest first.
  const FileAck far = file_ack(1, {1000});
  EXPECT_EQ(far.got, 1u);
  EXPECT_EQ(far.high, 1000u);
  // Pieces 0 to 999 are all missing, but the report is cut to the lowest 128, which are 0 to 127.
  // The size is asserted first because front and back need a list that is not empty.
  ASSERT_EQ(far.missing.size(), kFileAckMaxMissing);
  EXPECT_EQ(far.missing.front(), 0u);
  EXPECT_EQ(far.missing.back(), 127u);
}

TEST(FilesMsgs, PieceCount) {
  // The count is the size divided by the piece length, rounded up, so an empty file has no pieces.
  // A small piece holds 1191 bytes: one byte more needs a second piece.
  EXPECT_EQ(file_chunk_count(0, kFilePieceSmall), 0u);
  EXPECT_EQ(file_chunk_count(1, kFilePieceSmall), 1u);
  EXPECT_EQ(file_chunk_count(1191, kFilePieceSmall), 1u);
  EXPECT_EQ(file_chunk_count(1192, kFilePieceSmall), 2u);
  EXPECT_EQ(file_chunk_count(4096, kFilePieceLarge), 2u);
  // The largest count that fits in 32 bits. One byte more would need 4294967296 pieces, and the
  // result is then nullopt and not a wrapped number. A piece length of 0 gives nullopt too.
  EXPECT_EQ(file_chunk_count(std::uint64_t{4294967295} * 2048, kFilePieceLarge), 4294967295u);
  EXPECT_EQ(file_chunk_count(std::uint64_t{4294967295} * 2048 + 1, kFilePieceLarge), std::nullopt);
  EXPECT_EQ(file_chunk_count(10, 0), std::nullopt);
}

}  // namespace
}  // namespace kestrune::core::service::wire

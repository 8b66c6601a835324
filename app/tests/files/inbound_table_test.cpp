// The inbound transfer table driven by a test clock: new transfers, making
// room, repeated chunks, the per-transfer and per-table byte limits, the
// acknowledgement rule, the acknowledgement and end lists, and the
// process-wide count of live transfers.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "files/inbound_support.hpp"

namespace kestrune::app::files {
namespace {

using namespace testing;
using Indexes = std::vector<std::uint32_t>;

// Shortens the checks on which alternative a chunk outcome holds.
template <class T>
bool is(const ChunkOutcome& o) {
  return std::holds_alternative<T>(o);
}

class InboundTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The tables go first because their transfers keep writers and budget shares alive; the wait
    // that follows could not succeed while they exist.
    tables_.clear();
    EXPECT_TRUE(wait_until(counters_at_rest)) << "writer threads still hold the budget";
  }
  InboundTransfers& table() {
    // Each table sits behind its own pointer, so references handed out earlier stay valid when a
    // later call grows the vector.
    tables_.push_back(std::make_unique<InboundTransfers>(home_.table()));
    return *tables_.back();
  }
  // Declared before the tables, and so destroyed after them, because each table keeps a pointer to
  // this clock.
  ReceiveHome home_;
  std::vector<std::unique_ptr<InboundTransfers>> tables_;
};

// One chunk at index 3 is enough for a full acknowledgement: one chunk held, highest index 3, and
// 0, 1 and 2 missing. A writer is already running although neither name nor total is known.
TEST_F(InboundTableTest, AChunkForAnUnknownIdMakesANamelessTransferThatKeepsIt) {
  auto& t = table();
  const auto out = receive_chunk(t, 77, 3, bytes_of("abc"));
  ASSERT_TRUE(is<Ack>(out));  // nothing was acknowledged yet
  ASSERT_TRUE(t.transfers.contains(77));
  const auto& x = t.transfers.at(77);
  EXPECT_EQ(x.name, "");
  EXPECT_FALSE(x.begun);
  EXPECT_EQ(x.chunks.size(), 1u);
  EXPECT_EQ(x.stored, 3u);
  EXPECT_EQ(x.spool_end, 3u);
  EXPECT_TRUE(x.writer.has_value());
  EXPECT_FALSE(t.progress_entries.contains(77));  // the begin step's
  EXPECT_EQ(std::get<Ack>(out).ack, (FileAck{77, 1, 3, {0, 1, 2}}));
}

// A table keeps eight transfers. In the third row 1, 3 and 5 are not begun and have been idle for
// 5, 3 and 6 seconds, so 5 goes, although begun transfers have been idle for longer.
TEST_F(InboundTableTest, MakingRoomRemovesOneNotBegunFirstThenTheOneIdleLongest) {
  struct Row {
    const char* what;
    std::vector<bool> begun;         // of transfers 1..8
    std::vector<int> idle_seconds;   // how long each has been idle
    std::uint32_t evicted;
  };
  const Row rows[] = {
      {"all begun: the one idle longest", {1, 1, 1, 1, 1, 1, 1, 1}, {5, 9, 3, 1, 2, 8, 7, 4}, 2},
      {"one not begun goes before an older begun one", {1, 1, 1, 0, 1, 1, 1, 1}, {5, 9, 3, 1, 2, 8, 7, 4}, 4},
      {"among the not begun, the one idle longest", {0, 1, 0, 1, 0, 1, 1, 1}, {5, 9, 3, 1, 6, 8, 7, 4}, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto& t = table();
    // Set an hour ahead so that subtracting the idle times cannot reach before the clock's start;
    // the clock is moved to this same instant below. All idle times stay under a minute, so the
    // idle purge removes nobody and only making room decides.
    const auto now = home_.clock.now() + 1h;
    for (std::uint32_t id = 1; id <= 8; ++id) {
      InboundTransfer x;
      x.begun = row.begun[id - 1];
      x.total = 100;
      x.last_activity = now - std::chrono::seconds(row.idle_seconds[id - 1]);
      t.transfers.emplace(id, std::move(x));
      t.progress_entries[id] = InboundProgress{10, std::nullopt};
    }
    home_.clock.advance(1h);
    // A known id makes no room.
    t.make_room(3);
    EXPECT_EQ(t.transfers.size(), 8u);
    ASSERT_TRUE(is<Ack>(receive_chunk(t, 99, 0, bytes_of("x"))));
    EXPECT_EQ(t.transfers.size(), 8u);
    EXPECT_FALSE(t.transfers.contains(row.evicted));
    EXPECT_TRUE(t.transfers.contains(99));
    // Brings the progress entries in line with the transfers. Seven remain from eight: the evicted
    // one's is gone, and 99 has none because a chunk alone does not create an entry.
    t.sync_progress();
    EXPECT_FALSE(t.progress_entries.contains(row.evicted));
    EXPECT_EQ(t.progress_entries.size(), 7u);
  }
}

// When id 3 arrives, id 1 has been idle for 60 s and id 2 for 30 s. The limit is inclusive, so
// exactly a minute is enough to be purged.
TEST_F(InboundTableTest, TransfersIdleForAMinuteArePurgedWhenANewIdArrives) {
  auto& t = table();
  ASSERT_TRUE(is<Ack>(receive_chunk(t, 1, 0, bytes_of("a"))));
  home_.clock.advance(30s);
  ASSERT_TRUE(is<Ack>(receive_chunk(t, 2, 0, bytes_of("b"))));
  home_.clock.advance(30s);
  ASSERT_TRUE(is<Ack>(receive_chunk(t, 3, 0, bytes_of("c"))));
  EXPECT_FALSE(t.transfers.contains(1));  // exactly 60 s
  EXPECT_TRUE(t.transfers.contains(2));
  EXPECT_TRUE(t.transfers.contains(3));
}

// Only the length of a repeat is compared: "XYZ" after "abc" is accepted, yet the stored sum and
// the end of the spool stay at 3. A different length contradicts what is already placed, so the
// whole transfer goes.
TEST_F(InboundTableTest, TheSameChunkTwice) {
  struct Row {
    const char* what;
    std::string second;
    bool fails;
  };
  const Row rows[] = {{"same length: kept once, unchanged", "XYZ", false},
                      {"another length: the transfer fails", "XY", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto& t = table();
    ASSERT_TRUE(is<Ack>(receive_chunk(t, 5, 4, bytes_of("abc"))));
    // The name is given by hand because no begin step ran; the failure must carry it out, since
    // the transfer is gone by then.
    t.transfers.at(5).name = "doc.txt";
    home_.clock.advance(30ms);  // the next stored chunk is acknowledged
    const auto out = receive_chunk(t, 5, 4, bytes_of(row.second));
    if (row.fails) {
      ASSERT_TRUE(is<Failed>(out));
      EXPECT_EQ(std::get<Failed>(out).name, "doc.txt");
      EXPECT_FALSE(t.transfers.contains(5));
      // The transfer no longer exists in this row, so the lookups below would throw.
      continue;
    }
    ASSERT_TRUE(is<Ack>(out));
    const auto& x = t.transfers.at(5);
    EXPECT_EQ(x.chunks.size(), 1u);
    EXPECT_EQ(x.stored, 3u);
    EXPECT_EQ(x.spool_end, 3u);  // not written again
    EXPECT_EQ(x.chunks.find(4), (ChunkPlace{0, 3}));
    // Within 25 ms of that acknowledgement the repeat stores nothing and says nothing.
    EXPECT_TRUE(is<NoAck>(receive_chunk(t, 5, 4, bytes_of("abc"))));
  }
  // A retransmission of another length is named as such.
  InboundTransfer x;
  // Calls the writing step directly, because the table's failure outcome is checked only for the
  // name while the reason is in this error.
  ASSERT_TRUE(write_chunk(x, 1, bytes_of("abc"), tables_.back()->spool).ok());
  auto changed = write_chunk(x, 1, bytes_of("ab"), tables_.back()->spool);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message, kChunkChangedLength);
  EXPECT_FALSE(changed.error().would_block());
}

TEST_F(InboundTableTest, AnIndexAtOrBeyondTheTotalIsDroppedButRestartsTheIdleClock) {
  // With a total of 10 the valid indexes are 0 to 9. The largest value is included because adding
  // one to it would wrap to zero.
  for (std::uint32_t index : {10u, 11u, std::numeric_limits<std::uint32_t>::max()}) {
    SCOPED_TRACE(index);
    auto& t = table();
    InboundTransfer x;
    x.begun = true;
    x.total = 10;
    x.last_activity = home_.clock.now();
    t.transfers.emplace(1, std::move(x));
    home_.clock.advance(59s);
    EXPECT_TRUE(is<Dropped>(receive_chunk(t, 1, index, bytes_of("zz"))));
    EXPECT_EQ(t.transfers.at(1).last_activity, home_.clock.now());
    EXPECT_TRUE(t.transfers.at(1).chunks.empty());
    // A chunk that is turned away must not start a writer thread.
    EXPECT_FALSE(t.transfers.at(1).writer.has_value());
    // Still alive 59 s later, when a new id purges idle ones.
    home_.clock.advance(59s);
    (void)receive_chunk(t, 2, 0, bytes_of("a"));
    // 118 s have passed since the transfer was set up but only 59 s since the dropped chunk, so it
    // survives the one-minute purge only because that chunk counted as activity.
    EXPECT_TRUE(t.transfers.contains(1));
  }
}

TEST_F(InboundTableTest, ATransferAndATableHoldAtMostTwoGibibytes) {
  // The stored sums are seeded, so the limit is met through the table's
  // arithmetic with a few bytes of real data.
  struct Row {
    const char* what;
    std::uint64_t this_stored;   // already in the receiving transfer
    std::uint64_t other_stored;  // in another transfer of the same table
    std::size_t len;
    bool fails;
  };
  // Both limits are inclusive. In the table rows 100 + (limit - 105) + 5 is exactly the limit, and
  // one more byte fails. In the last row the two sums wrap round to 49 in 64 bits, so a plain
  // addition would find plenty of room.
  const Row rows[] = {
      {"a transfer at exactly 2 GiB", kMaxTransferBytes - 5, 0, 5, false},
      {"a transfer one byte over", kMaxTransferBytes - 5, 0, 6, true},
      {"a table at exactly 2 GiB", 100, kMaxTransferBytes - 105, 5, false},
      {"a table one byte over", 100, kMaxTransferBytes - 105, 6, true},
      {"sums that would wrap", 100, std::numeric_limits<std::uint64_t>::max() - 50, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto& t = table();
    InboundTransfer mine;
    mine.stored = row.this_stored;
    mine.name = "big.bin";
    mine.last_activity = home_.clock.now();
    t.transfers.emplace(1, std::move(mine));
    t.progress_entries[1] = InboundProgress{};
    // Zero means the table holds no second transfer, which leaves the transfer's own limit to
    // decide.
    if (row.other_stored > 0) {
      InboundTransfer other;
      other.stored = row.other_stored;
      other.last_activity = home_.clock.now();
      t.transfers.emplace(2, std::move(other));
    }
    const auto out = receive_chunk(t, 1, 0, ChunkBuffer(row.len, 7));
    if (row.fails) {
      ASSERT_TRUE(is<Failed>(out));
      EXPECT_EQ(std::get<Failed>(out).name, "big.bin");
      EXPECT_FALSE(t.transfers.contains(1));
      // A failed transfer takes its progress entry along at once, without a separate sync.
      EXPECT_FALSE(t.progress_entries.contains(1));
    } else {
      ASSERT_TRUE(is<Ack>(out));
      EXPECT_EQ(t.transfers.at(1).stored, row.this_stored + row.len);
    }
  }
}

// An acknowledgement is sent for the first chunk, after at least 25 ms, or when the last chunk
// completes the transfer. The times add up to 0, 10, 24, 25 and 26 ms, so the final one comes 1 ms
// after its predecessor, by completion alone.
TEST_F(InboundTableTest, TheAcknowledgementRule) {
  auto& t = table();
  InboundTransfer x;
  x.begun = true;
  x.total = 4;
  x.last_activity = home_.clock.now();
  t.transfers.emplace(9, std::move(x));
  struct Step {
    std::uint32_t index;
    std::chrono::milliseconds after;
    bool acked;
  };
  const Step steps[] = {
      {0, 0ms, true},   // the first acknowledgement of the transfer
      {1, 10ms, false},
      {2, 14ms, false}, // 24 ms since the last
      {1, 1ms, true},   // a repeat, 25 ms since the last
      {3, 1ms, true},   // completes the transfer
  };
  for (const auto& s : steps) {
    home_.clock.advance(s.after);
    const auto out = receive_chunk(t, 9, s.index, bytes_of("q"));
    EXPECT_EQ(is<Ack>(out), s.acked) << "chunk " << s.index;
    // Silence must mean that the chunk was handled quietly, not that it was dropped or failed.
    EXPECT_TRUE(is<Ack>(out) || is<NoAck>(out));
  }
  EXPECT_EQ(*t.transfers.at(9).last_ack, home_.clock.now());
}

TEST_F(InboundTableTest, AcknowledgementListsAndTheCursor) {
  struct Row {
    const char* what;
    Indexes arrived;
    std::uint32_t got, high, cursor;
    Indexes missing;
  };
  Indexes first_and_far = {0, 300};
  Indexes capped;
  // With only 0 and 300 present the gap runs from 1 to 299, and the list keeps its first 128
  // entries.
  for (std::uint32_t i = 1; i <= 128; ++i) capped.push_back(i);
  const Row rows[] = {
      {"nothing yet", {}, 0, 0, 0, {}},
      {"0, 1, 2, 5, 9", {9, 0, 2, 5, 1}, 5, 9, 3, {3, 4, 6, 7, 8}},
      {"at most 128 listed", first_and_far, 2, 300, 1, capped},
      {"only index 0", {0}, 1, 0, 1, {}},
      {"only a late index", {4}, 1, 4, 0, {0, 1, 2, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    InboundTransfer x;
    std::uint64_t at = 0;
    for (auto i : row.arrived) {
      // Offsets follow the order of arrival while the lists depend on indexes alone, so the
      // shuffled row still gives sorted gaps.
      ASSERT_TRUE(x.chunks.insert(i, at, 10));
      at += 10;
    }
    const auto ack = build_ack(x, 4, home_.clock.now());
    EXPECT_EQ(ack, (FileAck{4, row.got, row.high, row.missing}));
    EXPECT_EQ(x.ack_cursor, row.cursor);
    EXPECT_EQ(x.last_ack, home_.clock.now());
  }
}

TEST_F(InboundTableTest, TheCursorOnlyMovesForward) {
  InboundTransfer x;
  // With 0, 1, 2 and 5 present the cursor stops at 3. Once 3 and 4 are filled in it passes over 5
  // as well and stops at 6.
  for (std::uint32_t i : {0u, 1u, 2u, 5u}) ASSERT_TRUE(x.chunks.insert(i, i * 10, 10));
  (void)build_ack(x, 1, home_.clock.now());
  EXPECT_EQ(x.ack_cursor, 3u);
  ASSERT_TRUE(x.chunks.insert(3, 100, 10));
  ASSERT_TRUE(x.chunks.insert(4, 110, 10));
  EXPECT_EQ(build_ack(x, 1, home_.clock.now()).missing, Indexes{});
  EXPECT_EQ(x.ack_cursor, 6u);
  // Chunks dropped later (a begin that lowers the total) leave it where it is.
  x.chunks.erase_from(2);
  // Only 0 and 1 are left, so the count is 2 and the highest index 1. The missing list is empty
  // although 2 to 5 are gone, because the search starts at the cursor and not at zero.
  EXPECT_EQ(build_ack(x, 1, home_.clock.now()), (FileAck{1, 2, 1, {}}));
  EXPECT_EQ(x.ack_cursor, 6u);
}

TEST_F(InboundTableTest, TheMissingListAtTheEnd) {
  InboundTransfer x;
  for (std::uint32_t i : {0u, 1u, 2u, 5u, 9u}) ASSERT_TRUE(x.chunks.insert(i, i * 10, 10));
  EXPECT_TRUE(std::holds_alternative<EndDone>(missing_for_end(x, home_.clock.now())));  // not begun
  x.begun = true;
  x.total = 12;
  // Includes 10 and 11, which lie beyond the highest chunk received; an acknowledgement would not
  // list them.
  const Indexes expected = {3, 4, 6, 7, 8, 10, 11};
  auto first = missing_for_end(x, home_.clock.now());
  ASSERT_TRUE(std::holds_alternative<EndMissing>(first));
  EXPECT_EQ(std::get<EndMissing>(first).missing, expected);
  EXPECT_EQ(x.resend_count, 1);

  home_.clock.advance(99ms);
  EXPECT_TRUE(std::holds_alternative<EndTooSoon>(missing_for_end(x, home_.clock.now())));
  // The wait is over at exactly 100 ms. This makes the second list, which the later count of 3
  // relies on.
  home_.clock.advance(1ms);
  EXPECT_TRUE(std::holds_alternative<EndMissing>(missing_for_end(x, home_.clock.now())));

  // A stored chunk clears the wait.
  auto& t = table();
  x.last_activity = home_.clock.now();
  t.transfers.emplace(1, std::move(x));
  // Storing chunk 3 forgets the time of the last request, so the next list may be asked for at
  // once, without moving the clock. The number of lists already given is kept.
  ASSERT_FALSE(is<Failed>(receive_chunk(t, 1, 3, ChunkBuffer(10, 1))));
  auto& y = t.transfers.at(1);
  EXPECT_FALSE(y.last_resend_request.has_value());
  auto again = missing_for_end(y, home_.clock.now());
  ASSERT_TRUE(std::holds_alternative<EndMissing>(again));
  EXPECT_EQ(std::get<EndMissing>(again).missing, (Indexes{4, 6, 7, 8, 10, 11}));
  EXPECT_EQ(y.resend_count, 3);

  // After 8 lists the end is done whatever is missing.
  for (int round = 4; round <= 8; ++round) {
    home_.clock.advance(100ms);
    ASSERT_TRUE(std::holds_alternative<EndMissing>(missing_for_end(y, home_.clock.now()))) << round;
  }
  home_.clock.advance(100ms);
  EXPECT_TRUE(std::holds_alternative<EndDone>(missing_for_end(y, home_.clock.now())));
  EXPECT_EQ(y.resend_count, 8);
}

TEST_F(InboundTableTest, TheEndListHoldsAtMost900AndIsDoneWhenNothingIsMissing) {
  InboundTransfer x;
  x.begun = true;
  x.total = 5000;
  ASSERT_TRUE(x.chunks.insert(2, 0, 1));
  auto list = missing_for_end(x, home_.clock.now());
  ASSERT_TRUE(std::holds_alternative<EndMissing>(list));
  const auto& m = std::get<EndMissing>(list).missing;
  ASSERT_EQ(m.size(), 900u);
  EXPECT_EQ(m[0], 0u);
  EXPECT_EQ(m[1], 1u);
  EXPECT_EQ(m[2], 3u);
  // Index 2 is present and skipped, so 900 entries starting from 0 end at 900 instead of 899.
  EXPECT_EQ(m.back(), 900u);

  InboundTransfer whole;
  whole.begun = true;
  whole.total = 3;
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(whole.chunks.insert(i, i, 1));
  EXPECT_TRUE(std::holds_alternative<EndDone>(missing_for_end(whole, home_.clock.now())));
  // A complete transfer uses up none of its lists.
  EXPECT_EQ(whole.resend_count, 0);
}

TEST_F(InboundTableTest, The65thLiveTransferFails) {
  // Eight tables of eight transfers, each with a writer thread of its own.
  for (int s = 0; s < 8; ++s) {
    // Eight transfers fill each table without evicting any, so all 64 are alive together and the
    // process-wide limit is reached exactly.
    auto& t = table();
    for (std::uint32_t id = 1; id <= 8; ++id) ASSERT_TRUE(is<Ack>(receive_chunk(t, id, 0, bytes_of("a"))));
  }
  EXPECT_EQ(inbound_counters().live.load(), kMaxLiveTransfers);
  // This table is empty, so the refusal can only come from the count shared by all tables. The
  // refused transfer must not stay behind in it either.
  auto& ninth = table();
  EXPECT_TRUE(is<Failed>(receive_chunk(ninth, 1, 0, bytes_of("a"))));
  EXPECT_TRUE(ninth.transfers.empty());
  // A transfer outside any table, used to read the reason for the refusal from the error itself.
  InboundTransfer x;
  auto refused = write_chunk(x, 0, bytes_of("a"), ninth.spool);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kTooManyTransfers);
  EXPECT_FALSE(x.writer.has_value());
  EXPECT_EQ(inbound_counters().live.load(), kMaxLiveTransfers);

  // A slot comes back when a transfer goes.
  tables_.front()->transfers.erase(1);
  // The slot need not be free the moment the erase returns, so the count is polled before the next
  // attempt.
  ASSERT_TRUE(wait_until([] { return inbound_counters().live.load() < kMaxLiveTransfers; }));
  EXPECT_TRUE(is<Ack>(receive_chunk(ninth, 1, 0, bytes_of("a"))));
}

TEST_F(InboundTableTest, TheChunkBudgetIsTestedBeforeAdding) {
  auto& c = inbound_counters();
  auto& t = table();
  ASSERT_TRUE(is<Ack>(receive_chunk(t, 1, 0, bytes_of("a"))));
  // The process-wide totals just before the chunk (others' shares are
  // added as if they held them), and whether the chunk still fits.
  struct Row {
    const char* what;
    std::uint64_t chunks_before, bytes_before;
    std::size_t len;
    bool fits;
  };
  // Zero in either column leaves that total untouched, so each row tests one limit. Both are
  // inclusive: with two bytes of room a two-byte chunk fits, with one byte of room it is refused.
  const Row rows[] = {
      {"the last chunk", kMaxAcceptedChunks - 1, 0, 1, true},
      {"one chunk too many", kMaxAcceptedChunks, 0, 1, false},
      {"exactly 8 GiB", 0, kMaxAcceptedBytes - 2, 2, true},
      {"one byte over 8 GiB", 0, kMaxAcceptedBytes - 1, 2, false},
  };
  std::uint32_t index = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Adds only the difference to the current total, so the counter stands exactly at the row's
    // value whatever earlier rows have already stored.
    const auto add_chunks = row.chunks_before ? row.chunks_before - c.chunks.load() : 0;
    const auto add_bytes = row.bytes_before ? row.bytes_before - c.bytes.load() : 0;
    c.chunks.fetch_add(add_chunks);
    c.bytes.fetch_add(add_bytes);
    const auto before_chunks = c.chunks.load();
    const auto before_bytes = c.bytes.load();
    // Each row uses a new index, so no chunk is taken for a repeat of an earlier one.
    auto out = write_chunk(t.transfers.at(1), index++, ChunkBuffer(row.len, 1), t.spool);
    EXPECT_EQ(out.ok(), row.fits);
    if (!row.fits) {
      EXPECT_EQ(out.error().message, kBudgetExceeded);
      EXPECT_FALSE(out.error().would_block());
      // A refused chunk must leave both totals as they were; a share taken and not returned would
      // shrink the budget for the whole process.
      EXPECT_EQ(c.chunks.load(), before_chunks);
      EXPECT_EQ(c.bytes.load(), before_bytes);
    }
    // The borrowed share is taken off again, or the counters would never come to rest in TearDown.
    // The checks above use EXPECT, so a failing row still gets here.
    c.chunks.fetch_sub(add_chunks);
    c.bytes.fetch_sub(add_bytes);
  }
  // Through the table a refused budget fails the transfer.
  c.chunks.fetch_add(kMaxAcceptedChunks);
  EXPECT_TRUE(is<Failed>(receive_chunk(t, 1, 50, bytes_of("a"))));
  c.chunks.fetch_sub(kMaxAcceptedChunks);
}

}  // namespace
}  // namespace kestrune::app::files

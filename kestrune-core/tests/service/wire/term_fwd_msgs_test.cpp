/*
 * Checks the terminal and forward stream records and the window arithmetic that goes with them.
 * The records are round-tripped, compared with fixed texts and read from faulty ones.
 * stream_free_window turns the amount a receiver holds into a free window, and stream_send_limit
 * turns an acknowledgement and the peer's window into the highest sequence a sender may reach. The
 * helpers under test take all their input as arguments, so the tests do not depend on one another.
 */
#include "kestrune-core/service/wire/term_fwd_msgs.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/tests/service/wire/record_test_support.hpp"

#include <string>

namespace kestrune::core::service::wire {
namespace {

using testing::read_error;
using testing::read_ok;
using testing::expect_round_trip;

TEST(TermFwdMsgs, RoundTrips) {
  expect_round_trip(TermOpen{1, 80, 24});
  // The largest values the fields hold: 32 bits for the id, 16 bits for columns and rows.
  expect_round_trip(TermOpen{4294967295u, 65535, 65535});
  expect_round_trip(TermResize{1, 200, 50});
  expect_round_trip(TermAck{1, 5, {7, 9}, 512});
  expect_round_trip(TermAck{1, 0, {}, 0});
  expect_round_trip(TermClose{1, 0, "denied"});
  expect_round_trip(TermClose{1, 4294967295u, ""});
  expect_round_trip(FwdOpen{1, "ssh"});
  // The length 10 covers the whole literal: six characters of path, one control character and
  // "svc". The record carries such a name unchanged; reading it does not filter it.
  expect_round_trip(FwdOpen{2, std::string("../../\x01svc", 10)});
  expect_round_trip(FwdAck{3, 4, {6}, 100});
  expect_round_trip(FwdClose{3, kCloseImmediately, std::string(kFwdReasonLimit)});
}

TEST(TermFwdMsgs, WrittenForms) {
  // Empty lists and empty reasons are written out, not dropped, even though a reader would accept
  // a missing reason.
  EXPECT_EQ(json::to_text(TermAck{7, 3, {}, 512}), R"({"id":7,"ack":3,"sack":[],"wnd":512})");
  EXPECT_EQ(json::to_text(TermClose{7, 0, ""}), R"({"id":7,"seq":0,"reason":""})");
  EXPECT_EQ(json::to_text(FwdOpen{1, "web"}), R"({"id":1,"service":"web"})");
  // kCloseImmediately is the largest 32-bit value and travels as a plain number in `seq`.
  EXPECT_EQ(json::to_text(FwdClose{1, kCloseImmediately, "limit"}), R"({"id":1,"seq":4294967295,"reason":"limit"})");
}

TEST(TermFwdMsgs, ReasonIsTheOnlyDefault) {
  EXPECT_EQ(read_ok<TermClose>(R"({"id":1,"seq":2})"), (TermClose{1, 2, ""}));
  EXPECT_EQ(read_ok<FwdClose>("[1,2]"), (FwdClose{1, 2, ""}));
  EXPECT_EQ(read_ok<TermAck>(R"({"id":1,"ack":2,"sack":[],"wnd":3})"), (TermAck{1, 2, {}, 3}));

  const std::string missing(json::msg::kMissingField);
  const std::string length(json::msg::kInvalidLength);
  struct Case {
    // A plain function pointer lets readers of different record types share one table.
    std::string (*read)(std::string_view);
    std::string_view text;
    // Empty means that some error is expected but its wording is not pinned; it does not mean that
    // the text reads.
    std::string error;
  };
  // The numbers sit just outside the ranges: 4294967296 for 32-bit fields and list entries, 65536
  // for 16-bit sizes, and negatives. A null reason is refused, because its default only covers an
  // absent key.
  const Case cases[] = {
      {&read_error<TermClose>, R"({"id":1,"reason":"x"})", missing + "`seq`"},
      {&read_error<TermAck>, R"({"id":1,"ack":2,"wnd":3})", missing + "`sack`"},
      {&read_error<FwdAck>, R"({"id":1,"sack":[],"wnd":3})", missing + "`ack`"},
      {&read_error<FwdOpen>, R"({"id":1})", missing + "`service`"},
      {&read_error<TermOpen>, R"({"id":1,"cols":80})", missing + "`rows`"},
      {&read_error<TermResize>, "[1,80]", length + "2, expected struct variant DataMsgWire::TermResize with 3 elements"},
      {&read_error<TermAck>, R"({"id":1,"ack":4294967296,"sack":[],"wnd":3})", ""},
      {&read_error<TermAck>, R"({"id":1,"ack":-1,"sack":[],"wnd":3})", ""},
      {&read_error<TermAck>, R"({"id":1,"ack":1,"sack":[4294967296],"wnd":3})", ""},
      {&read_error<TermAck>, R"({"id":1,"ack":1,"sack":[-2],"wnd":3})", ""},
      {&read_error<TermOpen>, R"({"id":1,"cols":65536,"rows":24})", ""},
      {&read_error<TermResize>, R"({"id":1,"cols":80,"rows":65536})", ""},
      {&read_error<TermClose>, R"({"id":1,"seq":1,"reason":null})", ""},
  };
  for (const Case& c : cases) {
    const std::string got = c.read(c.text);
    EXPECT_FALSE(got.empty()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

TEST(TermFwdMsgs, AnswerToAnUnknownTerminalClose) {
  // The answer acknowledges the close itself, so ack is seq + 1 (41 gives 42) with a window of 0.
  // At the largest value it stays there, since adding one would wrap to 0.
  EXPECT_EQ(ack_unknown_term_close(TermClose{5, 0, "x"}), (TermAck{5, 1, {}, 0}));
  EXPECT_EQ(ack_unknown_term_close(TermClose{5, 41, ""}), (TermAck{5, 42, {}, 0}));
  EXPECT_EQ(ack_unknown_term_close(TermClose{5, kCloseImmediately, ""}), (TermAck{5, kCloseImmediately, {}, 0}));
}

TEST(TermFwdMsgs, FreeWindowCountsHeldSegmentUnits) {
  struct Case {
    std::uint64_t held;
    std::uint32_t window;
    std::uint32_t wnd;
  };
  // A unit is 1191 and a started one counts in full: 1191 held leaves 511 of 512, 1192 leaves 510.
  // Once the window is used up the result stays at 0 and does not wrap below it.
  const Case cases[] = {{0, 512, 512},        {1, 512, 511},         {1191, 512, 511},
                        {1192, 512, 510},     {1191 * 512, 512, 0},  {1191 * 512 + 1, 512, 0},
                        {~std::uint64_t{0}, 512, 0}, {0, 32, 32},   {1191 * 31, 32, 1},
                        {1191 * 31 + 1, 32, 0}, {1191 * 40, 32, 0}, {5, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(stream_free_window(c.held, c.window), c.wnd) << c.held << " of " << c.window;
  // Rounding up never overflows, even for a count no buffer reaches.
  EXPECT_EQ(stream_used_segments(0), 0u);
  EXPECT_EQ(stream_used_segments(1192), 2u);
  // Adding 1190 before the division would wrap for this count. The maximum is not a multiple of
  // 1191, hence the extra unit.
  EXPECT_EQ(stream_used_segments(~std::uint64_t{0}), ~std::uint64_t{0} / 1191 + 1);
}

TEST(TermFwdMsgs, SendLimitCountsThePeerWindowUpToOurOwn) {
  struct Case {
    std::uint32_t ack;
    std::uint32_t wnd;
    std::uint32_t window;
    std::uint32_t limit;
  };
  // The limit is ack plus the smaller of the two windows: 10 with 100000 against 512 gives 522.
  // Sums past 4294967295 are held there, while 4294967263 + 32 reaches it exactly.
  const Case cases[] = {{10, 100, 512, 110},          {10, 100000, 512, 522},      {10, 0, 512, 10},
                        {10, 100, 32, 42},            {10, 31, 32, 41},            {4294967000u, 512, 512, 4294967295u},
                        {4294967295u, 1, 32, 4294967295u}, {4294967263u, 32, 32, 4294967295u}};
  for (const Case& c : cases) {
    EXPECT_EQ(stream_send_limit(c.ack, c.wnd, c.window), c.limit) << c.ack << " + " << c.wnd << " of " << c.window;
  }
}

TEST(TermFwdMsgs, ForwardIdsSkipZero) {
  EXPECT_EQ(next_forward_id(0), 1u);
  EXPECT_EQ(next_forward_id(1), 2u);
  // After the largest id the count goes back to 1, so 0 is not handed out.
  EXPECT_EQ(next_forward_id(4294967295u), 1u);
}

// Only an empty reason is replaced; other text is shown as it came.
TEST(TermFwdMsgs, EmptyCloseReasonShowsAsClosed) {
  EXPECT_EQ(term_close_reason_text(TermClose{1, 2, ""}), kTermReasonClosed);
  EXPECT_EQ(term_close_reason_text(TermClose{1, 2, "exit 1"}), "exit 1");
}

}  // namespace
}  // namespace kestrune::core::service::wire
